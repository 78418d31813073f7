"""Differential fuzzing of the compiled helper (vextil._speedups) against its pure-Python twins.

For random batch items (facts with texts holding separators, surrogates and non-ASCII
characters, values and timestamps at and beyond the wire's limits, wrong types) the helper's
batch request must equal the twin's byte for byte, or the helper must give way; for random
answer texts (the library's shape, JSON of other shapes, escapes, and mutated bytes) its dict
must equal json.loads' (floats bit for bit), or it must give way.

test_speedups.py runs a fixed number of cases; run this file to fuzz for longer:

    PYTHONPATH=build/src:build/python:python python3 tests/python/fuzz_speedups.py [SECONDS]
"""
from __future__ import annotations

import json
import math
import random
import sys
import time
from typing import Any, Callable, Optional

import vextil
from vextil import BatchItem, Fact, Reading, _speedups
from vextil.compress import Compressor

SAFE_PIECES = ["a", "dev-7", "ok", "online", "C", "degC", "m/s2", "1000W", "{T", "é", "€",
               "\U0001f600", "unknown", " ", "", "/", ",", ":", "#", "&"]
# Pieces some fields may not hold (separators, the slot byte, "{TS}") or that are not UTF-8.
BAD_PIECES = ["|", ";", "@", ".", ">", "\x01", "{TS}", "\ud800"]


class _Odd(float):
    """A float subclass: the helper gives way, the twin accepts it."""


class _Fact(Fact):
    """A Fact subclass: the helper gives way."""


def random_text(rnd: random.Random) -> str:
    return "".join(rnd.choice(BAD_PIECES if rnd.random() < 0.03 else SAFE_PIECES)
                   for _ in range(rnd.randrange(4)))


def random_number(rnd: random.Random, limit: float) -> Any:
    k = rnd.randrange(40)
    if k == 0:
        return rnd.choice([math.nan, math.inf, -math.inf, 0.0, -0.0])
    if k == 1:  # around the wire's limit
        return rnd.choice([-1, 1]) * limit * rnd.choice([0.999999, 1.0, 1.000001])
    if k == 2:
        return rnd.choice([True, None, "1", _Odd(1.5), 10 ** 400])
    if k < 8:
        return rnd.randrange(-10 ** 6, 10 ** 6)
    return rnd.uniform(-1e6, 1e6)


def random_reading(rnd: random.Random, limit: float) -> Any:
    fields = [random_text(rnd), random_text(rnd), random_number(rnd, limit), random_text(rnd)]
    k = rnd.randrange(30)
    if k == 0:
        return rnd.choice([["s", "ok", 1.0], ("s", "ok"), "s", None])
    if k < 4:
        return tuple(fields[:3])
    if k < 8:
        return tuple(fields)
    return Reading(*fields)


def random_fact(rnd: random.Random, limit: float) -> Any:
    readings: Any = [random_reading(rnd, limit) for _ in range(rnd.randrange(5))]
    if rnd.randrange(4) == 0:
        readings = tuple(readings)
    timestamp = random_number(rnd, 2.0 ** 48) if rnd.randrange(10) == 0 else rnd.choice(
        [1709251201345, 1709251201.5, 0, 1e11 - 0.5, 1e11, 2 ** 48 - 1, 281474976710.655])
    optional = [rnd.choice([None, random_text(rnd)]) for _ in range(3)]
    cls = _Fact if rnd.randrange(50) == 0 else Fact
    fact = cls(random_text(rnd) or "dev", random_text(rnd), timestamp, readings, *optional)
    k = rnd.randrange(30)
    if k < 2:
        try:
            return fact.to_bytes()
        except (TypeError, ValueError):
            return b"\x00\x00\x00\x01"
    if k == 2:
        return rnd.choice([b"", b"\x00", bytearray(b"\x00"), "fact", None])
    return fact


def random_items(rnd: random.Random, limit: float) -> list:
    items = []
    for _ in range(rnd.randrange(4)):
        aid = rnd.choice([7, 0, 2 ** 32 - 1, 2 ** 32, -1, True, 7.0]) if rnd.randrange(10) == 0 \
            else rnd.randrange(2 ** 32)
        fact = random_fact(rnd, limit)
        k = rnd.randrange(20)
        if k < 5:
            items.append((aid, fact))
        elif k < 9:
            items.append((aid, fact, rnd.choice([0, 1, 2, True, False, None, "yes", 1.5])))
        elif k == 9:
            items.append(rnd.choice([(aid,), (aid, fact, 0, 0), [aid, fact], aid]))
        else:
            items.append(BatchItem(aid, fact, rnd.random() < 0.2))
    return items


