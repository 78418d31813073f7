"""The two ends of a link as objects that own their context: a :class:`Sender` turns facts (or
lines) into frames, a :class:`Receiver` turns frames into readings, as dicts or as named
:class:`Fact` records.

Templates live per context id in the process. A sender and a receiver that shared one would
mix their memories (the receiver learning into the sender's), so each object takes a context
of its own unless it is given one: ids from 2**63 upwards, counted per process. Keep the ids
you choose yourself below that.
"""
from __future__ import annotations

import itertools
import math
import os
import threading
import time
import weakref
from fractions import Fraction
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from . import _accel
from ._native import as_bytes, check_uint
from .compress import BatchItem, Compressor, PathLike, _root_bytes, decompose
from .codecs import CMD_DATA_HEART, build_frame
from .errors import EncodeError, HandleClosedError, InvalidInputError
from .errors import VextilError
from .fusion import _root_json, receive_frame, receive_frames, run_line
from .names import _ASCII_LOWER, CodeNames, CodeTable, escaped
from .records import Fact, Reading

__all__ = ["Sender", "Receiver", "SendError", "MAX_LIVE_ENDPOINTS", "MAX_SENSORS"]

_owned_contexts = itertools.count(1 << 63)

#: The most Senders and Receivers with a context of their own that may be open at once.
#:
#: The library keeps at most 2048 contexts; a new one entering a full cache pushes out the one
#: used longest ago (by the second of its last use, and of equal seconds the lowest id), which
#: could be a live object's while dropped objects' contexts linger. So every _REFRESH_EVERY new
#: contexts the binding waits for the next second and uses every open object's context once:
#: each is then younger than every context made before, and with at most this many open, the
#: contexts pushed out for the binding's next new ones are all older (dropped ones). Contexts
#: chosen with ``ctx_id=`` are the host's to keep in use.
MAX_LIVE_ENDPOINTS = 1024
_REFRESH_EVERY = 512
# A well-formed HEART frame of agent 0, template 0, which no sender uses (ids start at 24):
# receiving it marks a context as used and changes nothing.
_TOUCH_FRAME = build_frame(CMD_DATA_HEART, 0, 0, 0)


class _Contexts:
    """The contexts of the open endpoints that own theirs, and the refresh that keeps them."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._live: "weakref.WeakValueDictionary[int, Any]" = weakref.WeakValueDictionary()
        self._made = 0

    def take(self, owner: Any) -> int:
        with self._lock:
            if len(self._live) >= MAX_LIVE_ENDPOINTS:
                raise VextilError(
                    f"{MAX_LIVE_ENDPOINTS} Senders and Receivers with contexts of their own are "
                    f"open: close some (close() or a with block) before making more, or the "
                    f"library's cache of 2048 contexts could drop a live one's templates")
            self._made += 1
            if self._made % _REFRESH_EVERY == 0:
                time.sleep(1.001 - time.time() % 1)  # the next second of the library's clock
                for other in list(self._live.keys()):
                    _touch(other)
            ctx_id = next(_owned_contexts)
            self._live[ctx_id] = owner
            return ctx_id

    def give_back(self, ctx_id: int) -> None:
        with self._lock:
            self._live.pop(ctx_id, None)


def _touch(ctx_id: int) -> None:
    try:
        receive_frame(_TOUCH_FRAME, ctx_id, b"null", {}, 0)
    except VextilError:
        pass  # the expected answer: no such template


_contexts = _Contexts()


class SendError(EncodeError):
    """An item of :meth:`Sender.send_batch` that gave no frame, returned in its place: ``index``
    is the item's position, ``aid`` its agent, and the message says why."""

    def __init__(self, message: str, *, index: int, aid: Optional[int]) -> None:
        super().__init__(message)
        self.index = index
        self.aid = aid


def _sensor_keys(n: int) -> Tuple[str, str, str, str]:
    """The keys of reading n in a received dict: id, status, unit, value."""
    return f"s{n}_id", f"s{n}_s", f"s{n}_u", f"s{n}_v"


