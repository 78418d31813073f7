"""A peer of the wire format written from docs/wire-format.md alone, checked against the
library's test vectors (docs/wire-vectors.json).

The receiver answers every frame of every sequence; the sender encodes the lines of the
exchange into the same frames; the receiver's registry files match the library's. Standard
library only, no library call: a rule the document leaves out or gets wrong fails here.
"""
import json
import unittest
from decimal import Decimal
from pathlib import Path

VECTORS = Path(__file__).resolve().parents[2] / "docs" / "wire-vectors.json"

BASE62 = b"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
URL64 = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
STD64 = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
FULL, HEART, DIFF = 63, 127, 170


# ---- codecs (sections 2 and 3) ---------------------------------------------------------

def crc(data: bytes, width: int, poly: int, init: int) -> int:
    """Bit-serial CRC, most significant bit first, no reflection, no final XOR."""
    top, mask, value = 1 << (width - 1), (1 << width) - 1, init
    for byte in data:
        value ^= byte << (width - 8)
        for _ in range(8):
            value = ((value << 1) ^ poly if value & top else value << 1) & mask
    return value


def crc16(data: bytes) -> int:
    return crc(data, 16, 0x1021, 0xFFFF)


def base64url_strict(text: bytes):
    """Unpadded URL-safe Base64 read strictly; None when it is not."""
    if len(text) % 4 == 1:
        return None
    bits = count = 0
    out = bytearray()
    for c in text:
        digit = URL64.find(bytes([c]))
        if digit < 0:
            return None
        bits, count = (bits << 6) | digit, count + 6
        if count >= 8:
            count -= 8
            out.append(bits >> count)
            bits &= (1 << count) - 1
    return None if bits else bytes(out)


def base64url(data: bytes) -> bytes:
    bits, count, out = 0, 0, bytearray()
    for byte in data:
        bits, count = (bits << 8) | byte, count + 8
        while count >= 6:
            count -= 6
            out.append(URL64[(bits >> count) & 63])
    if count:
        out.append(URL64[(bits << (6 - count)) & 63])
    return bytes(out)


def base64_padded(data: bytes) -> bytes:
    text = base64url(data).translate(bytes.maketrans(b"-_", b"+/"))
    return text + b"=" * (-len(text) % 4)


def utf8(data: bytes):
    try:
        data.decode("utf-8")
        return data
    except UnicodeDecodeError:
        return None


def text_of(b64: bytes):
    """A url or msg piece: strict Base64url that decodes to UTF-8, else None."""
    data = base64url_strict(b64)
    return None if data is None else utf8(data)


# ---- the line (sections 3 and 4) ---------------------------------------------------------

def drop_prefix(line: bytes) -> bytes:
    return line[line.index(b";") + 1:] if b";" in line else line


def decompose(line: bytes):
    """(token, signature, slots), or None when the line does not decompose."""
    line = drop_prefix(line)
    bar = line.find(b"|")
    if bar < 0 or b"." not in line[:bar]:
        return None
    header = line[:bar]
    dot = header.rfind(b".")
    signature, slots = header[:dot] + b".{TS}|", []
    for piece in line[bar + 1:].split(b"|"):
        if not piece:
            continue
        gt, colon = piece.find(b">"), piece.rfind(b":")
        if gt >= 0 and colon > gt:
            slots += [piece[gt + 1:colon], piece[colon + 1:]]
            signature += piece[:gt] + b">\x01:\x01|"
        else:
            signature += piece + b"|"
    return header[dot + 1:], signature, slots


def rebuild(signature: bytes, token: bytes, values):
    """One pass: the first {TS} becomes the token, each 01 byte the next value."""
    ts = signature.find(b"{TS}")
    if ts < 0 or signature.count(b"\x01") < len(values):
        return None
    out, i, next_value = bytearray(), 0, 0
    while i < len(signature):
        if i == ts:
            out += token
            i += 4
            continue
        if signature[i] == 1 and next_value < len(values):
            out += values[next_value]
            next_value += 1
        else:
            out.append(signature[i])
        i += 1
    return bytes(out)


