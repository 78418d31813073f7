"""Fusion states held by the host through the vextil binding: seed, apply and receive."""
import unittest

import vextil
from vextil._native import lib


def line(ts, *values):
    token = vextil.timestamp_token(ts)
    return f"dev.1.{token}|" + "".join(f"s{i}>0.C:{v}|" for i, v in enumerate(values))


class StateRoundTrip(unittest.TestCase):
    def setUp(self):
        self.tx = vextil.FusionState()
        self.rx = vextil.FusionState()
        self.addCleanup(self.tx.close)
        self.addCleanup(self.rx.close)

    def test_sender_and_receiver_states_rebuild_every_line(self):
        lines = [line(100, "a", "b", "c"), line(200, "a", "x", "c"), line(300, "a", "x", "c"),
                 line(400, "", "y" * 255, "c")]
        kinds = [(63, 7), (170, 2), (127, 0), (170, 2)]
        for n, (text, (command, flags)) in enumerate(zip(lines, kinds)):
            with self.subTest(line=n):
                d = vextil.decompose(text)
                body = self.tx.apply(5, d.signature, d.values)
                self.assertEqual((body.command, body.tid, body.flags), (command, 24, flags))
                self.assertEqual(vextil.FusionBody.from_bytes(body.to_bytes()), body)
                if body.is_full:
                    # A FULL body travels as the line; the receiver installs its template.
                    self.rx.seed(5, [vextil.Template(body.tid, d.signature, d.values)])
                    continue
                rebuilt = self.rx.receive(5, body.command, body.tid, d.token, body.payload)
                self.assertEqual(rebuilt.decode(), text)

    def test_seeded_templates_set_tids_and_skip_the_full(self):
        d = vextil.decompose(line(100, "a", "b"))
        self.tx.seed(5, [(9, d.signature, d.values), (5, b"other.{TS}|", [])])
        self.assertEqual(self.tx.apply(5, d.signature, d.values)[:3], (127, 9, 0))
        new = vextil.decompose("new.1.AAAAAAAA|")
        self.assertEqual(self.tx.apply(5, new.signature, new.values).tid, 10)
        self.assertEqual(self.tx.apply(6, new.signature, new.values).tid, 24)  # other agent
        self.tx.seed(5, [])
        self.assertEqual(self.tx.apply(5, new.signature, new.values).tid, 1)
        self.assertEqual(self.tx.apply(5, d.signature, ["a", "b"], force_full=True).command, 63)

    def test_refusals_raise(self):
        d = vextil.decompose(line(100, *["v"] * 65))  # 130 slots
        self.tx.apply(1, d.signature, d.values)
        changed = list(d.values)
        changed[128] = b"w"
        cases = [
            (lambda: self.tx.apply(1, d.signature, changed), vextil.EncodeError),
            (lambda: self.tx.apply(1, d.signature, [b"x" * 256] + changed[1:]), vextil.EncodeError),
            (lambda: self.tx.receive(1, 127, 99, "AAAAAAAA"), vextil.DecodeError),
            (lambda: self.tx.receive(1, 63, 24, "AAAAAAAA"), vextil.DecodeError),
            (lambda: self.tx.receive(1, 170, 24, "AAAAAAAA", b"\x01"), vextil.DecodeError),
            (lambda: self.tx.seed(1, [(2**32, b"s", [])]), ValueError),
            (lambda: self.tx.apply(2**32, b"s", []), ValueError),
            (lambda: self.tx.seed(1, [(1, 5, [])]), TypeError),
        ]
        for i, (call, error) in enumerate(cases):
            with self.subTest(case=i), self.assertRaises(error):
                call()
        self.assertEqual(self.tx.apply(1, d.signature, changed, force_full=True).flags, 6)

    def test_templates_installed_behind_the_objects_back_are_still_read_once(self):
        # A seed through the raw handle is unseen by the object, which sizes its first buffer
        # from the templates it knows of: the DIFF result must come back all the same.
        values = [b"v" * 200] * 40
        signature = b"big.{TS}|" + b"s>\x01:\x01|" * 20
        blob = (b"\x00\x00\x00\x05\x00\x00\x00\x01" + (24).to_bytes(4, "big")
                + len(signature).to_bytes(4, "big") + signature + (40).to_bytes(4, "big")
                + b"".join(len(v).to_bytes(4, "big") + v for v in values))
        self.assertEqual(lib.qv_fusion_state_seed_v1(self.rx.handle, blob, len(blob)), 1)
        rebuilt = self.rx.receive(5, 170, 24, "AAAAAAAA", bytes([0, 0, 0, 0, 1, 1, ord("w")]))
        expected = signature.replace(b"{TS}", b"AAAAAAAA")
        for v in [b"w"] + values[1:]:
            expected = expected.replace(b"\x01", v, 1)
        self.assertEqual(rebuilt, expected)
        self.assertEqual(self.rx.receive(5, 127, 24, "AAAAAAAA"), expected)


if __name__ == "__main__":
    unittest.main()
