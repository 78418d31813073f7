"""Loading of the shared library and the ctypes signature of every exported ``qv_`` function.

The library is the very file that Python imports as the extension module
``quorvantelix_vextil``; it is found through the import system (``importlib.util.find_spec``),
so whatever makes ``import quorvantelix_vextil`` work (an installed wheel, ``PYTHONPATH`` on a
build directory) also makes this binding work. The file is loaded with ``ctypes.CDLL``: its C
interface never touches the interpreter, and ctypes releases the GIL around every call.
"""
from __future__ import annotations

import ctypes
import importlib.util
import os
from ctypes import (POINTER, c_char_p, c_int32, c_int64, c_size_t, c_uint8, c_uint16, c_uint32,
                    c_uint64)
from typing import Callable, Optional

from .errors import LibraryNotFoundError, VextilError

MODULE_NAME = "quorvantelix_vextil"

# Largest result the output convention can report (results are signed 32-bit).
MAX_RESULT = 2**31 - 1

_in = c_char_p  # const uint8_t* / const char*: bytes or None
_out = c_char_p  # uint8_t* / char*: a ctypes char buffer or None
_4 = [_in, c_size_t, _out, c_size_t]  # in, len, out, cap
_h4 = [c_uint64, _in, c_size_t, _out, c_size_t]  # handle, in, len, out, cap

# Every exported function: name -> (result type, argument types).
SIGNATURES: dict[str, tuple[Optional[type], list[type]]] = {
    "qv_vextil_version": (c_int32, [_out, c_size_t]),
    "qv_standardize_json_v1": (c_int32, _4),
    "qv_handshake_negotiate_v1": (c_int32, _4),
    "qv_node_dispatch_json_v1": (c_int32, _4),
    "qv_node_ensure_id_json_v1": (c_int32, _4),
    "qv_node_transmit_json_v1": (c_int32, _4),
    "qv_transporter_listen_v1": (c_int32, _4),
    "qv_transporter_send_v1": (c_int32, _4),
    "qv_b62_encode_i64": (c_int32, [c_int64, _out, c_size_t]),
    "qv_b62_decode_i64": (c_int64, [_in, POINTER(c_int32)]),
    "qv_crc8": (c_uint8, [_in, c_size_t, c_uint8, c_uint8]),
    "qv_crc16_ccitt_pub": (c_uint16, [_in, c_size_t, c_uint16, c_uint16]),
    "qv_crc16_ccitt": (c_uint16, [_in, c_size_t, c_uint16, c_uint16]),
    "qv_cmd_is_data": (c_int32, [c_uint8]),
    "qv_cmd_normalize_data": (c_uint8, [c_uint8]),
    "qv_cmd_secure_variant": (c_uint8, [c_uint8]),
    "qv_parse_header_min": (c_int32, [_in, c_size_t, POINTER(c_uint64), c_size_t]),
    "qv_xor_payload": (None, [_in, c_size_t, _in, c_size_t, c_uint8, _out]),
    "qv_derive_session_key": (None, [c_uint64, c_uint64, _out]),
    "qv_auto_decompose_input": (c_int32, _4),
    "qv_compressor_create_v1": (c_uint64, [_in, c_size_t]),
    "qv_compressor_free_v1": (c_int32, [c_uint64]),
    "qv_compress_fact_v1": (c_int32, _h4),
    "qv_fusion_run_json_v1": (c_int32, _4),
    "qv_fusion_relay_json_v1": (c_int32, _4),
    "qv_fusion_decompress_json_v1": (c_int32, _4),
    "qv_pipeline_batch_v1": (c_int32, _4),
    "qv_registry_save_v1": (c_int32, [c_uint64, _in, c_size_t, POINTER(c_uint32), c_size_t]),
    "qv_fusion_state_create_v1": (c_uint64, []),
    "qv_fusion_state_free_v1": (c_int32, [c_uint64]),
    "qv_fusion_state_seed_v1": (c_int32, [c_uint64, _in, c_size_t]),
    "qv_fusion_state_apply_v1": (c_int32, _h4),
    "qv_fusion_state_receive_apply_v1": (c_int32, _h4),
}


def library_path() -> str:
    """The path of the shared library: the file of the ``quorvantelix_vextil`` extension module
    as the import system finds it.

    :raises LibraryNotFoundError: when the module cannot be found on ``sys.path``.
    """
    try:
        found = importlib.util.find_spec(MODULE_NAME)
    except (ImportError, ValueError) as exc:
        raise LibraryNotFoundError(f"cannot look up the {MODULE_NAME} module: {exc}") from exc
    origin = getattr(found, "origin", None)
    if found is None or not origin or not os.path.isfile(origin):
        raise LibraryNotFoundError(
            f"the {MODULE_NAME} extension module was not found on sys.path; install the package "
            f"(pip install .) or put the directory holding {MODULE_NAME}.*.so on PYTHONPATH")
    return origin


def _load(path: str) -> ctypes.CDLL:
    try:
        lib = ctypes.CDLL(path)
    except OSError as exc:
        raise LibraryNotFoundError(f"cannot load {path}: {exc}") from exc
    for name, (restype, argtypes) in SIGNATURES.items():
        try:
            fn = getattr(lib, name)
        except AttributeError as exc:
            raise LibraryNotFoundError(f"{path} does not export {name}") from exc
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


PATH: str = library_path()
lib: ctypes.CDLL = _load(PATH)


# --- argument checks -----------------------------------------------------------------------

def as_bytes(data: object, what: str) -> bytes:
    """Returns data as bytes (bytes, bytearray and memoryview are accepted)."""
    if isinstance(data, bytes):
        return data
    if isinstance(data, (bytearray, memoryview)):
        return bytes(data)
    raise TypeError(f"{what} must be bytes-like, not {type(data).__name__}")


def check_uint(value: object, bits: int, what: str) -> int:
    """Returns value when it is an int in 0 .. 2**bits - 1 (bool excluded)."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if not 0 <= value < (1 << bits):
        raise ValueError(f"{what} must lie in 0 .. {(1 << bits) - 1}, got {value}")
    return value


# --- the output convention -----------------------------------------------------------------

OutputCall = Callable[[Optional[ctypes.Array], int], int]


def call_into(call: OutputCall, capacity: int) -> tuple[int, Optional[bytes]]:
    """Runs call(buffer, capacity) once with a buffer of the given capacity.

    Returns (result, bytes): (n, the n bytes) on success, (-n, None) when n bytes did not fit,
    (0, None) on failure.
    """
    capacity = max(1, min(capacity, MAX_RESULT))
    buf = ctypes.create_string_buffer(capacity)
    n = call(buf, capacity)
    if n > 0:
        return n, buf.raw[:n]
    return n, None


def call_stateless(call: OutputCall, capacity: int) -> Optional[bytes]:
    """Runs a call that changes no state, growing the buffer to the size the library asks for
    until the result fits. Returns the result bytes, or None when the call failed (0)."""
    while True:
        n, data = call_into(call, capacity)
        if n >= 0:
            return data
        capacity = -n


def call_bounded(call: OutputCall, capacity: int, what: str) -> Optional[bytes]:
    """Runs a state-changing call exactly once with a buffer whose capacity is known to hold any
    result. Returns the result bytes, or None when the call failed (0)."""
    n, data = call_into(call, capacity)
    if n < 0:
        # The call has taken effect; repeating it would take effect twice.
        raise VextilError(f"{what}: the result of {-n} bytes exceeded the computed bound of "
                          f"{capacity} bytes (a fault of the binding)")
    return data

