"""Compressors (facts to compact text lines), the batch sending call, and line decomposition."""
from __future__ import annotations

import os
import weakref
from typing import Callable, Iterable, List, Mapping, NamedTuple, Optional, Tuple, TypeVar, Union

from . import _accel
from ._native import as_bytes, call_into, call_stateless, check_uint, lib
from .errors import HandleClosedError, InvalidInputError, VextilError
from .records import (_STATUS_CODE, _UNIT_CODE, Fact, check_text, check_wire_fact, code_pairs,
                      put_bytes, put_count, utf8)

__all__ = ["Compressor", "BatchItem", "DecomposedLine", "decompose", "PathLike"]

PathLike = Union[str, "os.PathLike[str]"]
CodeTable = Union[Mapping[str, str], Iterable[Tuple[str, str]]]

# Most a frame adds to a compressed line: 16 bytes of framing, and either the FULL body's
# "<aid>;" prefix (at most 11 bytes) or the DIFF payload's change mask (at most 16 bytes; the
# changed values with their length bytes never outgrow the line they were taken from).
_FRAME_OVER_LINE = 16 + 16


_O = TypeVar("_O", bound="_Owned")


class _Owned:
    """A library handle owned by a Python object: released by close(), by leaving a ``with``
    block, or when the object is garbage collected. Closing twice is harmless."""

    _kind = "handle"

    def __init__(self, handle: int, free: Callable[[int], int]) -> None:
        self._handle = handle
        self._finalizer = weakref.finalize(self, free, handle)

    @property
    def handle(self) -> int:
        """The numeric library handle.

        :raises HandleClosedError: after close()."""
        if not self._finalizer.alive:
            raise HandleClosedError(f"{self._kind} is closed")
        return self._handle

    @property
    def closed(self) -> bool:
        """True once the handle has been released."""
        return not self._finalizer.alive

    def close(self) -> None:
        """Releases the handle. Calls already running on it in other threads finish normally;
        later calls raise HandleClosedError. Closing again does nothing."""
        self._finalizer()

    def __enter__(self: _O) -> _O:
        self.handle  # raises when already closed
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()

    def _failed(self, message: str, error: type = InvalidInputError) -> VextilError:
        """The exception for a call that returned 0: closed handle, or the given error."""
        if self.closed:
            return HandleClosedError(f"{self._kind} is closed")
        return error(message)

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"handle={self._handle}"
        return f"<{type(self).__name__} {state}>"


class BatchItem(NamedTuple):
    """One item of :meth:`Compressor.run_batch`: the sending agent's id, the fact, and whether
    a FULL packet is forced."""

    aid: int
    fact: Union[Fact, bytes]
    force_full: bool = False