_SENSOR_KEYS = [_sensor_keys(n) for n in range(65)]

#: The most readings a fact sent as a frame may hold: a DIFF names value slots 0 to 127, two
#: per reading.
MAX_SENSORS = 64


class _Endpoint:
    """What Sender and Receiver share: a context (their own unless given one), close() and the
    ``with`` form."""

    _kind = "endpoint"

    def __init__(self, ctx_id: Optional[int]) -> None:
        self._owned = ctx_id is None
        self.ctx_id = _contexts.take(self) if ctx_id is None else check_uint(ctx_id, 64, "ctx_id")
        self._closed = False

    @property
    def closed(self) -> bool:
        """True once close() was called."""
        return self._closed

    def close(self) -> None:
        """Gives the object's place among the open endpoints back (see
        :data:`MAX_LIVE_ENDPOINTS`); later calls raise :class:`HandleClosedError`. The templates
        stay in the library's cache until it needs the room (the library has no call to drop
        them) and, with a registry root, in its files. Closing again does nothing."""
        if not self._closed:
            self._closed = True
            if self._owned:
                _contexts.give_back(self.ctx_id)

    def _check_open(self) -> None:
        if self._closed:
            raise HandleClosedError(f"{self._kind} is closed")

    def __enter__(self):
        self._check_open()
        return self

    def __exit__(self, *exc_info: object) -> None:
        self.close()


