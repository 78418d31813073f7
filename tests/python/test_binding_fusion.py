"""The vextil binding end to end: facts sent as frames and received as readings, through the
batch call and through compress + run_line, with and without registry roots; handle ownership;
bad input raising the binding's exceptions."""
import itertools
import json
import os
import tempfile
import unittest

import vextil
from vextil import Fact, Reading
from vextil._native import lib

STATUSES = {"online": "1", "ok": "0", "degraded": "D"}
UNITS = {"degC": "C", "percent": "%"}
T0 = 1_700_000_000.5  # seconds; the compressor makes milliseconds of it

# Readings of three devices over four rounds: (sensor, status, value, unit) per device.
ROUND_0 = {
    "dev-a": [("t", "ok", 23.4567, "degC"), ("h", "ok", 41.5, "percent"), ("p", "ok", 1013.25, "hPa")],
    "dev-b": [("t", "ok", -0.0462, "degC"), ("v", "degraded", 123456.789, "V")],
    "dev-c": [("x", "ok", 0.0001, "m/s2"), ("y", "ok", 0.0, "unknown"), ("z", "ok", -7.5, "")],
}
ROUND_1 = {  # some values and a status change: DIFF
    "dev-a": [("t", "ok", 23.5, "degC"), ("h", "ok", 41.5, "percent"), ("p", "ok", 1013.26, "hPa")],
    "dev-b": [("t", "ok", -0.0462, "degC"), ("v", "ok", 123456.789, "V")],
    "dev-c": [("x", "ok", 0.0002, "m/s2"), ("y", "ok", 0.0, "unknown"), ("z", "ok", -7.5, "")],
}
ROUNDS = [ROUND_0, ROUND_1, ROUND_1, ROUND_0]  # FULL, DIFF, HEART, DIFF
COMMANDS = [vextil.CMD_DATA_FULL, vextil.CMD_DATA_DIFF, vextil.CMD_DATA_HEART, vextil.CMD_DATA_DIFF]
AIDS = {"dev-a": 7, "dev-b": 8, "dev-c": 4294967295}


def fact_of(device, readings, round_no, **optional):
    return Fact(device, "online", T0 + round_no, [Reading(*r) for r in readings], **optional)


def expected_object(device, readings, round_no):
    """The readings a receiver must report for a fact (codes in place of words, precision 4)."""
    obj = {"id": device, "s": STATUSES["online"], "t_raw": int((T0 + round_no) * 1000)}
    for n, (sensor, status, value, unit) in enumerate(readings, 1):
        unit_text = "Z" if unit in ("", "unknown") else UNITS.get(unit, unit)
        obj.update({f"s{n}_id": sensor, f"s{n}_s": STATUSES[status], f"s{n}_u": unit_text,
                    f"s{n}_v": value})
    return obj


def without_meta(obj):
    return {k: v for k, v in obj.items() if k != "__packet_meta__"}


class Link:
    """Unique context ids per test, so that tests never share registry contexts."""
    _ids = itertools.count(1000)

    @classmethod
    def ctx(cls):
        return next(cls._ids)


