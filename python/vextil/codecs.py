"""The stateless codecs: version, Base62, CRC-8 and CRC-16, command bytes, the frame header
parser, payload XOR and session keys, plus small frame helpers built on them."""
from __future__ import annotations

import base64
import ctypes
from typing import NamedTuple

from ._native import as_bytes, check_uint, lib
from .errors import InvalidInputError, VextilError

__all__ = [
    "CMD_DATA_FULL", "CMD_DATA_HEART", "CMD_DATA_DIFF",
    "CMD_DATA_FULL_SECURE", "CMD_DATA_HEART_SECURE", "CMD_DATA_DIFF_SECURE",
    "FrameHeader", "version", "b62_encode", "b62_decode", "crc8", "crc16",
    "cmd_is_data", "cmd_normalize", "cmd_secure_variant", "parse_header", "frame_body",
    "build_frame", "timestamp_token", "token_timestamp", "xor_payload", "derive_session_key",
]

CMD_DATA_FULL = 63
CMD_DATA_HEART = 127
CMD_DATA_DIFF = 170
CMD_DATA_FULL_SECURE = 64
CMD_DATA_HEART_SECURE = 128
CMD_DATA_DIFF_SECURE = 171

_INT64_MIN = -(1 << 63)
_INT64_MAX = (1 << 63) - 1


class FrameHeader(NamedTuple):
    """The header of a received frame, as :func:`parse_header` reads it."""

    command: int        #: the command byte as received
    base_command: int   #: its plain form (64, 128, 171 become 63, 127, 170)
    secure: bool        #: True for the secure data commands 64, 128 and 171
    address_count: int  #: number of 4-byte addresses in the address list
    tid_offset: int     #: offset of the tid byte, 2 + 4 * address_count
    source_aid: int     #: the last address of the list (the sender), 0 when there is none
    tid: int            #: template id byte
    timestamp: int      #: the 48-bit timestamp
    crc_ok: bool        #: True when the CRC-16 trailer matches the frame


def version() -> str:
    """The library's version text, for example ``"quorvantelix_vextil/1.2.0"``."""
    buf = ctypes.create_string_buffer(32)
    if lib.qv_vextil_version(buf, len(buf)) != 1:
        raise VextilError("qv_vextil_version failed")
    return buf.value.decode("ascii")


def b62_encode(value: int) -> str:
    """Base62 text of a signed 64-bit integer (digits 0-9, a-z, A-Z; "-" for negatives)."""
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"value must be an int, not {type(value).__name__}")
    if not _INT64_MIN <= value <= _INT64_MAX:
        raise ValueError(f"value must lie in the signed 64-bit range, got {value}")
    buf = ctypes.create_string_buffer(16)
    if lib.qv_b62_encode_i64(value, buf, len(buf)) != 1:
        raise VextilError("qv_b62_encode_i64 failed")
    return buf.value.decode("ascii")


def b62_decode(text: str) -> int:
    """The value of a Base62 text (an optional leading "-", then digits 0-9, a-z, A-Z).
    Digits beyond the 64-bit range wrap modulo 2**64.

    :raises InvalidInputError: for an empty text, "-" alone, or any other character.
    """
    if not isinstance(text, str):
        raise TypeError(f"text must be a str, not {type(text).__name__}")
    if "\0" in text or not text.isascii():
        raise InvalidInputError(f"not a Base62 text: {text!r}")
    ok = ctypes.c_int32(0)
    value = lib.qv_b62_decode_i64(text.encode("ascii"), ctypes.byref(ok))
    if ok.value != 1:
        raise InvalidInputError(f"not a Base62 text: {text!r}")
    return value


def crc8(data: bytes, poly: int = 0x07, init: int = 0x00) -> int:
    """MSB-first CRC-8, no reflection, no final XOR. The defaults are those of a frame's body
    check. Empty data gives ``init``."""
    data = as_bytes(data, "data")
    return lib.qv_crc8(data or None, len(data), check_uint(poly, 8, "poly"),
                       check_uint(init, 8, "init"))


def crc16(data: bytes, poly: int = 0x1021, init: int = 0xFFFF) -> int:
    """MSB-first CRC-16, no reflection, no final XOR. The defaults are those of a frame's
    trailer (``crc16(b"123456789") == 0x29B1``). Empty data gives ``init``."""
    data = as_bytes(data, "data")
    return lib.qv_crc16_ccitt_pub(data or None, len(data), check_uint(poly, 16, "poly"),
                                  check_uint(init, 16, "init"))


