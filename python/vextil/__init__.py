"""vextil: the Python host binding of the quorvantelix_vextil library.

A pure-Python layer over the library's C interface (through ctypes), loaded from the very file
that Python imports as the extension module ``quorvantelix_vextil``.

Sending::

    with vextil.Compressor(units={"degC": "C"}) as comp:
        tx = vextil.Sender(comp)                        # owns its context
        fact = vextil.Fact("dev42", "online", time.time(), [("t1", "ok", 23.5, "degC")])
        frames = tx.send_batch([(7, fact)])             # or tx.send(7, fact)

Receiving::

    rx = vextil.Receiver.for_compressor(comp)        # owns its context
    readings = rx.receive(frames[0])                 # {"id": "dev42", "s1_v": 23.5, ...}
    fact = rx.receive_fact(frame)                    # Fact("dev42", "online", ...)

Failures raise :class:`VextilError` subclasses (see :mod:`vextil.errors`). Where the compiled
helper ``vextil._speedups`` is installed (``SPEEDUPS`` is true), the throughput calls use it.
"""
from pkgutil import extend_path

# The compiled helper may lie in another folder of sys.path (a build directory) than the
# package's Python files.
__path__ = extend_path(__path__, __name__)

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
from .endpoints import MAX_LIVE_ENDPOINTS, MAX_SENSORS, Receiver, SendError, Sender
from .link import FrameWithheld, LinkReceiver, LinkSender
from .names import CodeNames
from ._native import PATH as LIBRARY_PATH
from . import _accel

_accel.enable()
#: True when the compiled helper is in use.
SPEEDUPS: bool = _accel.speedups is not None

__all__ = [
    "Sender", "Receiver", "SendError", "MAX_LIVE_ENDPOINTS", "MAX_SENSORS", "CodeNames",
    "SPEEDUPS", "LinkSender", "LinkReceiver", "FrameWithheld",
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
