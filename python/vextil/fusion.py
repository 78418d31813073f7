"""Template fusion: sending a line as a frame, receiving a frame as readings, and fusion states
held by the host.

Sizing of result buffers. Calls that change state (a registry, a fusion state) are never
repeated to learn the size of their result. Sending calls get a buffer that holds any result:
a frame is 16 bytes of framing around a body no longer than the line plus 16. Receiving calls
rebuild lines from stored templates, whose size the frame does not tell; they get a buffer
that holds any FULL result and the largest result seen so far. Should a HEART or DIFF result
still not fit, the HEART call (which changes nothing) is simply repeated, and the result of a
DIFF (which has been stored by then) is read back with a HEART for the same template, so the
DIFF is never applied twice.
"""
from __future__ import annotations

import base64
import json
from typing import Any, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

from . import _accel
from ._native import as_bytes, call_bounded, call_into, call_stateless, check_uint, lib
from .codecs import (CMD_DATA_DIFF, CMD_DATA_FULL, CMD_DATA_FULL_SECURE, CMD_DATA_HEART,
                     build_frame, crc16, parse_header, token_timestamp)
from .compress import PathLike, _Owned, _root_bytes, decompose
from .errors import (ChecksumError, DecodeError, EncodeError, FrameError, InvalidInputError,
                     VextilError)
from .records import Template, put_bytes, put_count, utf8

__all__ = ["run_line", "decompress", "FusionState", "FusionBody"]

# Longest error text of the sending call ({"error":"auto_decompose_failed"}).
_RUN_ERROR_MAX = 33
# A FULL frame's result object, per byte of its line: a reading can take as little as 3 bytes
# (">", ":" and "|") and gives four members of 38 bytes plus 4 times its number's digits (at
# most 9 within the largest result), that is below 26 bytes per line byte; a text byte escapes
# to at most 6. Plus the "__packet_meta__" object and the header members.
_JSON_PER_LINE_BYTE = 26
_JSON_FIXED = 512

_RECEIVE_ERRORS = {
    "Packet too short": (FrameError, "the frame is shorter than 5 bytes"),
    "Incomplete Binary Header": (FrameError, "the frame is shorter than its header"),
    "unknown_command": (FrameError, "the frame's command is not FULL, HEART or DIFF"),
    "fusion_receive_apply_failed": (
        DecodeError, "the receiver holds no template for the frame's agent and template id, "
                     "or the DIFF body is malformed"),
    "invalid_json": (InvalidInputError, "the request was not understood"),
    "invalid_packet_b64": (InvalidInputError, "the frame's Base64 was not understood"),
}


def _line_bytes(line: Union[str, bytes]) -> Tuple[bytes, str]:
    if isinstance(line, str):
        return utf8(line, "line"), line
    data = as_bytes(line, "line")
    try:
        return data, data.decode("utf-8")
    except UnicodeDecodeError:
        raise InvalidInputError("the line is not valid UTF-8") from None


def _error_from(obj: Dict[str, Any], call: str) -> VextilError:
    text = obj.get("error")
    if text == "CRC16 mismatch":
        return ChecksumError("the frame's CRC-16 trailer does not match", error_text=text,
                             meta=obj.get("__packet_meta__"))
    cls, reason = _RECEIVE_ERRORS.get(text, (VextilError, "the library refused it"))
    return cls(f"{call}: {reason} ({text})", error_text=text)


