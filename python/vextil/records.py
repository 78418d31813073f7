"""The binary records the library reads, built from Python values.

Integers are unsigned big-endian, a string is a 4-byte length and its UTF-8 bytes, and an
absent optional string is the four bytes FF FF FF FF.
"""
from __future__ import annotations

import math
import struct
from dataclasses import dataclass, field
from typing import Iterable, Mapping, Optional, Sequence, Tuple, Union

from ._native import check_uint
from .errors import InvalidInputError

__all__ = ["Reading", "Fact", "Template"]

_ABSENT = b"\xff\xff\xff\xff"
_U32_MAX = 0xFFFFFFFF

# Longest value text: "-" and eleven Base62 digits (the signed 64-bit range).
_VALUE_TEXT_MAX = 12
# Per "/"-piece of a unit, the most its text can exceed the piece's own bytes and the longest
# unit code: a number (12) and "," before the symbol, and an SI prefix of up to 2 bytes.
_UNIT_PIECE_EXTRA = _VALUE_TEXT_MAX + 1 + 2


def utf8(text: object, what: str) -> bytes:
    """The UTF-8 bytes of a str, with errors as InvalidInputError."""
    if not isinstance(text, str):
        raise TypeError(f"{what} must be a str, not {type(text).__name__}")
    try:
        data = text.encode("utf-8")
    except UnicodeEncodeError as exc:
        raise InvalidInputError(f"{what} is not encodable as UTF-8: {exc}") from None
    if len(data) > _U32_MAX:
        raise InvalidInputError(f"{what} is longer than 4294967295 bytes")
    return data


def put_bytes(data: bytes) -> bytes:
    """A byte string as a record field: 4-byte length, then the bytes."""
    if len(data) > _U32_MAX:
        raise InvalidInputError("a byte string is longer than 4294967295 bytes")
    return len(data).to_bytes(4, "big") + data


def put_count(n: int) -> bytes:
    if n > _U32_MAX:
        raise InvalidInputError("a list holds more than 4294967295 entries")
    return n.to_bytes(4, "big")


def _float(value: object, what: str) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a number, not {type(value).__name__}")
    try:
        return float(value)
    except OverflowError:
        raise InvalidInputError(f"{what} is out of the double range") from None


def _b64_len(n: int) -> int:
    return (4 * n + 2) // 3


# What a compact line cannot carry. Texts travel unescaped between separators, so a separator
# inside one splits the line differently on the receiving side; texts that a template's
# signature holds as they are (all but statuses and units, which are values) may not hold the
# byte 0x01, which marks a value there, nor, in the header, "{TS}", which marks the timestamp.
# Per field, the characters it may not hold:
_HEADER_TEXT = "|;@.\x01"   # device_id and status; also no "{TS}"
_SENSOR_ID = "|;@>\x01"     # also not starting with "#" or "&", which mark url and geohash
_READING_STATUS = "|;@."
_UNIT = "|;@"
_GEOHASH = "|;@\x01"
_STATUS_CODE = _HEADER_TEXT  # codes of the compressor's tables, as they land in lines
_UNIT_CODE = _UNIT

# A value x travels as the signed 64-bit integer x * 10**precision; the receiver reads the
# largest magnitude, 2**63, as 0.0. A timestamp travels as 48 bits of milliseconds.
_VALUE_LIMIT = 2.0 ** 63
_TIMESTAMP_LIMIT_MS = 2 ** 48


def check_text(what: str, text: str, forbidden: str, *, header: bool = False) -> None:
    """Raises InvalidInputError when text holds a character that a compact line cannot carry
    in this field (or "{TS}" in a header field)."""
    for ch in forbidden:
        if ch in text:
            raise InvalidInputError(
                f"{what} {text!r} contains {ch!r}, which a compact line cannot carry "
                f"(not allowed here: {' '.join(repr(c) for c in forbidden)})")
    if header and "{TS}" in text:
        raise InvalidInputError(f"{what} {text!r} contains '{{TS}}', which a compact line "
                                f"cannot carry in its header")


def check_wire_fact(fact: "Fact", readings: Sequence["Reading"], precision: int,
                    seconds_to_ms: bool) -> None:
    """Raises InvalidInputError, naming the field, for a fact that the wire cannot carry
    faithfully: a value that is not finite or does not fit the 64-bit integer it travels as, a
    timestamp that is not finite, negative or beyond 48 bits of milliseconds, or a text holding
    a separator. The fact's types have been checked already (``to_bytes``)."""
    check_text("device_id", fact.device_id, _HEADER_TEXT, header=True)
    check_text("status", fact.status, _HEADER_TEXT, header=True)
    t = float(fact.timestamp)
    if not math.isfinite(t):
        raise InvalidInputError(f"timestamp is {t!r}; a frame carries finite times only")
    if t < 0:
        raise InvalidInputError(f"timestamp {t!r} is negative; a frame carries milliseconds "
                                f"since 1970")
    if (t * 1000 if seconds_to_ms and t < 1e11 else t) >= _TIMESTAMP_LIMIT_MS:
        raise InvalidInputError(f"timestamp {t!r} is beyond the 48 bits of milliseconds a frame "
                                f"carries")
    scale = float(10 ** precision)
    for i, r in enumerate(readings):
        where = f"readings[{i}]"
        check_text(f"{where}.sensor_id", r.sensor_id, _SENSOR_ID)
        if r.sensor_id[:1] in ("#", "&"):
            raise InvalidInputError(f"{where}.sensor_id {r.sensor_id!r} starts with "
                                    f"{r.sensor_id[0]!r}, which marks a url or geohash piece")
        check_text(f"{where}.status", r.status, _READING_STATUS)
        v = float(r.value)
        if not math.isfinite(v):
            raise InvalidInputError(f"{where}.value is {v!r}; a frame carries finite numbers only")
        if not -_VALUE_LIMIT < v * scale < _VALUE_LIMIT:
            raise InvalidInputError(
                f"{where}.value {v!r} is out of range: at precision {precision} a value must "
                f"lie strictly between -{_VALUE_LIMIT / scale:.6g} and {_VALUE_LIMIT / scale:.6g}")
        check_text(f"{where}.unit", r.unit, _UNIT)
    if fact.geohash is not None:
        check_text("geohash", fact.geohash, _GEOHASH)


