"""Exceptions raised by the binding.

Every failure the library reports (a 0 result, or a JSON error object) becomes one of these.
All derive from :class:`VextilError`; those caused by bad arguments also derive from
:class:`ValueError`, so ordinary ``except ValueError`` handlers keep working.
"""
from __future__ import annotations

from typing import Any, Mapping, Optional

__all__ = [
    "VextilError",
    "LibraryNotFoundError",
    "HandleClosedError",
    "InvalidInputError",
    "EncodeError",
    "FrameError",
    "ChecksumError",
    "DecodeError",
]


class VextilError(Exception):
    """Base class of every error raised by the binding.

    ``error_text`` holds the library's own error text when the failure came back as a JSON
    error object (for example ``"fusion_receive_apply_failed"``), else ``None``.
    """

    def __init__(self, message: str, *, error_text: Optional[str] = None) -> None:
        super().__init__(message)
        self.error_text = error_text


class LibraryNotFoundError(VextilError, ImportError):
    """The shared library (the ``quorvantelix_vextil`` extension module file) was not found
    or could not be loaded."""


class HandleClosedError(VextilError, ValueError):
    """An operation on a :class:`~vextil.Compressor` or :class:`~vextil.FusionState` that has
    been closed."""


class InvalidInputError(VextilError, ValueError):
    """The library refused an input: a compressor configuration, a fact, a compact text line,
    a Base62 text, a seed record, a frame header too short to parse, or a request."""


class EncodeError(VextilError):
    """A line could not be encoded or framed for sending: a DIFF would name slot 128 or above
    or carry a changed value longer than 255 bytes (send it with ``force_full=True``), the
    template id does not fit the frame's one byte, or the timestamp token is not 8 Base64url
    characters."""


class FrameError(VextilError, ValueError):
    """A received frame was refused before decoding: too short, an incomplete header, or a
    command that is not a data command."""


class ChecksumError(FrameError):
    """A received frame's CRC-16 trailer does not match; nothing was decoded.

    ``meta`` holds the frame's header facts (the ``"__packet_meta__"`` object)."""

    def __init__(self, message: str, *, error_text: Optional[str] = None,
                 meta: Optional[Mapping[str, Any]] = None) -> None:
        super().__init__(message, error_text=error_text)
        self.meta = dict(meta) if meta is not None else {}


class DecodeError(VextilError):
    """A HEART or DIFF body could not be decoded: the receiver holds no template for the
    frame's agent and template id, or the DIFF body is malformed or names more slots than the
    template can take in a DIFF."""
