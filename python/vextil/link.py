"""The two ends of a datagram link, for hosts that move frames over their own carriers (UDP,
MQTT, radio modems, files): the carriage that ``vextil send --udp`` and ``vextil receive --udp``
speak, so that a Python gateway talks to the vextil collector and the reverse.

A datagram is the frame, then its sequence number per agent and template (2 bytes), then, with
a key, a 16-byte HMAC-SHA-256 tag (docs/wire-format.md, section 9). A :class:`LinkReceiver`
applies a frame only when its readings are certain to be right: it ignores a repeated frame,
refuses a late one, and withholds the frames of a template whose earlier frames went missing
(:class:`FrameWithheld`), asking the sender for the template's FULL frame with a refresh
request. A :class:`LinkSender` answers those requests.

The checks are the vextil tool's own, from the compiled helper ``vextil._speedups``; the link
needs it (``vextil.SPEEDUPS`` is true where it is installed).

Gateway::

    link = vextil.LinkSender(vextil.Sender(comp), key=key)
    for datagram in link.send_batch(items):
        sock.send(datagram)
    # whenever the collector's datagrams arrive:
    link.take_refresh(sock.recv(64))

Collector::

    link = vextil.LinkReceiver(vextil.Receiver.for_compressor(comp), key=key)
    try:
        readings = link.receive(datagram)        # None for a repeated frame
    except vextil.FrameWithheld as e:
        print("missing:", e.reason)
    for request in link.refresh_requests():
        sock.sendto(request, sender_address)
"""
from __future__ import annotations

import hmac
from typing import Any, Dict, Iterable, List, Optional, Tuple, Union

from . import _accel
from ._native import as_bytes
from .compress import BatchItem
from .endpoints import Receiver, SendError, Sender
from .errors import DecodeError, FrameError, InvalidInputError, VextilError

__all__ = ["LinkSender", "LinkReceiver", "FrameWithheld", "TAG_SIZE"]

#: Bytes of the tag that follows each datagram on a link with a key.
TAG_SIZE = 16

_APPLY, _REPEAT, _LATE, _OUT_OF_STEP, _NOT_DATA, _TOO_SHORT = range(6)


class FrameWithheld(DecodeError):
    """A frame the link did not apply, so that no reading comes out wrong.

    :ivar error: ``"template_out_of_step"`` (earlier frames of its template are missing: it
        and the template's frames after it are withheld until the template's next FULL frame,
        which a refresh request asks for) or ``"late_frame"`` (older than the last frame
        applied).
    :ivar reason: in words.
    :ivar aid, tid: the frame's agent and template.
    """

    def __init__(self, error: str, reason: str, aid: int, tid: int) -> None:
        super().__init__(f"{error}: agent {aid}, template {tid}: {reason}")
        self.error = error
        self.reason = reason
        self.aid = aid
        self.tid = tid


def _helper():
    if _accel.speedups is None or not hasattr(_accel.speedups, "link_new"):
        raise VextilError("the datagram link needs the binding's compiled helper "
                          "(vextil._speedups), which is not installed")
    return _accel.speedups


def _key_bytes(key: Optional[Union[bytes, bytearray, memoryview]]) -> Optional[bytes]:
    if key is None:
        return None
    key = bytes(key)
    if not 16 <= len(key) <= 4096:
        raise InvalidInputError("a link key has 16 to 4096 bytes")
    return key


class _Tag:
    def __init__(self, key: Optional[bytes]) -> None:
        self.key = key

    def seal(self, data: bytes) -> bytes:
        if self.key is None:
            return data
        return data + hmac.digest(self.key, data, "sha256")[:TAG_SIZE]

    def open(self, data: bytes) -> Optional[bytes]:
        if self.key is None:
            return data
        if len(data) <= TAG_SIZE:
            return None
        body, tag = data[:-TAG_SIZE], data[-TAG_SIZE:]
        good = hmac.compare_digest(hmac.digest(self.key, body, "sha256")[:TAG_SIZE], tag)
        return body if good else None


def _header_of(frame: bytes) -> Tuple[int, int]:
    """The source aid and tid of a frame (known to hold a whole header)."""
    r = frame[1]
    aid = int.from_bytes(frame[2 + 4 * (r - 1):2 + 4 * r], "big") if r else 0
    return aid, frame[2 + 4 * r]


