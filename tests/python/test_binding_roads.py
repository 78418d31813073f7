"""Sender and Receiver objects end to end: the committed sample back as it was sent (as dicts
and as named Fact records), contexts of their own, facts the wire cannot carry refused, frames
of host-held fusion states read by a receiver, many frames per call with failures in place.
Runs on both paths of the binding (with and without the compiled helper)."""
import itertools
import json
import math
import os
import unittest

import vextil
from vextil import CodeNames, Fact, Reading

SAMPLE = os.path.join(os.path.dirname(__file__), "..", "..", "data", "sample_small.jsonl")
UNITS = {"degC": "C", "percent": "%", "hPa": "P", "kWh": "E", "deg": "D"}
STATUSES = {"online": "1", "offline": "0", "ok": "k", "degraded": "d", "maintenance": "m",
            "fault": "f", "stale": "s", "moving": "v", "parked": "p"}


def sample():
    with open(SAMPLE, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def fact_of(r):
    return Fact(r["device"], r["status"], r["timestamp"],
                [Reading(s["id"], s["status"], s["value"], s["unit"]) for s in r["sensors"]],
                r.get("geohash"), r.get("url"), r.get("msg"))


def as_sent(r):
    """What a receiver must give back: names, milliseconds, values at 4 decimals."""
    t = r["timestamp"]
    return (r["device"], r["status"], int(t * 1000) if t < 1e11 else int(t),
            tuple((s["id"], s["status"], round(s["value"], 4), s["unit"]) for s in r["sensors"]),
            r.get("geohash"), r.get("url"))


def as_received(f):
    return (f.device_id, f.status, f.timestamp,
            tuple((x.sensor_id, x.status, x.value, x.unit) for x in f.readings),
            f.geohash, f.url)


class Roads(unittest.TestCase):
    def setUp(self):
        self.comp = vextil.Compressor(units=UNITS, statuses=STATUSES)
        self.addCleanup(self.comp.close)

    def test_runs_on_the_path_ctest_names(self):
        path = os.environ.get("VEXTIL_TEST_PATH")
        if path is None:
            self.skipTest("run outside CTest: VEXTIL_TEST_PATH names no path")
        self.assertEqual(vextil.SPEEDUPS, path == "compiled")

    def test_the_committed_sample_comes_back_as_sent(self):
        readings = sample()
        facts = [(i % 40, fact_of(r)) for i, r in enumerate(readings)]
        tx = vextil.Sender(self.comp)
        frames = list(itertools.chain.from_iterable(
            tx.send_batch(facts[i:i + 128]) for i in range(0, len(facts), 128)))
        kinds = {vextil.parse_header(f).command for f in frames}
        self.assertEqual(kinds, {vextil.CMD_DATA_FULL, vextil.CMD_DATA_DIFF,
                                 vextil.CMD_DATA_HEART})

        each, many = (vextil.Receiver.for_compressor(self.comp) for _ in range(2))
        by_frame = [each.receive_fact(f) for f in frames]
        by_call = [many.fact_of(d) for d in many.receive_many(frames)]
        self.assertEqual(by_frame, by_call)
        for i, (r, got) in enumerate(zip(readings, by_frame)):
            self.assertEqual(as_received(got), as_sent(r), i)
            if vextil.parse_header(frames[i]).command == vextil.CMD_DATA_FULL:
                self.assertEqual(got.msg, r.get("msg"), i)

        # One at a time, the same frames.
        one = vextil.Sender(self.comp)
        self.assertEqual([one.send(aid, fact) for aid, fact in facts[:60]], frames[:60])

    def test_senders_and_receivers_keep_their_own_contexts(self):
        tx, rx = vextil.Sender(self.comp), vextil.Receiver()
        self.assertNotEqual(tx.ctx_id, rx.ctx_id)
        fact = Fact("d", "online", 1.7e12, [Reading("t", "ok", 1.5, "degC")])
        full = tx.send(1, fact)
        rx.receive(full)  # learns into the receiver's context only
        self.assertEqual(tx.send(1, fact)[0], vextil.CMD_DATA_HEART)
        with self.assertRaises(TypeError):
            vextil.run_line("d.1.AAAAAAAA|", aid=1)  # no default context any more
        with self.assertRaises(TypeError):
            vextil.decompress(full)

    def test_facts_the_wire_cannot_carry_are_refused_naming_the_field(self):
        good = Fact("dev", "online", 1709251201.5, [Reading("t", "ok", 21.5, "degC")],
                    geohash="u33d")

        def with_reading(**changes):
            r = {"sensor_id": "t", "status": "ok", "value": 21.5, "unit": "degC", **changes}
            return Fact("dev", "online", 1709251201.5, [Reading(**r)])

        limit = 2.0 ** 63 / 10 ** 4
        cases = [
            ("value 1e300", with_reading(value=1e300), "readings[0].value"),
            ("value nan", with_reading(value=math.nan), "readings[0].value"),
            ("value -inf", with_reading(value=-math.inf), "readings[0].value"),
            ("value at the limit", with_reading(value=-limit), "readings[0].value"),
            ("timestamp negative", Fact("dev", "online", -1.0), "timestamp"),
            ("timestamp nan", Fact("dev", "online", math.nan), "timestamp"),
            ("timestamp beyond 48 bits", Fact("dev", "online", 2 ** 48), "timestamp"),
            ("device with |", Fact("a|b", "online", 1.5), "device_id"),
            ("device with {TS}", Fact("x{TS}", "online", 1.5), "device_id"),
            ("status with .", Fact("dev", "on.line", 1.5), "status"),
            ("sensor id with >", with_reading(sensor_id="a>b"), "readings[0].sensor_id"),
            ("sensor id starting #", with_reading(sensor_id="#a"), "readings[0].sensor_id"),
            ("sensor id with 0x01", with_reading(sensor_id="a\x01"), "readings[0].sensor_id"),
            ("reading status with ;", with_reading(status="o;k"), "readings[0].status"),
            ("unit with @", with_reading(unit="m@s"), "readings[0].unit"),
            ("geohash with |", Fact("dev", "online", 1.5, geohash="u3|"), "geohash"),
        ]
        tx = vextil.Sender(self.comp)
        for name, fact, field in cases:
            with self.subTest(name):
                for call in (lambda: self.comp.compress(fact),
                             lambda: tx.send_batch([(1, good), (2, fact)]),
                             lambda: tx.send(2, fact)):
                    with self.assertRaises(vextil.InvalidInputError) as caught:
                        call()
                    self.assertTrue(str(caught.exception).startswith(field),
                                    str(caught.exception))
        # Nothing of a refused batch was sent: the good fact still goes out as FULL.
        self.assertEqual(tx.send(1, good)[0], vextil.CMD_DATA_FULL)
        edges = [with_reading(value=-limit * 0.999999), Fact("dev", "online", 0),
                 Fact("dev", "online", 2 ** 48 - 1), with_reading(unit="m/s2", sensor_id="a.b"),
                 with_reading(status="o\x01k", unit="m\x01")]  # values may hold 0x01
        self.assertEqual(len(tx.send_batch([(3, f) for f in edges])), 5)
        for table, code in [("units", "a|b"), ("statuses", "x.y"), ("statuses", "{TS}")]:
            with self.subTest(table=table, code=code), \
                    self.assertRaises(vextil.InvalidInputError):
                vextil.Compressor(**{table: {"name": code}})

    def test_frames_of_a_host_held_fusion_state_are_read_by_a_receiver(self):
        lines = ["dev.1.AAAAAAAB|t>k.C:Z8k|h>k.%:1|", "dev.1.AAAAAAAC|t>k.C:Z9k|h>k.%:1|",
                 "dev.1.AAAAAAAD|t>k.C:Z9k|h>k.%:1|", "7;dev.1.AAAAAAAE|t>k.C:Z9k|h>k.%:1|@aGk"]
        rx, reference = vextil.Receiver(), vextil.Receiver()
        ref_ctx = vextil.Sender(self.comp)
        with vextil.FusionState() as tx:
            for line in lines:
                d = vextil.decompose(line)
                body = tx.apply(7, d.signature, d.values)
                got = rx.receive(body.frame(7, line))
                want = reference.receive(ref_ctx.send_line(line, aid=7))
                self.assertEqual(got["__packet_meta__"]["cmd"], body.command)
                got.pop("__packet_meta__")
                want.pop("__packet_meta__")
                self.assertEqual(got, want, line)
            self.assertEqual(got["msg"], "hi")
        with self.assertRaises(vextil.EncodeError):
            vextil.FusionBody(127, 256, 0, b"").frame(7, lines[0])
        with self.assertRaises(vextil.InvalidInputError):
            vextil.FusionBody(127, 24, 0, b"").frame(7, "not a line")

    def test_many_frames_per_call_keep_failures_in_place(self):
        tx = vextil.Sender(self.comp)
        fact = Fact("d", "online", 1.7e12, [Reading("t", "ok", 1.5, "degC")])
        full, heart = tx.send(1, fact), tx.send(1, fact)
        bad_crc = heart[:-1] + bytes([heart[-1] ^ 1])
        unknown = vextil.build_frame(vextil.CMD_DATA_HEART, 1, 99, 0)
        got = vextil.Receiver().receive_many([full, bad_crc, unknown, bytearray(heart), b"\x3f"])
        self.assertEqual([type(g).__name__ for g in got],
                         ["dict", "ChecksumError", "DecodeError", "dict", "FrameError"])
        self.assertEqual(got[2].error_text, "fusion_receive_apply_failed")
        self.assertEqual(got[3]["s1_v"], 1.5)
        rx = vextil.Receiver()
        with self.assertRaises(TypeError):
            rx.receive_many([full, "text"])
        self.assertEqual(rx.receive_many([]), [])
        with self.assertRaises(vextil.DecodeError):  # the full frame was not received
            rx.receive(heart)


class Names(unittest.TestCase):
    def test_codes_map_back_to_the_names_that_alone_have_them(self):
        names = CodeNames(units=[("degC", "C"), ("percent", "%"), ("m", "M"), ("kw", "K"),
                                 ("KW", "W"), ("x2", "X"), ("5kg", "F"), ("info", "I"),
                                 ("a", "S"), ("b", "S"), ("", "E")],
                          statuses={"online": "1", "ok": "k", "okay": "k", "OFF": "0"})
        statuses = [("1", "online"), ("0", "OFF"), ("k", "k"), ("stale", "stale"), ("", "")]
        units = [("C", "degC"), ("M/s2", "m/s2"), ("M2/%", "m2/percent"), ("W", "KW"),
                 ("K", "K"), ("X", "X"), ("F", "F"), ("I", "I"), ("S", "S"), ("Z", ""),
                 ("1,kW", "1,kW"), ("2q,daW/M", "2q,daW/m"), ("E100", "E100"), ("m", "m"),
                 ("C/", "degC/"), ("", "")]
        for text, want in statuses:
            with self.subTest(status=text):
                self.assertEqual(names.status(text), want)
        for text, want in units:
            with self.subTest(unit=text):
                self.assertEqual(names.unit(text), want)
        self.assertEqual(CodeNames(units={"zed": "Z"}).unit("Z"), "zed")

    def test_values_are_read_at_the_senders_precision(self):
        comp = vextil.Compressor(precision=2, units=UNITS, statuses=STATUSES)
        self.addCleanup(comp.close)
        fact = Fact("d", "online", 1.7e12, [Reading("t", "ok", -12.34, "degC")])
        frame = vextil.Sender(comp).send(1, fact)
        got = vextil.Receiver.for_compressor(comp).receive_fact(frame)
        self.assertEqual(got, Fact("d", "online", 1_700_000_000_000,
                                   (Reading("t", "ok", -12.34, "degC"),)))
        self.assertEqual(vextil.Receiver().receive(frame)["s1_v"], -0.1234)


if __name__ == "__main__":
    unittest.main()