def run_line(line: Union[str, bytes], *, ctx_id: int, aid: Optional[int] = None,
             registry_root: Optional[PathLike] = None, force_full: bool = False) -> bytes:
    """Sends one compact text line: returns its frame, FULL for the first line of a shape,
    then DIFF (changed values only) or HEART (nothing changed).

    :param ctx_id: the sender's context; templates are kept per context (0 and 1 are the same).
        Required: a sender and a receiver must not share a context (see :class:`Sender`,
        which owns one).
    :param aid: the sending agent's id; ``None`` reads it from the line's ``"agent;"`` prefix
        (0 when there is none or it is not a number).
    :param registry_root: a directory in which the templates are also kept as files.
    :param force_full: send a FULL frame whatever changed.
    :raises InvalidInputError: when the line is not a compact text line.
    :raises EncodeError: when the line cannot be encoded or framed.
    """
    data, text = _line_bytes(line)
    if aid is not None:
        check_uint(aid, 32, "aid")
    check_uint(ctx_id, 64, "ctx_id")
    root = _root_bytes(registry_root).decode("utf-8")
    request = json.dumps({"raw_input": text, "src_aid": aid, "ctx_id": ctx_id,
                          "strategy": "full" if force_full else "",
                          "registry_root": root or None}, ensure_ascii=False).encode("utf-8")
    bound = max(_RUN_ERROR_MAX, 32 + len(data))
    out = call_bounded(lambda buf, cap: lib.qv_fusion_run_json_v1(request, len(request), buf, cap),
                       bound, "run_line")
    if out is None:
        raise EncodeError("the line cannot be sent: a DIFF would name slot 128 or above or a "
                          "value longer than 255 bytes (use force_full=True), the template id "
                          "is above 255, or the timestamp token is not 8 Base64url characters")
    if out.startswith(b"{"):  # frames start with a data command byte, never "{"
        obj = json.loads(out)
        if obj.get("error") == "auto_decompose_failed":
            raise InvalidInputError(f"not a compact text line: {text!r:.80}",
                                    error_text="auto_decompose_failed")
        raise _error_from(obj, "run_line")
    return out


# Largest result object seen per receiving context: the first buffer of the next call there.
_result_hints: Dict[int, int] = {}


def _decompress_call(request: bytes, capacity: int) -> Tuple[int, Optional[bytes]]:
    return call_into(
        lambda buf, cap: lib.qv_fusion_decompress_json_v1(request, len(request), buf, cap),
        capacity)


def _root_json(registry_root: Optional[PathLike]) -> bytes:
    """The registry root as the JSON text of a request member: null or a string."""
    root = _root_bytes(registry_root).decode("utf-8")
    return json.dumps(root, ensure_ascii=False).encode("utf-8") if root else b"null"


def _decompress_request(frame: bytes, ctx_id: int, root_json: bytes) -> bytes:
    """The receiving call's request (the compiled path writes the same bytes)."""
    return b'{"ctx_id":%d,"packet_b64":"%s","registry_root":%s}' % (
        ctx_id, base64.b64encode(frame), root_json)


def _heart_of(frame: bytes) -> bytes:
    """The HEART frame with the header (addresses, tid, timestamp) of a DIFF frame."""
    header = parse_header(frame)
    command = CMD_DATA_HEART + 1 if header.secure else CMD_DATA_HEART
    out = bytes([command]) + frame[1:header.tid_offset + 7] + b"\x00"
    return out + crc16(out).to_bytes(2, "big")


def decompress(frame: bytes, *, ctx_id: int,
               registry_root: Optional[PathLike] = None) -> Dict[str, Any]:
    """Receives one frame and returns its readings as a dict: ``"id"``, ``"s"`` (status),
    ``"t_raw"`` (timestamp), per reading N ``"sN_id"``, ``"sN_s"``, ``"sN_u"`` (unit) and
    ``"sN_v"`` (value, the sent integer divided by 10000), the optional ``"geohash"``,
    ``"url"`` and ``"msg"``, and the frame's header facts under ``"__packet_meta__"``.

    A FULL frame teaches the receiver's context ``ctx_id`` the line's template; HEART and DIFF
    frames are rebuilt from it. ``ctx_id`` is required: a receiver must not share its context
    with a sender (see :class:`Receiver`, which owns one). With ``registry_root`` the templates
    are also kept as files.

    :raises FrameError: for a frame that is too short, has an incomplete header or a command
        that is not a data command.
    :raises ChecksumError: when the CRC-16 trailer does not match (nothing is decoded).
    :raises DecodeError: for a HEART or DIFF frame whose template the receiver does not hold,
        or a malformed DIFF body.
    """
    frame = as_bytes(frame, "frame")
    check_uint(ctx_id, 64, "ctx_id")
    return receive_frame(frame, ctx_id, _root_json(registry_root), _result_hints, ctx_id or 1)


