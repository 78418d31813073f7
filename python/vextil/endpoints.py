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
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from ._native import as_bytes, check_uint
from .compress import BatchItem, Compressor, PathLike, _root_bytes
from .errors import EncodeError, InvalidInputError
from .errors import VextilError
from .fusion import _root_json, receive_frame, receive_frames, run_line
from .names import CodeNames, CodeTable
from .records import Fact, Reading

__all__ = ["Sender", "Receiver"]

_owned_contexts = itertools.count(1 << 63)


def _sensor_keys(n: int) -> Tuple[str, str, str, str]:
    """The keys of reading n in a received dict: id, status, unit, value."""
    return f"s{n}_id", f"s{n}_s", f"s{n}_u", f"s{n}_v"


_SENSOR_KEYS = [_sensor_keys(n) for n in range(65)]


def _context(ctx_id: Optional[int]) -> int:
    return next(_owned_contexts) if ctx_id is None else check_uint(ctx_id, 64, "ctx_id")


class Sender:
    """The sending side of a link: facts compressed by ``compressor`` and encoded against
    this sender's templates, kept in its own context (and under ``registry_root``, when given,
    so that a restarted sender goes on with DIFF and HEART frames).

    :param ctx_id: the context to use instead of a new one, for a sender that must continue in
        a context it used before (templates in memory only live as long as the process).
    """

    def __init__(self, compressor: Compressor, *, registry_root: Optional[PathLike] = None,
                 ctx_id: Optional[int] = None) -> None:
        if not isinstance(compressor, Compressor):
            raise TypeError(f"compressor must be a Compressor, not {type(compressor).__name__}")
        self.compressor = compressor
        self.registry_root = registry_root
        self.ctx_id = _context(ctx_id)
        self._root = _root_bytes(registry_root)

    def send_batch(self, items: Iterable[Union[BatchItem, Tuple]]) -> List[Optional[bytes]]:
        """The throughput call: many items ``(aid, fact[, force_full])`` in one library call
        (batches of about a thousand pay the call's cost once). Returns one frame per item,
        ``None`` for an item that gave none; see :meth:`Compressor.run_batch`."""
        return self.compressor._run_batch(items, self.ctx_id, self._root)

    def send(self, aid: int, fact: Union[Fact, bytes], *, force_full: bool = False) -> bytes:
        """The frame of one fact of agent ``aid``.

        :raises InvalidInputError: for a fact the wire cannot carry, or a malformed record.
        :raises EncodeError: when the line cannot be encoded or framed.
        """
        frame, = self.compressor._run_batch([(aid, fact, force_full)], self.ctx_id, self._root)
        if frame is not None:
            return frame
        if not isinstance(fact, Fact) and self.compressor._line_bound(fact) is None:
            raise InvalidInputError("the fact record is malformed")
        raise EncodeError("the fact cannot be sent: a DIFF would name slot 128 or above or a "
                          "value longer than 255 bytes (use force_full=True), or the template "
                          "id is above 255")

    def send_line(self, line: Union[str, bytes], *, aid: Optional[int] = None,
                  force_full: bool = False) -> bytes:
        """The frame of one compact text line; see :func:`run_line`."""
        return run_line(line, ctx_id=self.ctx_id, aid=aid, registry_root=self.registry_root,
                        force_full=force_full)

    def __repr__(self) -> str:
        return f"<Sender ctx_id={self.ctx_id}>"


class Receiver:
    """The receiving side of a link: frames decoded against this receiver's templates, kept in
    its own context (and under ``registry_root``, when given). Frames of one sender must
    arrive in the order they were sent; give each sender its own receiver, since template ids
    are numbered per agent and two senders may use the same agent ids.

    :param units, statuses: the sending compressor's code tables, to map codes back to names
        in :meth:`receive_fact` (see :class:`CodeNames`); :meth:`for_compressor` takes them
        from a :class:`Compressor`.
    :param precision: the sending compressor's precision; values are read back at it.
    :param ctx_id: the context to use instead of a new one.
    """

    def __init__(self, *, units: CodeTable = (), statuses: CodeTable = (), precision: int = 4,
                 registry_root: Optional[PathLike] = None, ctx_id: Optional[int] = None) -> None:
        check_uint(precision, 32, "precision")
        if precision > 18:
            raise InvalidInputError(f"precision must lie in 0 .. 18, got {precision}")
        self.names = CodeNames(units, statuses)
        self.precision = precision
        self.registry_root = registry_root
        self.ctx_id = _context(ctx_id)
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
        or, for geohash, url and msg, None. (The msg of a line travels in its FULL frame only:
        a HEART or DIFF frame's readings have none.)"""
        names = self.names
        scale = None if self.precision == 4 else 10 ** self.precision
        out = []
        n = 1
        while True:
            keys = _SENSOR_KEYS[n] if n < len(_SENSOR_KEYS) else _sensor_keys(n)
            if keys[0] not in readings:
                break
            value = readings.get(keys[3], 0.0)
            if scale is not None:
                value = round(value * 10000) / scale
            out.append(Reading(readings[keys[0]], names.status(readings.get(keys[1], "")),
                               value, names.unit(readings.get(keys[2], ""))))
            n += 1
        return Fact(readings.get("id", ""), names.status(readings.get("s", "")),
                    readings.get("t_raw", 0), tuple(out), readings.get("geohash"),
                    readings.get("url"), readings.get("msg"))

    def __repr__(self) -> str:
        return f"<Receiver ctx_id={self.ctx_id}>"