def _sent_value(received: float, precision: int) -> float:
    """The value a sender at ``precision`` sent, from the number the receiving call gives (the
    integer on the wire divided by 10000, as the nearest double): that integer over
    10**precision. Where the double stands for several integers (beyond about 2**50, which only
    high precisions reach; beyond 2**53 the integer was itself rounded to a double first) the
    roundest of them is taken, which is the one a short decimal was sent as."""
    if received == 0 or not math.isfinite(received):
        return 0.0
    r = Fraction(abs(received))
    up = Fraction(math.ulp(abs(received)))
    down = up / 2 if abs(received) == 2.0 ** math.frexp(abs(received))[1] / 2 else up
    lo = math.ceil((r - down / 2) * 10000)
    hi = math.floor((r + up / 2) * 10000)
    lo, hi = lo - (hi >> 53), hi + (hi >> 53)
    scaled = (lo + hi) // 2
    for k in range(19, 0, -1):
        p = 10 ** k
        bottom, top = -(-lo // p) * p, hi // p * p
        if bottom <= top:
            mid = (lo + hi) // 2
            scaled = min(max((mid + p // 2) // p * p, bottom), top)
            break
    value = float(Fraction(scaled, 10 ** precision))
    return -value if received < 0 else value


class _SendableTexts:
    """The statuses and units of facts as a sender hands them to the library: each as it is
    when a :class:`Receiver` with the same tables reads what the library writes for it back to
    it, else escaped (see :mod:`vextil.names`)."""

    _CACHE = 4096

    def __init__(self, compressor: Compressor) -> None:
        self._compressor = compressor
        self._names = CodeNames(compressor.units, compressor.statuses)
        self._status_codes = {name.translate(_ASCII_LOWER): code
                              for name, code in compressor.statuses}
        self._statuses: Dict[str, str] = {}
        self._units: Dict[str, str] = {}

    def status(self, word: str) -> str:
        out = self._statuses.get(word)
        if out is None:
            if type(word) is not str:
                return word  # refused with its own message when the fact is sent
            written = self._status_codes.get(word.translate(_ASCII_LOWER), word)
            out = word if self._names.status(written) == word else escaped(word)
            if len(self._statuses) < self._CACHE:
                self._statuses[word] = out
        return out

    def unit(self, unit: str) -> str:
        out = self._units.get(unit)
        if out is None:
            if type(unit) is not str:
                return unit
            try:  # the library's text for the unit: "x..TOKEN|s>.UNIT:0|"
                line = self._compressor.compress(Fact("x", "", 0, (Reading("s", "", 0.0, unit),)))
            except VextilError:
                return unit  # refused with its own message when the fact is sent
            piece = line[line.index("|s>") + 3:-1]
            written = piece[piece.index(".") + 1:piece.rindex(":")]
            out = unit if self._names.unit(written) == unit else escaped(unit)
            if len(self._units) < self._CACHE:
                self._units[unit] = out
        return out

    def fact(self, fact: Union[Fact, bytes]) -> Union[Fact, bytes]:
        """fact with its statuses and units as sent; binary records pass as they are."""
        if not isinstance(fact, Fact):
            return fact
        readings = fact._readings()
        status = self.status(fact.status)
        changed = status != fact.status
        out = []
        for r in readings:
            s, u = self.status(r.status), self.unit(r.unit)
            if s != r.status or u != r.unit:
                r = Reading(r.sensor_id, s, r.value, u)
                changed = True
            out.append(r)
        if not changed:
            return fact
        return Fact(fact.device_id, status, fact.timestamp, tuple(out), fact.geohash, fact.url,
                    fact.msg)


class Sender(_Endpoint):
    """The sending side of a link: facts compressed by ``compressor`` and encoded against
    this sender's templates, kept in its own context (and under ``registry_root``, when given,
    so that a restarted sender goes on with DIFF and HEART frames).

    Statuses and units that a :class:`Receiver` with the same tables would not read back as
    themselves (a raw ``"%"`` beside ``percent -> "%"``, ``"ONLINE"``, ``"unknown"``) are sent
    escaped (see :mod:`vextil.names`), so every one comes back as it was sent.

    :param ctx_id: the context to use instead of a new one, for a sender that must continue in
        a context it used before (templates in memory only live as long as the process).
    :raises HandleClosedError: for a closed compressor.
    :raises VextilError: when :data:`MAX_LIVE_ENDPOINTS` senders and receivers with contexts of
        their own are open.
    """

    _kind = "sender"

    def __init__(self, compressor: Compressor, *, registry_root: Optional[PathLike] = None,
                 ctx_id: Optional[int] = None) -> None:
        if not isinstance(compressor, Compressor):
            raise TypeError(f"compressor must be a Compressor, not {type(compressor).__name__}")
        compressor.handle  # raises HandleClosedError for a closed one
        self._root = _root_bytes(registry_root)
        super().__init__(ctx_id)
        self.compressor = compressor
        self.registry_root = registry_root
        self._texts = _SendableTexts(compressor)

    def _items(self, items: Iterable[Union[BatchItem, Tuple]]) -> List[Tuple]:
        self._check_open()
        out = []
        for i, item in enumerate(items):
            aid, fact, force = BatchItem(*item)
            if isinstance(fact, Fact) and len(fact.readings) > MAX_SENSORS:
                raise InvalidInputError(
                    f"item {i} (aid {aid}): {len(fact.readings)} readings, more than the "
                    f"{MAX_SENSORS} a DIFF frame can name")
            out.append((aid, self._texts.fact(fact), force))
        return out

    def send_batch(self, items: Iterable[Union[BatchItem, Tuple]]
                   ) -> List[Union[bytes, "SendError"]]:
        """The throughput call: many items ``(aid, fact[, force_full])`` in one library call
        (batches of about a thousand pay the call's cost once). Returns one entry per item: its
        frame, or for an item that gave none a :class:`SendError` (returned, not raised, so the
        frames of the others are not lost) naming the item, its agent and why.

        :raises InvalidInputError: for a fact the wire cannot carry or one of more than 64
            readings; nothing of the batch is sent then.
        """
        self._check_open()
        speedups = _accel.speedups
        if speedups is not None:
            # The compiled helper reads the facts and sends their statuses and units as the
            # caches below hold them; it gives way to the path after it for anything else (a
            # word not cached yet, a reading as a tuple, too many readings).
            if type(items) is not list:
                items = list(items)
            comp, texts = self.compressor, self._texts
            got = speedups.batch(comp.handle, self.ctx_id, self._root, items,
                                 comp._wire + (texts._statuses, texts._units, MAX_SENSORS))
            if got is not None:
                frames = comp._batch_result(got)
                return [frame if frame is not None else self._why_item(i, items[i])
                        for i, frame in enumerate(frames)]
        items = self._items(items)
        frames = self.compressor._run_batch(items, self.ctx_id, self._root)
        return [frame if frame is not None else self._why(i, *items[i])
                for i, frame in enumerate(frames)]

    def _why_item(self, index: int, item: Union[BatchItem, Tuple]) -> "SendError":
        aid, fact, force = BatchItem(*item)
        return self._why(index, aid, self._texts.fact(fact), force)

    def send(self, aid: int, fact: Union[Fact, bytes], *, force_full: bool = False) -> bytes:
        """The frame of one fact of agent ``aid``.

        :raises InvalidInputError: for a fact the wire cannot carry, or a malformed record.
        :raises SendError: when the line cannot be encoded or framed (its message says why).
        """
        (frame,) = self.send_batch([(aid, fact, force_full)])
        if isinstance(frame, SendError):
            if frame.args[0].endswith("the fact record is malformed"):
                raise InvalidInputError(frame.args[0])
            raise frame
        return frame

    def _why(self, index: int, aid: int, fact: Union[Fact, bytes], force: bool) -> "SendError":
        """The error of an item that gave no frame."""
        where = f"item {index} (aid {aid})"
        try:
            line = self.compressor.compress(fact)
        except InvalidInputError:
            return SendError(f"{where}: the fact record is malformed", index=index, aid=aid)
        long_value = any(len(v) > 255 for v in decompose(line).values)
        if long_value and not force:
            return SendError(f"{where}: a DIFF would carry a changed value longer than 255 bytes; "
                             f"send it again with force_full=True", index=index, aid=aid)
        return SendError(
            f"{where}: the agent has used all its template ids (24 to 255), so no frame can "
            f"carry this new shape; start the agent over with Sender.reset_agent({aid})",
            index=index, aid=aid)

    def reset_agent(self, aid: int) -> None:
        """Starts agent ``aid`` over, as ``vextil registry reset`` does: its registry file under
        ``registry_root`` is removed and the sender goes on in a new context, so the agent's
        next facts go as FULL frames from template id 24. The other agents go on from their
        registry files; without a registry root their next facts go as FULL frames too.
        Receivers follow on their own (a FULL frame replaces what they held under its id)."""
        self._check_open()
        check_uint(aid, 32, "aid")
        if self._root:
            digits = f"{aid:010d}"
            path = os.path.join(os.fsdecode(self._root), digits[:2], digits[2:4], f"{aid}.json")
            try:
                os.unlink(path)
            except FileNotFoundError:
                pass
        if self._owned:
            _contexts.give_back(self.ctx_id)
        self.ctx_id = _contexts.take(self)
        self._owned = True

    def send_line(self, line: Union[str, bytes], *, aid: Optional[int] = None,
                  force_full: bool = False) -> bytes:
        """The frame of one compact text line; see :func:`run_line`."""
        self._check_open()
        return run_line(line, ctx_id=self.ctx_id, aid=aid, registry_root=self.registry_root,
                        force_full=force_full)

    def __repr__(self) -> str:
        return f"<Sender ctx_id={self.ctx_id}{' closed' if self._closed else ''}>"


class Receiver(_Endpoint):
    """The receiving side of a link: frames decoded against this receiver's templates, kept in
    its own context (and under ``registry_root``, when given). Frames of one sender must
    arrive in the order they were sent; give each sender its own receiver, since template ids
    are numbered per agent and two senders may use the same agent ids.

    :param units, statuses: the sending compressor's code tables, to map codes back to names
        in :meth:`receive_fact` (see :class:`CodeNames`); :meth:`for_compressor` takes them
        from a :class:`Compressor`.
    :param precision: the sending compressor's precision; values are read back at it.
    :param ctx_id: the context to use instead of a new one.
    :raises VextilError: when :data:`MAX_LIVE_ENDPOINTS` senders and receivers with contexts of
        their own are open.
    """

    _kind = "receiver"

    def __init__(self, *, units: CodeTable = (), statuses: CodeTable = (), precision: int = 4,
                 registry_root: Optional[PathLike] = None, ctx_id: Optional[int] = None) -> None:
        check_uint(precision, 32, "precision")
        if precision > 18:
            raise InvalidInputError(f"precision must lie in 0 .. 18, got {precision}")
        self.names = CodeNames(units, statuses)
        self.precision = precision
        self.registry_root = registry_root
        super().__init__(ctx_id)
        self._root_json = _root_json(registry_root)
        self._hints: Dict[int, int] = {}

    @classmethod
    def for_compressor(cls, compressor: Compressor, **kwargs: Any) -> "Receiver":
        """A receiver with the code tables and precision of the sending side's compressor."""
        return cls(units=compressor.units, statuses=compressor.statuses,
                   precision=compressor.precision, **kwargs)

    def receive(self, frame: bytes) -> Dict[str, Any]:
        """The readings of one frame as a dict, as :func:`decompress` returns them (codes as
        sent). The fastest way to receive.

        :raises FrameError, ChecksumError, DecodeError: as :func:`decompress`.
        """
        self._check_open()
        if type(frame) is not bytes:
            frame = as_bytes(frame, "frame")
        return receive_frame(frame, self.ctx_id, self._root_json, self._hints, 0)

    def receive_many(self, frames: Iterable[bytes]) -> List[Union[Dict[str, Any], VextilError]]:
        """The throughput call: the frames received in order, one entry per frame, its
        readings as a dict or, for a frame that failed, the :class:`VextilError` that
        :meth:`receive` would have raised (it is returned, not raised, so that one bad frame
        does not cost the others).

        :raises TypeError: when a frame is not bytes-like (before any frame is received).
        """
        self._check_open()
        if type(frames) is not list:
            frames = list(frames)
        if not all(type(f) is bytes for f in frames):
            frames = [as_bytes(f, "frame") for f in frames]
        return receive_frames(frames, self.ctx_id, self._root_json, self._hints, 0)

    def receive_fact(self, frame: bytes) -> Fact:
        """The readings of one frame as a :class:`Fact` with names; see :meth:`fact_of`."""
        return self.fact_of(self.receive(frame))

    def fact_of(self, readings: Dict[str, Any]) -> Fact:
        """A received dict as a :class:`Fact`: statuses and units mapped back to their names,
        the timestamp in milliseconds, values read at the sender's precision, readings as a
        tuple of :class:`Reading`. A part the frame did not carry is "" (0 for the timestamp)
        or, for geohash, url and msg, None. (The msg of a line is part of its template: the
        readings of its HEART and DIFF frames carry it too.)"""
        names = self.names
        precision = None if self.precision == 4 else self.precision
        out = []
        n = 1
        while True:
            keys = _SENSOR_KEYS[n] if n < len(_SENSOR_KEYS) else _sensor_keys(n)
            if keys[0] not in readings:
                break
            value = readings.get(keys[3], 0.0)
            if precision is not None:
                value = _sent_value(value, precision)
            out.append(Reading(readings[keys[0]], names.status(readings.get(keys[1], "")),
                               value, names.unit(readings.get(keys[2], ""))))
            n += 1
        return Fact(readings.get("id", ""), names.status(readings.get("s", "")),
                    readings.get("t_raw", 0), tuple(out), readings.get("geohash"),
                    readings.get("url"), readings.get("msg"))

    def __repr__(self) -> str:
        return f"<Receiver ctx_id={self.ctx_id}{' closed' if self._closed else ''}>"