class Compressor(_Owned):
    """Turns facts into compact text lines with fixed settings and code tables.

    :param precision: decimal places kept for values, 0 to 18. Receivers read values as
        hundredths of hundredths (they divide by 10000), so 4 round-trips readings exactly.
    :param seconds_to_ms: when true, timestamps below 1e11 are seconds and become milliseconds.
    :param units: unit name to code, e.g. ``{"degC": "C"}``; names match ignoring the case of
        A-Z; a mapping or (name, code) pairs (of equal names the later code wins).
    :param statuses: status word to code, e.g. ``{"online": "1"}``; as ``units``.
    :raises InvalidInputError: for a precision above 18, a code holding a character that a
        compact line cannot carry ("|", ";", "@", and for statuses ".", the byte 0x01 and
        "{TS}"), or a name or code beginning with "~" (the mark of an escaped text).

    :class:`Fact` objects are checked before they are sent: a value that is not finite or too
    large for the precision, a negative timestamp or one beyond 48 bits of milliseconds, or a
    text holding a separator raises :class:`InvalidInputError` naming the field. Facts given as
    binary records (bytes) are passed on as they are.

    Use it as a context manager or call close(); the handle is also released when the object
    is garbage collected.
    """

    _kind = "compressor"

    def __init__(self, *, precision: int = 4, seconds_to_ms: bool = True,
                 units: CodeTable = (), statuses: CodeTable = ()) -> None:
        check_uint(precision, 32, "precision")
        if precision > 18:
            raise InvalidInputError(f"precision must lie in 0 .. 18, got {precision}")
        unit_pairs = code_pairs(units, "unit")
        status_pairs = code_pairs(statuses, "status")
        for what, pairs in (("unit", unit_pairs), ("status", status_pairs)):
            for name, code in pairs:
                if name.startswith("~") or code.startswith("~"):
                    raise InvalidInputError(
                        f"{what} {name!r} -> {code!r}: names and codes must not begin with "
                        f"'~', which marks an escaped text (see vextil.names)")
        for name, code in unit_pairs:
            check_text(f"the code of unit {name!r}", code, _UNIT_CODE)
        for name, code in status_pairs:
            check_text(f"the code of status {name!r}", code, _STATUS_CODE, header=True)
        encoded = [[(utf8(n, "name"), utf8(c, "code")) for n, c in pairs]
                   for pairs in (unit_pairs, status_pairs)]
        blob = b"".join([precision.to_bytes(4, "big"), bytes([1 if seconds_to_ms else 0]),
                         put_count(len(encoded[0])),
                         *(put_bytes(n) + put_bytes(c) for n, c in encoded[0]),
                         put_count(len(encoded[1])),
                         *(put_bytes(n) + put_bytes(c) for n, c in encoded[1])])
        handle = lib.qv_compressor_create_v1(blob, len(blob))
        if handle == 0:
            raise InvalidInputError("the compressor configuration was rejected")
        super().__init__(handle, lib.qv_compressor_free_v1)
        self.precision = precision
        self.seconds_to_ms = bool(seconds_to_ms)
        #: The code tables as given, (name, code) pairs in order.
        self.units: Tuple[Tuple[str, str], ...] = tuple(unit_pairs)
        self.statuses: Tuple[Tuple[str, str], ...] = tuple(status_pairs)
        self._unit_code_max = max((len(c) for _, c in encoded[0]), default=0)
        self._status_code_max = max((len(c) for _, c in encoded[1]), default=0)
        # What the compiled batch path needs to check facts and bound their lines.
        self._wire = (float(10 ** precision), self.seconds_to_ms, self._status_code_max,
                      self._unit_code_max)

    def _record(self, fact: Union[Fact, bytes]) -> bytes:
        """The binary record of a fact; a :class:`Fact` is checked for the wire first."""
        if not isinstance(fact, Fact):
            return as_bytes(fact, "fact")
        readings = fact._readings()
        data = fact._record(readings)
        check_wire_fact(fact, readings, self.precision, self.seconds_to_ms)
        return data

    def _line_bound(self, fact: Union[Fact, bytes]) -> Optional[int]:
        """An upper bound of the fact's line length; None when the library refuses the fact."""
        if isinstance(fact, Fact):
            return fact.line_bound(self._status_code_max, self._unit_code_max)
        data = as_bytes(fact, "fact")
        n = lib.qv_compress_fact_v1(self.handle, data or None, len(data), None, 0)
        return -n if n < 0 else None  # compression changes nothing, so asking is free

    def compress(self, fact: Union[Fact, bytes]) -> str:
        """The compact text line of a fact, given as a :class:`Fact` or as its binary record.

        :raises InvalidInputError: for a malformed binary record, or a fact the wire cannot
            carry (see the class).
        :raises HandleClosedError: after close().
        """
        handle = self.handle
        data = self._record(fact)
        bound = self._line_bound(fact) or 2 * len(data) + 256
        line = call_stateless(
            lambda out, cap: lib.qv_compress_fact_v1(handle, data or None, len(data), out, cap),
            bound)
        if line is None:
            raise self._failed("the fact record is malformed")
        return line.decode("utf-8")

    def run_batch(self, items: Iterable[Union[BatchItem, Tuple]], *, ctx_id: int,
                  registry_root: Optional[PathLike] = None) -> List[Optional[bytes]]:
        """Sends many facts in one call: each item ``(aid, fact[, force_full])`` is compressed,
        encoded against the sender's templates of context ``ctx_id`` (0 and 1 are the same
        context; give the sending side its own, see :class:`Sender`) and framed. The templates
        are kept in memory per context and, when ``registry_root`` names a directory, in files
        there.

        Returns one frame per item, in order; ``None`` for an item that produced no frame
        (its binary record was malformed, or its line could not be encoded or framed, see
        :class:`EncodeError`).

        :raises InvalidInputError: for a :class:`Fact` the wire cannot carry (see the class);
            nothing of the batch is sent then.
        :raises HandleClosedError: after close().
        """
        check_uint(ctx_id, 64, "ctx_id")
        return self._run_batch(items, ctx_id, _root_bytes(registry_root))

    def _run_batch(self, items: Iterable[Union[BatchItem, Tuple]], ctx_id: int,
                   root: bytes) -> List[Optional[bytes]]:
        handle = self.handle
        if type(items) is not list:
            items = list(items)
        speedups = _accel.speedups
        if speedups is not None:
            got = speedups.batch(handle, ctx_id, root, items, self._wire)
            if got is not None:  # else the compiled path gave way to this one
                return self._batch_result(got)
        request, count, bound = self._batch_request(handle, ctx_id, root, items)
        return self._batch_result(_call_batch(request, count, bound))

    def _batch_request(self, handle: int, ctx_id: int, root: bytes,
                       items: List[Union[BatchItem, Tuple]]) -> Tuple[bytes, int, int]:
        """The batch call's input record, the item count and a bound of the call's output."""
        parts = [handle.to_bytes(8, "big"), ctx_id.to_bytes(8, "big"), b"", put_bytes(root)]
        bound = 4
        for item in items:
            aid, fact, force = BatchItem(*item)
            check_uint(aid, 32, "aid")
            data = self._record(fact)
            parts.append(aid.to_bytes(4, "big") + bytes([1 if force else 0]) + put_bytes(data))
            line = self._line_bound(fact)
            bound += 4 + (0 if line is None else line + _FRAME_OVER_LINE)
        parts[2] = put_count(len(items))
        return b"".join(parts), len(items), bound

    def _batch_result(self, got: Union[list, Tuple[int, int]]) -> List[Optional[bytes]]:
        if type(got) is list:
            return got
        n, bound = got
        if n == 0:
            raise self._failed("the batch was refused", VextilError)
        # The call has taken effect; repeating it would take effect twice.
        raise VextilError(f"batch: the result of {-n} bytes exceeded the computed bound of "
                          f"{bound} bytes (a fault of the binding)")