class SenderToReceiver(unittest.TestCase):
    def setUp(self):
        self.comp = vextil.Compressor(precision=4, seconds_to_ms=True, units=UNITS,
                                      statuses=STATUSES)
        self.addCleanup(self.comp.close)

    def send_round(self, road, readings_by_device, round_no, ctx, root):
        facts = {d: fact_of(d, r, round_no) for d, r in readings_by_device.items()}
        if road == "batch":
            frames = self.comp.run_batch([(AIDS[d], f) for d, f in facts.items()], ctx_id=ctx,
                                         registry_root=root)
            return dict(zip(facts, frames))
        return {d: vextil.run_line(self.comp.compress(f), aid=AIDS[d], ctx_id=ctx,
                                   registry_root=root) for d, f in facts.items()}

    def test_devices_exchange_readings_full_then_diff_and_heart(self):
        for road, use_root in itertools.product(["batch", "run_line"], [False, True]):
            with self.subTest(road=road, registry_root=use_root), \
                    tempfile.TemporaryDirectory() as tx_dir, \
                    tempfile.TemporaryDirectory() as rx_dir:
                tx_root, rx_root = (tx_dir, rx_dir) if use_root else (None, None)
                tx_ctx, rx_ctx = Link.ctx(), Link.ctx()
                for round_no, (readings, command) in enumerate(zip(ROUNDS, COMMANDS)):
                    frames = self.send_round(road, readings, round_no, tx_ctx, tx_root)
                    for device, frame in frames.items():
                        header = vextil.parse_header(frame)
                        self.assertEqual((header.command, header.source_aid, header.crc_ok),
                                         (command, AIDS[device], True), (round_no, device))
                        got = vextil.decompress(frame, ctx_id=rx_ctx, registry_root=rx_root)
                        self.assertEqual(got["__packet_meta__"]["cmd"], command)
                        self.assertEqual(without_meta(got),
                                         expected_object(device, readings[device], round_no))
                self.assertEqual(bool(os.listdir(tx_dir)), use_root)
                self.assertEqual(bool(os.listdir(rx_dir)), use_root)

    def test_registry_roots_carry_templates_to_new_contexts(self):
        with tempfile.TemporaryDirectory() as tx_root, tempfile.TemporaryDirectory() as rx_root:
            first = self.send_round("batch", ROUND_0, 0, Link.ctx(), tx_root)
            rx_ctx = Link.ctx()
            for frame in first.values():
                vextil.decompress(frame, ctx_id=rx_ctx, registry_root=rx_root)
            # A new sender context on the same root knows the templates: DIFF, not FULL; a
            # new receiver context on the same root rebuilds it.
            later = self.send_round("run_line", ROUND_1, 1, Link.ctx(), tx_root)
            for device, frame in later.items():
                self.assertEqual(vextil.parse_header(frame).command, vextil.CMD_DATA_DIFF)
                got = vextil.decompress(frame, ctx_id=Link.ctx(), registry_root=rx_root)
                self.assertEqual(without_meta(got), expected_object(device, ROUND_1[device], 1))
                # Without the root a new context has no template for it.
                with self.assertRaises(vextil.DecodeError) as caught:
                    vextil.decompress(frame, ctx_id=Link.ctx())
                self.assertEqual(caught.exception.error_text, "fusion_receive_apply_failed")

    def test_optional_fields_and_forced_full(self):
        fact = fact_of("dev-o", [("t", "ok", 1.0, "degC")], 0, geohash="u4pruyd",
                       url="https://example.org/x", msg="héllo")
        ctx, rx = Link.ctx(), Link.ctx()
        for force, command in [(False, 63), (False, 127), (True, 63)]:
            frame, = self.comp.run_batch([vextil.BatchItem(3, fact, force)], ctx_id=ctx)
            self.assertEqual(vextil.parse_header(frame).command, command)
            got = vextil.decompress(frame, ctx_id=rx)
            if command == 63:  # a rebuilt line's message piece ends in "|" and is not read
                self.assertEqual(got["msg"], "héllo")
            self.assertEqual((got["geohash"], got["url"], got["s1_v"]),
                             ("u4pruyd", "https://example.org/x", 1.0))

    def test_batch_reports_failed_items_as_none(self):
        good = fact_of("dev-g", [("t", "ok", 1.0, "degC")], 0)
        frames = self.comp.run_batch([(1, good), (1, b"\x00\x00"), (2, good.to_bytes())],
                                     ctx_id=Link.ctx())
        self.assertEqual([f is None for f in frames], [False, True, False])
        self.assertEqual(self.comp.run_batch([], ctx_id=Link.ctx()), [])

    def test_first_buffers_hold_results_of_unusual_facts(self):
        # Units, codes and numbers whose text outgrows the fact; each runs in its own batch,
        # whose buffer is sized before the call and may not be too small.
        long_code = "K" * 300
        units = ["1e308W", "-1e18x", "-.1x/-.1x/-.1x/-.1x", "9/9/9//9", "1000000000" * 3 + "Hz",
                 "infinity", "nanm", " \u2003m / s\u3000", "1500W/2e9Hz/3kg/1e1x",
                 "x" * 200 + "9", "w", "W", "/" * 50, "", "unknown"]
        plain = vextil.Compressor(precision=18)
        coded = vextil.Compressor(precision=18, units={"w": long_code, "": long_code, "x": "y"},
                                  statuses={"ok": long_code})
        for (name, comp), unit in itertools.product([("plain", plain), ("coded", coded)], units):
            with self.subTest(compressor=name, unit=unit):
                # Values of eleven Base62 digits at precision 18, the longest the wire carries.
                fact = fact_of("d", [(f"s{i}", "ok", (-1) ** i * 9.2, unit) for i in range(8)], 0)
                line = comp.compress(fact).encode()
                frame, = comp.run_batch([(1, fact)], ctx_id=Link.ctx())
                self.assertEqual(vextil.frame_body(frame), b"1;" + line)
                frame = vextil.run_line(line, ctx_id=Link.ctx())
                self.assertEqual(vextil.frame_body(frame), line)
        plain.close()
        coded.close()

    def test_first_buffers_hold_results_of_unusual_full_lines(self):
        # A FULL frame carries its line; its readings as JSON outgrow it most when the line is
        # many tiny readings and text that must be escaped.
        lines = [b"a.b.AAAAAAAA|" + b">:|" * 3000,
                 b"\x01.\x02.AAAAAAAA|" + b"\x01\x1f>\x01.\x1f:|" * 500,
                 b'"\\.x.AAAAAAAA|' + b'"\\>".\\:-aZl8N0y58M7|' * 200 + b"@" + b"A" * 800]
        for line in lines:
            with self.subTest(line=line[:20]):
                frame = vextil.build_frame(63, 5, 24, 0, line)
                got = vextil.decompress(frame, ctx_id=Link.ctx())
                self.assertEqual(got["__packet_meta__"]["tid"], 24)

    def test_large_results_of_heart_and_diff_are_read_once(self):
        # A template learned in one context and stored under a root is unknown to the binding
        # when another context loads it: the first buffer is too small there. The HEART is
        # asked again; the DIFF is applied once and its result read back.
        big = [(f"sensor-{i:02d}-" + "n" * 60, "ok", float(i), "percent") for i in range(40)]
        changed = [(s, st, v + 0.5 if i == 3 else v, u) for i, (s, st, v, u) in enumerate(big)]
        with tempfile.TemporaryDirectory() as root:
            ctx = Link.ctx()
            full = vextil.run_line(self.comp.compress(fact_of("dev-big", big, 0)), aid=9,
                                   ctx_id=ctx)
            heart = vextil.run_line(self.comp.compress(fact_of("dev-big", big, 1)), aid=9,
                                    ctx_id=ctx)
            diff = vextil.run_line(self.comp.compress(fact_of("dev-big", changed, 2)), aid=9,
                                   ctx_id=ctx)
            vextil.decompress(full, ctx_id=Link.ctx(), registry_root=root)
            for frame, readings, round_no in [(heart, big, 1), (diff, changed, 2)]:
                rx = Link.ctx()
                got = vextil.decompress(frame, ctx_id=rx, registry_root=root)
                self.assertGreater(len(json.dumps(got)), 48 * len(frame) + 512)
                self.assertEqual(got["__packet_meta__"]["cmd"], frame[0])
                self.assertEqual(without_meta(got), expected_object("dev-big", readings, round_no))
                again = vextil.decompress(heart, ctx_id=rx)
                self.assertEqual(without_meta(again), expected_object("dev-big", readings, 1))
            # The same through many frames per call, the DIFF first: read back before the
            # HEART after it is received.
            got = vextil.Receiver(registry_root=root).receive_many([diff, heart, heart])
            self.assertEqual([g["__packet_meta__"]["cmd"] for g in got], [170, 127, 127])
            self.assertEqual([without_meta(g) for g in got],
                             [expected_object("dev-big", changed, n) for n in (2, 1, 1)])