def outcome(call: Callable[[], Any]) -> Any:
    try:
        return call()
    except Exception as exc:  # the twin's error: its class and text
        return (type(exc), str(exc))


def check_batch_request(comp: Compressor, items: list) -> Optional[str]:
    """None when the helper agrees with the twin (or gives way), else what differs."""
    root = b"/tmp/reg"
    got = _speedups.batch_request(comp.handle, 9, root, items, comp._wire)
    if got is None:
        return None
    want = outcome(lambda: comp._batch_request(comp.handle, 9, root, items))
    return None if got == want else f"items {items!r}: helper {got!r}, twin {want!r}"


def same(a: Any, b: Any) -> bool:
    """Equal, floats bit for bit, types alike."""
    if type(a) is not type(b):
        return False
    if isinstance(a, float):
        return math.copysign(1.0, a) == math.copysign(1.0, b) and (a == b or a != a and b != b)
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, list):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    return a == b


NUMBER_TEXTS = ["0", "-0", "0.0", "-0.0", "1", "-7", "23.5", "1013.25", "-0.0462", "0.0001",
                "922337203685477.6", "1e5", "1E-3", "2.5e+10", "01", "1.", ".5", "-", "1e",
                "123456789012345678", "1234567890123456789", "9" * 30, "0.1234567890123456789",
                "1e400", "NaN", "Infinity", "5.000000000000000000000001", "4.35", "1.015"]


def random_value(rnd: random.Random, depth: int) -> str:
    k = rnd.randrange(10)
    if k < 3:
        return rnd.choice(NUMBER_TEXTS)
    if k < 4:
        return repr(rnd.uniform(-1e9, 1e9)) if rnd.random() < 0.5 else str(
            rnd.randrange(-10 ** 12, 10 ** 12) / 10 ** rnd.randrange(8))
    if k < 5:
        return rnd.choice(["true", "false", "null", "tru", "[1]", "[]"])
    if k < 6 and depth < 5:
        return random_object(rnd, depth + 1)
    return json.dumps(random_text(rnd), ensure_ascii=rnd.random() < 0.3)


def random_object(rnd: random.Random, depth: int = 0) -> str:
    keys = ["id", "s", "t_raw", "s1_id", "s1_v", "__packet_meta__", "error", random_text(rnd)]
    members = [f"{json.dumps(rnd.choice(keys), ensure_ascii=False)}:{random_value(rnd, depth)}"
               for _ in range(rnd.randrange(6))]
    sep = ", " if rnd.randrange(10) == 0 else ","
    return "{" + sep.join(members) + "}"


def random_answer(rnd: random.Random) -> bytes:
    text = random_object(rnd).encode("utf-8", "surrogatepass")
    for _ in range(rnd.randrange(3) if rnd.random() < 0.3 else 0):
        i = rnd.randrange(len(text) + 1)
        k = rnd.randrange(3)
        if k == 0:
            text = text[:i]
        elif k == 1:
            text = text[:i] + bytes([rnd.randrange(256)]) + text[i + 1:]
        else:
            text = text[:i] + rnd.choice([b'"', b"\\", b"{", b"}", b" ", b"\xc3", b"\x00"]) + text[i:]
    return text


def check_answer(text: bytes) -> Optional[str]:
    got = _speedups.parse_answer(text)
    if got is None:
        return None
    try:
        want = json.loads(text)
    except (ValueError, UnicodeDecodeError) as exc:
        return f"answer {text!r}: helper {got!r}, json.loads raised {exc!r}"
    return None if same(got, want) else f"answer {text!r}: helper {got!r}, json.loads {want!r}"


def run(cases: int, seed: int, seconds: Optional[float] = None) -> list:
    """Runs cases (or, with seconds, as many as fit); the differences found."""
    rnd = random.Random(seed)
    found = []
    deadline = None if seconds is None else time.monotonic() + seconds
    compressors = [Compressor(precision=p, seconds_to_ms=s, units={"degC": "C", "": "E"},
                              statuses={"ok": "k" * 40})
                   for p, s in [(4, True), (0, False), (18, True)]]
    n = 0
    while (n < cases) if deadline is None else (time.monotonic() < deadline):
        comp = compressors[n % len(compressors)]
        limit = 2.0 ** 63 / 10 ** comp.precision
        for problem in (check_batch_request(comp, random_items(rnd, limit)),
                        check_answer(random_answer(rnd))):
            if problem is not None:
                found.append(problem)
        n += 1
    for comp in compressors:
        comp.close()
    return found


if __name__ == "__main__":
    assert vextil.SPEEDUPS, "the compiled helper is not in use"
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 20.0
    problems = run(0, int(time.time()), seconds)
    for p in problems[:10]:
        print(p)
    print(f"{len(problems)} differences")
    sys.exit(1 if problems else 0)