def _call_batch(request: bytes, count: int, bound: int) -> Union[list, Tuple[int, int]]:
    """Runs the batch call once: the frames, or (result, bound) when it failed (0) or its output
    did not fit the bound (-size)."""
    n, out = call_into(
        lambda buf, cap: lib.qv_pipeline_batch_v1(request, len(request), buf, cap), bound)
    if out is None:
        return n, bound
    return _batch_entries(out, count)


def _root_bytes(registry_root: Optional[PathLike]) -> bytes:
    if registry_root is None:
        return b""
    return utf8(os.fspath(registry_root), "registry_root")


def _batch_entries(out: bytes, count: int) -> List[Optional[bytes]]:
    frames: List[Optional[bytes]] = []
    pos = 4
    while pos + 4 <= len(out):
        n = int.from_bytes(out[pos:pos + 4], "big")
        frames.append(out[pos + 4:pos + 4 + n] if n else None)
        pos += 4 + n
    frames += [None] * (count - len(frames))
    return frames


class DecomposedLine(NamedTuple):
    """A compact text line split for template fusion."""

    token: bytes       #: the timestamp token (the header's last "."-piece)
    signature: bytes   #: the line with "{TS}" for the token and a 0x01 byte per value slot
    values: List[bytes]  #: the value slots: status-and-unit, then value, per reading


def decompose(line: Union[str, bytes]) -> DecomposedLine:
    """Splits a compact text line into timestamp token, template signature and value slots
    (an ``"agent;"`` prefix is skipped).

    :raises InvalidInputError: for an empty line, bytes that are not UTF-8, no "|" after the
        prefix, or a header without ".".
    """
    data = utf8(line, "line") if isinstance(line, str) else as_bytes(line, "line")
    out = call_stateless(
        lambda buf, cap: lib.qv_auto_decompose_input(data or None, len(data), buf, cap),
        3 * len(data) + 64)
    if out is None:
        raise InvalidInputError(f"not a compact text line: {line!r:.80}")
    t, s, v = (int.from_bytes(out[i:i + 4], "big") for i in (0, 4, 8))
    token = out[12:12 + t]
    signature = out[12 + t:12 + t + s]
    pos = 12 + t + s
    values = []
    for _ in range(v):
        n = int.from_bytes(out[pos:pos + 4], "big")
        values.append(out[pos + 4:pos + 4 + n])
        pos += 4 + n
    return DecomposedLine(token, signature, values)