def receive_frame(frame: bytes, ctx_id: int, root_json: bytes, hints: Dict[int, int],
                  key: int) -> Dict[str, Any]:
    """decompress() with checked arguments; ``hints[key]`` holds the largest answer seen for
    this context, the first buffer size of the next call."""
    first = max(_JSON_PER_LINE_BYTE * len(frame) + _JSON_FIXED, hints.get(key, 0))
    speedups = _accel.speedups
    if speedups is not None:
        n, out = speedups.decompress(ctx_id, frame, root_json, first)
    else:
        n, out = _decompress_call(_decompress_request(frame, ctx_id, root_json), first)
    return finish_frame(frame, ctx_id, root_json, n, out, hints, key)


def finish_frame(frame: bytes, ctx_id: int, root_json: bytes, n: int,
                 out: Union[bytes, Dict[str, Any], None], hints: Dict[int, int],
                 key: int) -> Dict[str, Any]:
    """The readings of a frame whose receiving call returned n and out (the answer's bytes,
    or its dict from the compiled path), or the error it raises."""
    if n < 0:
        out = _read_back(frame, ctx_id, root_json, -n)
    if out is None:
        raise VextilError("decompress: the library refused the request")
    size = n if n > 0 else len(out)
    obj = out if type(out) is dict else json.loads(out)
    if "error" in obj:
        raise _error_from(obj, "decompress")
    if size > hints.get(key, 0):
        if len(hints) >= 4096:
            hints.clear()
        hints[key] = size
    return obj


def receive_frames(frames: List[bytes], ctx_id: int, root_json: bytes, hints: Dict[int, int],
                   key: int) -> List[Union[Dict[str, Any], VextilError]]:
    """Receives frames in order: per frame its readings, or the VextilError it gave."""
    results: List[Union[Dict[str, Any], VextilError]] = []
    speedups = _accel.speedups
    if speedups is None:
        for frame in frames:
            try:
                results.append(receive_frame(frame, ctx_id, root_json, hints, key))
            except VextilError as exc:
                results.append(exc)
        return results
    i = 0
    while i < len(frames):
        first, base = i, len(results)
        i, hint, pending = speedups.decompress_many(ctx_id, frames, i, root_json,
                                                    hints.get(key, 0), results)
        if hint > hints.get(key, 0):
            hints[key] = hint
        # Frames received whose answers are not plain readings, finished in order.
        for at in pending:
            n, out = results[at]
            try:
                results[at] = finish_frame(frames[first + at - base], ctx_id, root_json, n, out,
                                           hints, key)
            except VextilError as exc:
                results[at] = exc
    return results


def _read_back(frame: bytes, ctx_id: int, root_json: bytes, needed: int) -> Optional[bytes]:
    """The result of a decompress call that did not fit, without applying the frame again."""
    header = parse_header(frame)
    request = _decompress_request(frame, ctx_id, root_json)
    if header.base_command == CMD_DATA_HEART:
        heart = request  # a HEART changes nothing: ask again
    elif header.base_command == CMD_DATA_DIFF:
        heart = _decompress_request(_heart_of(frame), ctx_id, root_json)  # the DIFF is stored
    else:
        raise VextilError(f"decompress: a result of {needed} bytes exceeded the computed bound "
                          f"(a fault of the binding)")
    while True:
        n, out = _decompress_call(heart, needed)
        if n >= 0:
            break
        needed = -n
    if out is None or heart is request:
        return out
    obj = json.loads(out)
    if "error" in obj:
        raise DecodeError("decompress: the DIFF was applied but its result could not be read "
                          f"back ({obj['error']})", error_text=obj["error"])
    meta = obj["__packet_meta__"]
    meta["cmd"], meta["base_cmd"] = header.command, header.base_command
    return json.dumps(obj, separators=(",", ":"), ensure_ascii=False).encode("utf-8")


