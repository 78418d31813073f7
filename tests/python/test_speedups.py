"""The compiled helper (vextil._speedups) against its pure-Python twins: the same batch requests
and frames, the same receiving requests and readings, the same errors where it gives way, over
the committed sample and over fuzzed input. Registered only for the compiled path."""
import json
import os
import unittest

import vextil
from vextil import Fact, Reading, _accel, _speedups  # fails when the helper is missing
from vextil.fusion import _decompress_request

import fuzz_speedups

SAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "data", "sample_small.jsonl")
UNITS = {"degC": "C", "percent": "%", "hPa": "P", "kWh": "E", "deg": "D"}
STATUSES = {"online": "1", "offline": "0", "ok": "k", "stale": "s", "moving": "v",
            "parked": "p", "maintenance": "m"}


def sample_items():
    with open(SAMPLE, encoding="utf-8") as f:
        readings = [json.loads(line) for line in f]
    return [(i % 50, Fact(r["device"], r["status"], r["timestamp"],
                          [Reading(s["id"], s["status"], s["value"], s["unit"])
                           for s in r["sensors"]],
                          r.get("geohash"), r.get("url"), r.get("msg")))
            for i, r in enumerate(readings)]


def pure(call):
    """call() on the pure-Python paths."""
    saved, _accel.speedups = _accel.speedups, None
    try:
        return call()
    finally:
        _accel.speedups = saved


def outcome(call):
    try:
        return call()
    except Exception as exc:
        return type(exc), str(exc)


class SameAsTwin(unittest.TestCase):
    def setUp(self):
        self.assertTrue(vextil.SPEEDUPS)
        self.comp = vextil.Compressor(units=UNITS, statuses=STATUSES)
        self.addCleanup(self.comp.close)

    def test_the_committed_sample_gives_the_same_requests_frames_and_readings(self):
        items = sample_items()
        root = b"/var/lib/rx"
        self.assertEqual(_speedups.batch_request(self.comp.handle, 5, root, items,
                                                 self.comp._wire),
                         self.comp._batch_request(self.comp.handle, 5, root, items))
        compiled = vextil.Sender(self.comp).send_batch(items)
        self.assertEqual(pure(lambda: vextil.Sender(self.comp).send_batch(items)), compiled)
        self.assertNotIn(None, compiled)

        rx, twin = vextil.Receiver(), vextil.Receiver()
        many = rx.receive_many(compiled)
        self.assertEqual(pure(lambda: [twin.receive(f) for f in compiled]), many)
        for frame in compiled[:20]:
            self.assertEqual(_speedups.decompress_request(3, frame, b'"/r\\u00e9"'),
                             _decompress_request(frame, 3, b'"/r\\u00e9"'))

    def test_a_warm_sender_sends_the_twins_frames(self):
        # Its first batch fills the sender's caches of sent statuses and units; later batches
        # are read by the helper through them. Texts that go escaped and texts that go as they
        # are, in the header and in readings; a fact of more than 64 readings is refused alike.
        words = ["online", "ok", "ONLINE", "%", "~JQ", "unknown", "Z", "percent", "m/s", ""]
        items = [(7 + i % 3, Fact(f"d{i % 3}", words[i % len(words)], 1700000000 + i,
                                  [Reading(f"s{k}", words[(i + k) % len(words)], i + k / 8,
                                           words[(i * k + 3) % len(words)])
                                   for k in range(1 + i % 4)]))
                 for i in range(40)]
        compiled_sender = vextil.Sender(self.comp)
        compiled = [compiled_sender.send_batch(items) for _ in range(3)]
        twin_sender = vextil.Sender(self.comp)
        self.assertEqual(pure(lambda: [twin_sender.send_batch(items) for _ in range(3)]),
                         compiled)
        too_many = [(7, Fact("d", "ok", 1, [Reading(f"s{k}", "ok", 1.0, "%")
                                            for k in range(65)]))]
        self.assertEqual(outcome(lambda: compiled_sender.send_batch(too_many)),
                         pure(lambda: outcome(lambda: twin_sender.send_batch(too_many))))

    def test_where_the_helper_gives_way_the_twin_decides(self):
        good = Fact("d", "ok", 1.5, [Reading("t", "ok", 2.5, "degC")])

        class MyFact(Fact):
            pass

        class MyFloat(float):
            pass

        cases = [  # run_batch items: the twin succeeds or raises, the helper gives way
            [(True, good)],                                          # bool aid: TypeError
            [(2 ** 32, good)],                                       # ValueError
            [(1, MyFact("d", "ok", 1.5))],                           # subclass: accepted
            [(1, Fact("d", "ok", MyFloat(1.5)))],                    # accepted
            [(1, Fact("d", "ok", 1.5, [("t", "ok", 1e300, "")]))],   # InvalidInputError
            [(1, Fact("d\ud800", "ok", 1.5))],                       # InvalidInputError
            [(1, Fact("d", "ok", 1.5, [("t", "ok")]))],              # TypeError
            [(1, Fact("d|x", "ok", 1.5))],                           # InvalidInputError
            [(1, bytearray(good.to_bytes()))],                       # accepted
            [(1, good, "yes")],                                      # force: accepted
            [(1,)],                                                  # TypeError
        ]
        for i, items in enumerate(cases):
            with self.subTest(case=i):
                self.assertIsNone(_speedups.batch_request(self.comp.handle, 1, b"", items,
                                                          self.comp._wire))
                self.assertEqual(
                    outcome(lambda: self.comp.run_batch(items, ctx_id=7000 + i)),
                    pure(lambda: outcome(lambda: self.comp.run_batch(items, ctx_id=8000 + i))))

    def test_fuzzed_items_and_answers_agree(self):
        self.assertEqual(fuzz_speedups.run(cases=3000, seed=1), [])


if __name__ == "__main__":
    unittest.main()