@dataclass(frozen=True, slots=True)
class Reading:
    """One sensor reading of a :class:`Fact`.

    ``unit`` is free text such as ``"degC"``, ``"m/s2"`` or ``"1000W"``; empty or ``"unknown"``
    when there is none. Statuses and units are shortened by the compressor's code tables.
    """

    sensor_id: str
    status: str
    value: float
    unit: str = ""


ReadingLike = Union[Reading, Tuple[str, str, float], Tuple[str, str, float, str]]


@dataclass(frozen=True, slots=True)
class Fact:
    """A device's readings at one moment, the input of :meth:`Compressor.compress`.

    ``timestamp`` is in milliseconds, or in seconds when the compressor converts seconds
    (values below 1e11 are then multiplied by 1000). ``readings`` may hold :class:`Reading`
    objects or tuples ``(sensor_id, status, value[, unit])``.
    """

    device_id: str
    status: str
    timestamp: float
    readings: Sequence[ReadingLike] = field(default_factory=tuple)
    geohash: Optional[str] = None
    url: Optional[str] = None
    msg: Optional[str] = None

    def _readings(self) -> list[Reading]:
        out = []
        for r in self.readings:
            if isinstance(r, Reading):
                out.append(r)
            elif isinstance(r, tuple) and len(r) in (3, 4):
                out.append(Reading(*r))
            else:
                raise TypeError(f"a reading must be a Reading or a (sensor_id, status, value"
                                f"[, unit]) tuple, not {r!r}")
        return out

    def to_bytes(self) -> bytes:
        """The binary Fact record."""
        return self._record(self._readings())

    def _record(self, readings: Sequence["Reading"]) -> bytes:
        parts = [put_bytes(utf8(self.device_id, "device_id")),
                 put_bytes(utf8(self.status, "status")),
                 struct.pack(">d", _float(self.timestamp, "timestamp")),
                 put_count(len(readings))]
        for r in readings:
            parts += [put_bytes(utf8(r.sensor_id, "sensor_id")),
                      put_bytes(utf8(r.status, "reading status")),
                      struct.pack(">d", _float(r.value, "value")),
                      put_bytes(utf8(r.unit, "unit"))]
        for name in ("geohash", "url", "msg"):
            text = getattr(self, name)
            parts.append(_ABSENT if text is None else put_bytes(utf8(text, name)))
        return b"".join(parts)

    def line_bound(self, status_code_max: int, unit_code_max: int) -> int:
        """An upper bound of the length of the compact text line this fact compresses to, given
        the longest status code and the longest unit code of the compressor."""
        def status(text: str) -> int:
            return max(len(utf8(text, "status")), status_code_max)

        n = len(utf8(self.device_id, "device_id")) + status(self.status) + 11  # "..", token, "|"
        for r in self._readings():
            unit = utf8(r.unit, "unit")
            if unit in (b"", b"unknown"):
                unit_max = 1  # "Z"
            else:
                unit_max = len(unit) + (unit.count(b"/") + 1) * (_UNIT_PIECE_EXTRA + unit_code_max)
            n += len(utf8(r.sensor_id, "sensor_id")) + status(r.status) + unit_max
            n += _VALUE_TEXT_MAX + 4  # ">", ".", ":", "|"
        if self.geohash is not None:
            n += 2 + len(utf8(self.geohash, "geohash"))
        if self.url is not None:
            n += 2 + _b64_len(len(utf8(self.url, "url")))
        if self.msg is not None:
            n += 1 + _b64_len(len(utf8(self.msg, "msg")))
        return n


@dataclass(frozen=True)
class Template:
    """A template to install with :meth:`FusionState.seed`: its id, its signature (the line
    with "{TS}" for the timestamp token and a 0x01 byte per value slot) and its last values."""

    tid: int
    signature: bytes
    values: Sequence[bytes] = field(default_factory=tuple)

    def to_bytes(self) -> bytes:
        check_uint(self.tid, 32, "tid")
        sig = bytes(self.signature)
        values = [bytes(v) for v in self.values]
        return (self.tid.to_bytes(4, "big") + put_bytes(sig) + put_count(len(values))
                + b"".join(put_bytes(v) for v in values))

    def size(self) -> int:
        """Signature and values together, in bytes."""
        return len(self.signature) + sum(len(v) for v in self.values)


def code_pairs(codes: Union[Mapping[str, str], Iterable[Tuple[str, str]]],
               what: str) -> list[tuple[str, str]]:
    """The (name, code) pairs of a code table given as a mapping or as pairs, in order; each
    text checked to be encodable as UTF-8."""
    items = codes.items() if isinstance(codes, Mapping) else codes
    out = []
    for item in items:
        try:
            name, code = item
        except (TypeError, ValueError):
            raise TypeError(f"{what} entries must be (name, code) pairs, not {item!r}") from None
        utf8(name, f"{what} name")
        utf8(code, f"{what} code")
        out.append((name, code))
    return out