class LinkSender:
    """The sending end of a link: frames of ``sender`` as datagrams.

    :param key: the link's key (16 to 4096 bytes, the bytes of the tool's key file), or None.
    """

    def __init__(self, sender: Sender, *, key: Optional[bytes] = None) -> None:
        if not isinstance(sender, Sender):
            raise TypeError(f"sender must be a Sender, not {type(sender).__name__}")
        self._h = _helper()
        self.sender = sender
        self._state = self._h.link_new()
        self._tag = _Tag(_key_bytes(key))
        self._last_nonce = 0
        #: Refresh requests taken, and refused (bad tag, replayed, not a request).
        self.refresh_taken = 0
        self.refresh_refused = 0

    def wrap(self, frame: bytes) -> bytes:
        """The datagram of one frame (its sequence number and tag added). Every frame of the
        link goes through here in the order sent, lost ones too."""
        return self._tag.seal(self._h.link_wrap(self._state, as_bytes(frame, "frame")))

    def send_batch(self, items: Iterable[Union[BatchItem, Tuple]]
                   ) -> List[Union[bytes, SendError]]:
        """:meth:`Sender.send_batch`, with an agent asked for by a refresh request sent as a
        FULL frame; one datagram per item, or the :class:`SendError` of an item that gave no
        frame."""
        items = [tuple(i) for i in items]
        forced = self._h.link_forced(self._state, [i[0] for i in items])
        if any(forced):
            items = [(i[0], i[1], True) if f else i for i, f in zip(items, forced)]
        return [self.wrap(f) if isinstance(f, bytes) else f for f in self.sender.send_batch(items)]

    def take_refresh(self, datagram: bytes) -> bool:
        """Takes a datagram the collector sent back. True for a refresh request accepted: the
        next reading of its agent goes as a FULL frame until one of its template has gone.
        With a key, a request whose tag does not verify, or that is not newer than the last
        one accepted, is refused."""
        body = self._tag.open(as_bytes(datagram, "datagram"))
        request = None if body is None else self._h.link_read_refresh(body)
        if request is None or (self._tag.key is not None and request[2] <= self._last_nonce):
            self.refresh_refused += 1
            return False
        aid, tid, nonce = request
        self._last_nonce = max(self._last_nonce, nonce)
        self._h.link_ask(self._state, aid, tid)
        self.refresh_taken += 1
        return True


class LinkReceiver:
    """The receiving end of a link from one sender: datagrams to readings through
    ``receiver``, never a wrong one.

    :param key: the link's key, or None.
    """

    def __init__(self, receiver: Receiver, *, key: Optional[bytes] = None) -> None:
        if not isinstance(receiver, Receiver):
            raise TypeError(f"receiver must be a Receiver, not {type(receiver).__name__}")
        self._h = _helper()
        self.receiver = receiver
        self._state = self._h.link_new()
        self._tag = _Tag(_key_bytes(key))
        self._requests: List[bytes] = []
        #: Frames withheld (out of step, late) and repeats ignored.
        self.withheld = 0
        self.late = 0
        self.repeated = 0

    def receive(self, datagram: bytes) -> Optional[Dict[str, Any]]:
        """The readings of one datagram as :meth:`Receiver.receive` gives them, or None for a
        frame received before (a repeat changes nothing).

        :raises FrameWithheld: for a frame not applied (see the class).
        :raises FrameError: for a datagram whose tag does not verify or that is too short.
        :raises FrameError, ChecksumError, DecodeError: as :meth:`Receiver.receive`.
        """
        data = as_bytes(datagram, "datagram")
        carried = self._tag.open(data)
        if carried is None:
            raise FrameError("the datagram's tag does not verify: another key, no key, or altered")
        verdict, frame, why = self._h.link_admit(self._state, carried)
        if verdict == _TOO_SHORT:
            raise FrameError("the datagram is too short to hold a frame and its sequence number")
        if verdict == _REPEAT:
            self.repeated += 1
            return None
        if verdict in (_LATE, _OUT_OF_STEP):
            aid, tid = _header_of(frame)
            if verdict == _LATE:
                self.late += 1
                raise FrameWithheld("late_frame", why, aid, tid)
            self.withheld += 1
            self._ask(carried)
            raise FrameWithheld("template_out_of_step", why, aid, tid)
        if verdict == _NOT_DATA:
            return self.receiver.receive(frame)
        try:
            readings = self.receiver.receive(frame)
        except VextilError:
            self._h.link_settle(self._state, carried, False)
            self._ask(carried)
            raise
        self._h.link_settle(self._state, carried, True)
        return readings

    def refresh_requests(self) -> List[bytes]:
        """The refresh requests to send back to the sender (tagged with a key), oldest first;
        taken by the call. At most one per template in 50 ms."""
        out, self._requests = self._requests, []
        return out

    def _ask(self, carried: bytes) -> None:
        request = self._h.link_refresh(self._state, carried)
        if request is not None:
            self._requests.append(self._tag.seal(request))