class FusionBody(NamedTuple):
    """The result of :meth:`FusionState.apply`: what to send for one line."""

    command: int   #: 63 FULL, 127 HEART or 170 DIFF
    tid: int       #: the template id
    flags: int     #: 1 new template, 2 values stored, 4 FULL
    payload: bytes  #: for DIFF the change mask and the changed values, else empty

    @property
    def new_template(self) -> bool:
        return bool(self.flags & 1)

    @property
    def values_updated(self) -> bool:
        return bool(self.flags & 2)

    @property
    def is_full(self) -> bool:
        return bool(self.flags & 4)

    def to_bytes(self) -> bytes:
        """The body as the library writes it: command, tid, flags, payload length, payload."""
        return (bytes([self.command]) + self.tid.to_bytes(4, "big") + bytes([self.flags])
                + len(self.payload).to_bytes(4, "big") + self.payload)

    def frame(self, aid: int, line: Union[str, bytes]) -> bytes:
        """The frame that carries this body for agent ``aid``, given the line it was made from
        (the line that :func:`decompose` split for :meth:`FusionState.apply`): a FULL frame
        carries the line itself, a DIFF frame the payload, a HEART frame nothing, each with the
        line's timestamp. :func:`decompress` and :class:`Receiver` read these frames like those
        of the sending calls.

        :raises InvalidInputError: when the line is not a compact text line.
        :raises EncodeError: when the template id does not fit the frame's one byte, or the
            line's timestamp token is not 8 Base64url characters.
        """
        data = utf8(line, "line") if isinstance(line, str) else as_bytes(line, "line")
        check_uint(aid, 32, "aid")
        token = decompose(data).token
        if not 0 <= self.tid <= 255:
            raise EncodeError(f"the template id {self.tid} does not fit a frame's one byte")
        try:
            timestamp = token_timestamp(token.decode("ascii"))
        except (UnicodeDecodeError, InvalidInputError):
            raise EncodeError(f"the line's timestamp token {token!r} is not 8 Base64url "
                              f"characters") from None
        full = self.command in (CMD_DATA_FULL, CMD_DATA_FULL_SECURE)
        return build_frame(self.command, aid, self.tid, timestamp, data if full else self.payload)

    @classmethod
    def from_bytes(cls, data: bytes) -> "FusionBody":
        data = as_bytes(data, "body")
        if len(data) < 10 or int.from_bytes(data[6:10], "big") != len(data) - 10:
            raise InvalidInputError("not a fusion body")
        return cls(data[0], int.from_bytes(data[1:5], "big"), data[5], data[10:])


TemplateLike = Union[Template, Tuple[int, bytes, Sequence[bytes]]]


def _text_bytes(text: Union[bytes, str], what: str) -> bytes:
    return utf8(text, what) if isinstance(text, str) else as_bytes(text, what)


def _value_list(values: Iterable[Union[bytes, str]]) -> List[bytes]:
    return [_text_bytes(v, "value") for v in values]


