"""vextil: the Python host binding of the quorvantelix_vextil library.

A pure-Python layer over the library's C interface (through ctypes), loaded from the very file
that Python imports as the extension module ``quorvantelix_vextil``.

Sending::

    with vextil.Compressor(units={"degC": "C"}) as comp:
        fact = vextil.Fact("dev42", "online", time.time(), [("t1", "ok", 23.5, "degC")])
        frames = comp.run_batch([(7, fact)], ctx_id=1)          # or:
        frame = vextil.run_line(comp.compress(fact), aid=7, ctx_id=1)

Receiving::

    readings = vextil.decompress(frame, ctx_id=2)   # {"id": "dev42", "s1_v": 23.5, ...}

Failures raise :class:`VextilError` subclasses (see :mod:`vextil.errors`).
"""
from .codecs import (CMD_DATA_DIFF, CMD_DATA_DIFF_SECURE, CMD_DATA_FULL, CMD_DATA_FULL_SECURE,
                     CMD_DATA_HEART, CMD_DATA_HEART_SECURE, FrameHeader, b62_decode, b62_encode,
                     build_frame, cmd_is_data, cmd_normalize, cmd_secure_variant, crc8, crc16,
                     derive_session_key, frame_body, parse_header, timestamp_token,
                     token_timestamp, version, xor_payload)
from .compress import BatchItem, Compressor, DecomposedLine, decompose
from .errors import (ChecksumError, DecodeError, EncodeError, FrameError, HandleClosedError,
                     InvalidInputError, LibraryNotFoundError, VextilError)
from .fusion import FusionBody, FusionState, decompress, run_line
from .records import Fact, Reading, Template
from ._native import PATH as LIBRARY_PATH

__all__ = [
    "Compressor", "BatchItem", "Fact", "Reading", "decompose", "DecomposedLine",
    "run_line", "decompress", "FusionState", "FusionBody", "Template",
    "version", "b62_encode", "b62_decode", "crc8", "crc16", "cmd_is_data", "cmd_normalize",
    "cmd_secure_variant", "parse_header", "FrameHeader", "frame_body", "build_frame",
    "timestamp_token", "token_timestamp", "xor_payload", "derive_session_key",
    "CMD_DATA_FULL", "CMD_DATA_HEART", "CMD_DATA_DIFF",
    "CMD_DATA_FULL_SECURE", "CMD_DATA_HEART_SECURE", "CMD_DATA_DIFF_SECURE",
    "VextilError", "LibraryNotFoundError", "HandleClosedError", "InvalidInputError",
    "EncodeError", "FrameError", "ChecksumError", "DecodeError", "LIBRARY_PATH",
]
