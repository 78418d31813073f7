"""The compiled fast paths of the binding, ``vextil._speedups``, when they are installed.

The helper is an extension module of its own (the library's interpreter module keeps its one
function): it reaches the library through the addresses of the loaded library's functions,
handed over here, so it links neither the library nor the interpreter's library. Each of its
calls has a pure-Python twin in this package that stays the reference: the helper gives way to
the twin on any input it was not planned for, so results and errors are the same on both
paths. Without the helper (``speedups`` is None) the twins do all the work.
"""
from __future__ import annotations

import ctypes
from types import ModuleType
from typing import Optional

from ._native import lib

# The helper's interface version this package speaks; another one is not used.
_INTERFACE = 1


def _address(fn: object) -> int:
    return ctypes.cast(fn, ctypes.c_void_p).value or 0


def _load() -> Optional[ModuleType]:
    try:
        from . import _speedups  # type: ignore[attr-defined]
    except ImportError:
        return None
    if getattr(_speedups, "INTERFACE", None) != _INTERFACE:
        return None
    from .compress import BatchItem
    from .records import Fact, Reading
    _speedups.bind(_address(lib.qv_pipeline_batch_v1), _address(lib.qv_compress_fact_v1),
                   _address(lib.qv_fusion_decompress_json_v1), Fact, Reading, BatchItem)
    return _speedups


speedups: Optional[ModuleType] = None


def enable() -> None:
    """Loads and binds the helper; called once the package's record types exist."""
    global speedups
    speedups = _load()