class FusionState(_Owned):
    """A template-fusion state held by the host (one per link, for example), with no JSON, no
    files and no framing: :meth:`apply` encodes decomposed lines for sending, :meth:`receive`
    rebuilds lines from received HEART and DIFF bodies; both share the state's templates.

    Use it as a context manager or call close(); the handle is also released when the object
    is garbage collected.
    """

    _kind = "fusion state"

    def __init__(self) -> None:
        super().__init__(lib.qv_fusion_state_create_v1(), lib.qv_fusion_state_free_v1)
        # At least the signature and values of every template in the state, in bytes.
        self._template_max = 0

    def seed(self, aid: int, templates: Iterable[TemplateLike]) -> None:
        """Replaces agent ``aid``'s templates with the given ones (:class:`Template` or
        ``(tid, signature, values)``). The agent's next new template gets the largest tid + 1
        (1 when none is given); other agents are untouched.

        :raises InvalidInputError: when a record is refused (the state is then unchanged).
        """
        handle = self.handle
        records = [t if isinstance(t, Template) else Template(t[0], _text_bytes(t[1], "signature"), _value_list(t[2]))
                   for t in templates]
        blob = (check_uint(aid, 32, "aid").to_bytes(4, "big") + put_count(len(records))
                + b"".join(r.to_bytes() for r in records))
        self._template_max = max([self._template_max] + [r.size() for r in records])
        if lib.qv_fusion_state_seed_v1(handle, blob, len(blob)) != 1:
            raise self._failed("the seed templates were refused")

    def apply(self, aid: int, signature: Union[bytes, str], values: Iterable[Union[bytes, str]],
              *, force_full: bool = False) -> FusionBody:
        """Encodes one decomposed line (see :func:`decompose`) of agent ``aid``: FULL for a new
        template or changed slot count, else DIFF or HEART.

        :raises EncodeError: when a DIFF would name slot 128 or above or a changed value longer
            than 255 bytes (send the line with ``force_full=True``).
        """
        handle = self.handle
        check_uint(aid, 32, "aid")
        sig = _text_bytes(signature, "signature")
        vals = _value_list(values)
        request = (aid.to_bytes(4, "big") + bytes([1 if force_full else 0]) + put_bytes(sig)
                   + put_count(len(vals)) + b"".join(put_bytes(v) for v in vals))
        size = len(sig) + sum(len(v) for v in vals)
        # After the call the template holds exactly these values, or (when a DIFF fails half
        # way) a mix of old and new ones.
        self._template_max = max(self._template_max, size)
        bound = 10 + 16 + len(vals) + sum(len(v) for v in vals)
        out = call_bounded(
            lambda buf, cap: lib.qv_fusion_state_apply_v1(handle, request, len(request), buf, cap),
            bound, "apply")
        if out is None:
            self._template_max += size
            raise self._failed(
                "the line cannot be sent as a DIFF: a changed slot is 128 or above or a changed "
                "value is longer than 255 bytes (use force_full=True)", EncodeError)
        return FusionBody.from_bytes(out)

    def receive(self, aid: int, command: int, tid: int, token: Union[bytes, str],
                body: bytes = b"") -> bytes:
        """Rebuilds the line of a received HEART (127) or DIFF (170) body of agent ``aid``
        against the state's template ``tid``; a DIFF first stores its changed values.
        ``token`` is the frame's timestamp token (see :func:`timestamp_token`).

        :raises DecodeError: for another command, a template the state does not hold, or a
            malformed DIFF body.
        """
        handle = self.handle
        check_uint(aid, 32, "aid")
        check_uint(command, 8, "command")
        check_uint(tid, 32, "tid")
        token = _text_bytes(token, "token")
        body = as_bytes(body, "body")

        def request(cmd: int, payload: bytes) -> bytes:
            return (aid.to_bytes(4, "big") + bytes([cmd]) + tid.to_bytes(4, "big")
                    + put_bytes(token) + put_bytes(payload))

        def call(req: bytes, capacity: int) -> Tuple[int, Optional[bytes]]:
            return call_into(lambda buf, cap: lib.qv_fusion_state_receive_apply_v1(
                handle, req, len(req), buf, cap), capacity)

        req = request(command, body)
        n, out = call(req, self._template_max + len(token) + len(body) + 16)
        if n < 0:
            # Not reached while this object sees every change of the state; the HEART read
            # changes nothing, and the DIFF has been stored already.
            heart = request(CMD_DATA_HEART, b"")
            out = call_stateless(lambda buf, cap: lib.qv_fusion_state_receive_apply_v1(
                handle, heart, len(heart), buf, cap), -n)
        if out is None:
            if command == CMD_DATA_DIFF:
                self._template_max += len(body)  # a DIFF read before the failure stays stored
            raise self._failed(
                "the body cannot be decoded: the command is not HEART (127) or DIFF (170), the "
                "state holds no template for this agent and tid, or the DIFF body is malformed",
                DecodeError)
        if command == CMD_DATA_DIFF:
            # A template that takes DIFF bodies has at most 128 slots; each took one 0x01 byte
            # and "{TS}" took the token's place.
            self._template_max = max(self._template_max, len(out) - len(token) + 4 + 128)
        return out