def cmd_is_data(cmd: int) -> bool:
    """True for the six data commands: 63, 127, 170 and their secure forms 64, 128, 171."""
    return lib.qv_cmd_is_data(check_uint(cmd, 8, "cmd")) == 1


def cmd_normalize(cmd: int) -> int:
    """The plain form of a secure data command (64 -> 63, 128 -> 127, 171 -> 170); any other
    byte unchanged."""
    return lib.qv_cmd_normalize_data(check_uint(cmd, 8, "cmd"))


def cmd_secure_variant(cmd: int) -> int:
    """The secure form of a plain data command (63 -> 64, 127 -> 128, 170 -> 171); any other
    byte unchanged."""
    return lib.qv_cmd_secure_variant(check_uint(cmd, 8, "cmd"))


def parse_header(frame: bytes) -> FrameHeader:
    """Reads the header of a received frame without decoding its body. A bad CRC-16 trailer is
    not an error: it shows as ``crc_ok == False``.

    :raises InvalidInputError: when the frame is shorter than its header (5 bytes, or
        12 + 4 * address count).
    """
    frame = as_bytes(frame, "frame")
    slots = (ctypes.c_uint64 * 9)()
    if lib.qv_parse_header_min(frame or None, len(frame), slots, 9) != 1:
        raise InvalidInputError(f"frame of {len(frame)} bytes is too short for its header")
    s = list(slots)
    return FrameHeader(command=s[0], base_command=s[1], secure=bool(s[2]), address_count=s[3],
                       tid_offset=s[4], source_aid=s[5], tid=s[6], timestamp=s[7],
                       crc_ok=bool(s[8]))


def frame_body(frame: bytes) -> bytes:
    """The body of a frame: the bytes between its timestamp and its CRC-8 byte.

    :raises InvalidInputError: as :func:`parse_header`.
    """
    frame = as_bytes(frame, "frame")
    header = parse_header(frame)
    return frame[header.tid_offset + 7:len(frame) - 3]


def timestamp_token(timestamp: int) -> str:
    """The 8-character Base64url token of a 48-bit timestamp, as compact text lines carry it."""
    check_uint(timestamp, 48, "timestamp")
    return base64.urlsafe_b64encode(timestamp.to_bytes(6, "big")).decode("ascii")


def token_timestamp(token: str) -> int:
    """The 48-bit timestamp of an 8-character Base64url token.

    :raises InvalidInputError: when the token is not 8 characters of the Base64url alphabet.
    """
    try:
        raw = token.encode("ascii")
        if len(raw) != 8 or b"=" in raw:
            raise ValueError
        data = base64.urlsafe_b64decode(raw)
        if base64.urlsafe_b64encode(data) != raw:
            raise ValueError
    except (ValueError, UnicodeEncodeError):
        raise InvalidInputError(f"not a timestamp token: {token!r}") from None
    return int.from_bytes(data, "big")


def build_frame(command: int, aid: int, tid: int, timestamp: int, body: bytes = b"") -> bytes:
    """A frame as the library's sending calls build it: command, one address (aid), tid,
    48-bit timestamp, body, CRC-8 of the body and CRC-16 trailer; 16 + len(body) bytes.
    Useful to hosts that send the bodies of :meth:`FusionState.apply` themselves."""
    body = as_bytes(body, "body")
    head = bytes([check_uint(command, 8, "command"), 1])
    head += check_uint(aid, 32, "aid").to_bytes(4, "big")
    head += bytes([check_uint(tid, 8, "tid")]) + check_uint(timestamp, 48, "timestamp").to_bytes(
        6, "big")
    out = head + body + bytes([crc8(body)])
    return out + crc16(out).to_bytes(2, "big")


def xor_payload(data: bytes, key: bytes, offset: int = 0) -> bytes:
    """Masks (or unmasks: applying it twice gives the data back) with a repeating key:
    ``out[i] = data[i] ^ key[(m + i) % len(key)] ^ m`` with ``m = offset & 31``. An empty key
    returns the data unchanged."""
    data = as_bytes(data, "data")
    key = as_bytes(key, "key")
    offset = check_uint(offset, 8, "offset")
    if not data:
        return b""
    out = ctypes.create_string_buffer(len(data))
    lib.qv_xor_payload(data, len(data), key or None, len(key), offset, out)
    return out.raw


def derive_session_key(a: int, b: int) -> bytes:
    """The 32-byte session key of two unsigned 64-bit numbers: the SHA-256 digest of the
    decimal digits of ``a * b`` modulo 2**64."""
    a = check_uint(a, 64, "a")
    b = check_uint(b, 64, "b")
    out = ctypes.create_string_buffer(32)
    lib.qv_derive_session_key(a, b, out)
    return out.raw