def mask_size(count: int) -> int:
    return min(16, (count + 7) // 8)


# ---- the answer (section 6) ----------------------------------------------------------------

ESCAPES = {0x22: b'\\"', 0x5C: b"\\\\", 0x08: b"\\b", 0x09: b"\\t", 0x0A: b"\\n", 0x0C: b"\\f",
           0x0D: b"\\r"}


def json_string(data: bytes) -> bytes:
    out = bytearray(b'"')
    for byte in data:
        if byte in ESCAPES:
            out += ESCAPES[byte]
        elif byte < 0x20:
            out += b"\\u%04x" % byte
        else:
            out.append(byte)
    return bytes(out + b'"')


def json_object(members: dict) -> bytes:
    return b"{" + b",".join(json_string(k) + b":" + v for k, v in sorted(members.items())) + b"}"


def scaled_value(text: bytes) -> int:
    negative = text.startswith(b"-")
    magnitude = 0
    for c in text[1:] if negative else text:
        digit = BASE62.find(bytes([c]))
        if digit < 0:
            return 0
        magnitude = magnitude * 62 + digit
        if magnitude > 2**63 - 1:
            return 0
    return -magnitude if negative else magnitude


def json_number(value: float) -> bytes:
    text = repr(value)
    if "e" in text:
        text = format(Decimal(text), "f")
    return (text if "." in text else text + ".0").encode()


def has_scheme(url: bytes) -> bool:
    head, sep, _ = url.partition(b"://")
    return bool(sep) and head[:1].isalpha() and head.isascii() and all(
        chr(c).isalnum() or c in b"+-." for c in head)


def readings(line: bytes) -> dict:
    line = drop_prefix(line)
    message = None
    if b"@" in line:
        at = line.index(b"@")
        rest = line[at + 1:]
        ends = [p for p in (rest.find(b"@"), rest.find(b"|")) if p >= 0]
        message, line = rest[:min(ends)] if ends else rest, line[:at]
    pieces = [p for p in line.split(b"|") if p]
    if not pieces:
        return {}
    members = {}
    sensors = []
    for piece in pieces[1:]:
        if piece.startswith(b"#"):
            url = text_of(piece[1:])
            if url is not None:
                members[b"url"] = json_string(url if has_scheme(url) else b"https://" + url)
        elif piece.startswith(b"&"):
            members[b"geohash"] = json_string(piece[1:])
        elif b">" in piece:
            gt = piece.index(b">")
            rest = piece[gt + 1:]
            if b":" in rest:
                colon = rest.rindex(b":")
                status, _, unit = rest[:colon].partition(b".")
                sensors.append((piece[:gt], status, unit, scaled_value(rest[colon + 1:])))
    for n, (sid, status, unit, scaled) in enumerate(sensors, 1):
        key = b"s%d_" % n
        members[key + b"id"] = json_string(sid)
        members[key + b"s"] = json_string(status)
        members[key + b"u"] = json_string(unit)
        members[key + b"v"] = json_number(float(scaled) / 10000.0)
    header = pieces[0].split(b".")
    if len(header) >= 2:
        members[b"id"], members[b"s"] = json_string(header[0]), json_string(header[1])
        if len(header) >= 3 and len(header[2]) == 8:
            stamp = base64url_strict(header[2])
            if stamp is not None and len(stamp) == 6:
                members[b"t_raw"] = b"%d" % int.from_bytes(stamp, "big")
    if message is not None and text_of(message) is not None:
        members[b"msg"] = json_string(text_of(message))
    return members


def error(text: bytes) -> bytes:
    return b'{"error":"' + text + b'"}'


class Receiver:
    """Templates per (aid, tid): [signature, values]."""

    def __init__(self):
        self.templates = {}

    def receive(self, frame: bytes) -> bytes:
        if len(frame) < 5:
            return error(b"Packet too short")
        r = frame[1]
        if len(frame) < 12 + 4 * r:
            return error(b"Incomplete Binary Header")
        command = frame[0]
        secure = command in (64, 128, 171)
        base = command - 1 if secure else command
        aid = int.from_bytes(frame[4 * r - 2:4 * r + 2], "big") if r else 0
        tid = frame[2 + 4 * r]
        stamp = frame[3 + 4 * r:9 + 4 * r]
        body = frame[9 + 4 * r:-3]
        crc_ok = crc16(frame[:-2]) == int.from_bytes(frame[-2:], "big")
        meta = json_object({
            b"base_cmd": b"%d" % base, b"cmd": b"%d" % command,
            b"crc16_ok": b"true" if crc_ok else b"false",
            b"secure": b"true" if secure else b"false",
            b"source_aid": b"%d" % aid, b"tid": b"%d" % tid,
            b"timestamp_raw": b"%d" % int.from_bytes(stamp, "big")})
        if not crc_ok:
            return json_object({b"__packet_meta__": meta, b"error": json_string(b"CRC16 mismatch")})
        if base == FULL:
            line = utf8(body) or b""
            parts = decompose(line)
            if parts is not None:
                self.templates[(aid, tid)] = [parts[1], parts[2]]
        elif base in (HEART, DIFF):
            template = self.templates.get((aid, tid))
            if template is None or (base == DIFF and not self.apply_diff(template, body)):
                return error(b"fusion_receive_apply_failed")
            line = rebuild(template[0], base64url(stamp), template[1])
            if line is None:
                return error(b"fusion_receive_apply_failed")
            line = utf8(line) or b""
        else:
            return error(b"unknown_command")
        return json_object({b"__packet_meta__": meta, **readings(line)})

    @staticmethod
    def apply_diff(template, body: bytes) -> bool:
        values = template[1]
        k = mask_size(len(values))
        if len(body) < k:
            return False
        mask, at, changed = int.from_bytes(body[:k], "big"), k, {}
        for slot in range(min(len(values), 128)):
            if mask >> slot & 1:
                if at >= len(body) or at + 1 + body[at] > len(body):
                    return False
                changed[slot] = body[at + 1:at + 1 + body[at]]
                at += 1 + body[at]
        for slot, value in changed.items():
            values[slot] = value
        return True

    def registry_file(self, aid: int) -> bytes:
        """The registry file of section 7."""
        tids = sorted(t for (a, t) in self.templates if a == aid)
        out = b'{\n  "aid": "%d",\n  "templates": {\n' % aid
        entries = []
        for tid in tids:
            signature, values = self.templates[(aid, tid)]
            listed = b",\n".join(b'        "' + base64_padded(v) + b'"' for v in values)
            entries.append(b'    "%d": {\n      "sig": ' % tid + json_string(signature) +
                           b',\n      "last_vals_bin": [\n' + listed + b"\n      ]\n    }")
        return out + b",\n".join(entries) + b"\n  }\n}"


class Sender:
    """Per aid: signature -> tid, tid -> stored values, and the next tid."""

    def __init__(self):
        self.agents = {}

    def send(self, aid: int, force: bool, line: bytes) -> bytes:
        token, signature, slots = decompose(line)
        agent = self.agents.setdefault(aid, {"tids": {}, "values": {}, "next": 24})
        created = signature not in agent["tids"]
        if created:
            agent["tids"][signature] = agent["next"]
            agent["next"] += 1
        tid = agent["tids"][signature]
        stored = agent["values"].get(tid)
        if created or force or len(slots) != len(stored):
            agent["values"][tid] = list(slots)
            return self.frame(FULL, aid, tid, token, b"%d;" % aid + line)
        changed = [i for i, v in enumerate(slots) if v != stored[i]]
        if not changed:
            return self.frame(HEART, aid, tid, token, b"")
        if any(i >= 128 or len(slots[i]) > 255 for i in changed):
            return b""
        mask = sum(1 << i for i in changed)
        body = mask.to_bytes(mask_size(len(slots)), "big")
        for i in changed:
            body += bytes([len(slots[i])]) + slots[i]
            stored[i] = slots[i]
        return self.frame(DIFF, aid, tid, token, body)

    @staticmethod
    def frame(command: int, aid: int, tid: int, token: bytes, body: bytes) -> bytes:
        head = bytes([command, 1]) + aid.to_bytes(4, "big") + bytes([tid])
        framed = head + base64url_strict(token) + body + bytes([crc(body, 8, 0x07, 0)])
        return framed + crc16(framed).to_bytes(2, "big")


class WireVectors(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.vectors = json.loads(VECTORS.read_text(encoding="utf-8"))
        cls.sequences = {s["name"]: s["items"] for s in cls.vectors["sequences"]}

    def test_checksums_of_the_document(self):
        self.assertEqual(crc(b"123456789", 8, 0x07, 0), 0xF4)
        self.assertEqual(crc16(b"123456789"), 0x29B1)

    def test_receiver_answers_every_frame_as_the_library_does(self):
        for name, items in self.sequences.items():
            if name == "requests":
                continue
            receiver = Receiver()
            for i, item in enumerate(items):
                if not item["frame"]:
                    continue
                with self.subTest(sequence=name, item=i, note=item.get("note", "")):
                    answer = receiver.receive(bytes.fromhex(item["frame"]))
                    self.assertEqual(answer.decode("utf-8"), item["answer"])

    def test_registry_files_after_the_exchange(self):
        receiver = Receiver()
        for item in self.sequences["exchange"]:
            if item["frame"]:
                receiver.receive(bytes.fromhex(item["frame"]))
        for entry in self.vectors["registry_files"]:
            with self.subTest(aid=entry["aid"]):
                self.assertEqual(receiver.registry_file(entry["aid"]).decode("utf-8"),
                                 entry["text"])
                tens = "%010d" % entry["aid"]
                self.assertEqual(entry["path"], f"{tens[:2]}/{tens[2:4]}/{entry['aid']}.json")

    def test_sender_makes_the_frames_of_the_exchange(self):
        sender = Sender()  # a restarted sender reads back what it held: the state carries on
        kinds = {FULL: "FULL", DIFF: "DIFF", HEART: "HEART"}
        seen = set()
        for item in self.sequences["exchange"]:
            with self.subTest(step=item["step"]):
                frame = sender.send(item["aid"], item["force_full"], item["line"].encode("utf-8"))
                self.assertEqual(frame.hex(), item["frame"])
                kind = kinds[frame[0]] if frame else "none"
                self.assertEqual(kind, item["kind"])
                seen.add(kind)
        self.assertEqual(seen, {"FULL", "DIFF", "HEART", "none"})


if __name__ == "__main__":
    unittest.main()