class Ownership(unittest.TestCase):
    def test_handles_are_released_once(self):
        cases = [("compressor", vextil.Compressor, lib.qv_compressor_free_v1),
                 ("fusion state", vextil.FusionState, lib.qv_fusion_state_free_v1)]
        for kind, make, free in cases:
            with self.subTest(kind=kind):
                with make() as owner:
                    handle = owner.handle
                    self.assertFalse(owner.closed)
                self.assertTrue(owner.closed)
                owner.close()  # again: harmless
                self.assertEqual(free(handle), 0)  # the library no longer knows it
                with self.assertRaises(vextil.HandleClosedError):
                    owner.handle
                with self.assertRaises(vextil.HandleClosedError):
                    with owner:
                        pass
                dropped = make()
                handle = dropped.handle
                del dropped  # garbage collection releases it too
                self.assertEqual(free(handle), 0)

    def test_calls_on_closed_handles_raise(self):
        comp = vextil.Compressor()
        state = vextil.FusionState()
        comp.close()
        state.close()
        fact = fact_of("d", [], 0)
        calls = [lambda: comp.compress(fact), lambda: comp.run_batch([(1, fact)], ctx_id=1),
                 lambda: state.seed(1, []), lambda: state.apply(1, b"a.{TS}|", []),
                 lambda: state.receive(1, 127, 24, "AAAAAAAA")]
        for i, call in enumerate(calls):
            with self.subTest(call=i), self.assertRaises(vextil.HandleClosedError):
                call()


class BadInput(unittest.TestCase):
    def test_refused_input_raises_the_documented_exceptions(self):
        comp = vextil.Compressor()
        self.addCleanup(comp.close)
        good = vextil.run_line("a.b.AAAAAAAA|t>ok.C:1|", aid=1, ctx_id=Link.ctx())
        bad_crc = good[:-1] + bytes([good[-1] ^ 1])
        unknown = vextil.build_frame(65, 1, 24, 0)
        cases = [
            (lambda: vextil.Compressor(precision=19), vextil.InvalidInputError, None),
            (lambda: vextil.Compressor(units=[("a",)]), TypeError, None),
            (lambda: comp.compress(b"\x00\x00\x00"), vextil.InvalidInputError, None),
            (lambda: comp.compress(Fact("d\ud800", "s", 0.0)), vextil.InvalidInputError, None),
            (lambda: comp.compress(Fact("d", "s", "noon")), TypeError, None),
            (lambda: vextil.decompose("no bar"), vextil.InvalidInputError, None),
            (lambda: vextil.decompose(b"\xff.x|"), vextil.InvalidInputError, None),
            (lambda: vextil.decompose(""), vextil.InvalidInputError, None),
            (lambda: vextil.run_line("ab|", ctx_id=Link.ctx()), vextil.InvalidInputError, "auto_decompose_failed"),
            (lambda: vextil.run_line(b"\xff.AAAAAAAA|", ctx_id=Link.ctx()), vextil.InvalidInputError, None),
            (lambda: vextil.run_line("a.short|s>x:1|", ctx_id=Link.ctx()), vextil.EncodeError, None),
            (lambda: vextil.run_line("a.b|", aid=2**32, ctx_id=Link.ctx()), ValueError, None),
            (lambda: vextil.decompress(b"\x3f", ctx_id=Link.ctx()), vextil.FrameError, "Packet too short"),
            (lambda: vextil.decompress(good[:15], ctx_id=Link.ctx()), vextil.FrameError, "Incomplete Binary Header"),
            (lambda: vextil.decompress(unknown, ctx_id=Link.ctx()), vextil.FrameError, "unknown_command"),
            (lambda: vextil.decompress(bad_crc, ctx_id=Link.ctx()), vextil.ChecksumError, "CRC16 mismatch"),
            (lambda: vextil.decompress(b"", ctx_id=Link.ctx()), vextil.FrameError, "Packet too short"),
            (lambda: vextil.decompress(vextil.build_frame(127, 1, 99, 0), ctx_id=Link.ctx()),
             vextil.DecodeError, "fusion_receive_apply_failed"),
            (lambda: vextil.decompress("text", ctx_id=Link.ctx()), TypeError, None),
        ]
        for i, (call, error, text) in enumerate(cases):
            with self.subTest(case=i, error=error.__name__):
                with self.assertRaises(error) as caught:
                    call()
                self.assertIsInstance(caught.exception, (vextil.VextilError, TypeError, ValueError))
                if text is not None:
                    self.assertEqual(caught.exception.error_text, text)
        with self.assertRaises(vextil.ChecksumError) as caught:
            vextil.decompress(bad_crc, ctx_id=Link.ctx())
        self.assertEqual(caught.exception.meta["source_aid"], 1)

    def test_a_diff_beyond_slot_127_needs_a_forced_full(self):
        ctx = Link.ctx()
        line = lambda last: "d.s.AAAAAAAA|" + "".join(f"s{i}>u:1|" for i in range(64)) + f"z>u:{last}|"
        self.assertEqual(vextil.run_line(line(1), ctx_id=ctx)[0], 63)
        with self.assertRaises(vextil.EncodeError):
            vextil.run_line(line(2), ctx_id=ctx)  # slot 129 changed
        self.assertEqual(vextil.run_line(line(2), ctx_id=ctx, force_full=True)[0], 63)


if __name__ == "__main__":
    unittest.main()
