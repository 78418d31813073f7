"""Sender and Receiver as hosts use them: every status and unit comes back as it was sent
(codes and raw texts that look like codes alike), the objects close and guard their contexts,
and every refusal names the item and the reason."""
import os
import random
import shutil
import tempfile
import unittest

import vextil
from vextil import Fact, Reading

DEFAULT_UNITS = {"degC": "C", "percent": "%", "hPa": "P", "kWh": "E", "deg": "D"}
DEFAULT_STATUSES = {"online": "1", "offline": "0", "ok": "k", "degraded": "d",
                    "maintenance": "m", "fault": "f", "stale": "s", "moving": "v", "parked": "p"}

# SenML units, the demo generator's, the codes above as raw texts, other spellings of table
# names, and texts the unit rules rewrite (numbers, SI prefixes, "unknown", blanks, "Z", "~").
UNITS = ("m kg g s A K cd mol Hz rad sr N Pa J W C V F Ohm S Wb T H Cel lm lx Bq Gy Sv kat m2 "
         "m3 l m/s m/s2 m3/s l/s W/m2 cd/m2 bit bit/s lat lon pH dB dBW Bspl count / % %RH %EL "
         "EL 1/s 1/min beat/min beats S/m B VA VAs var vars J/m kg/m3 deg ms min h MHz kW kVA "
         "kvar Ah Wh kWh varh kvarh kVAh Wh/km KiB GB Mbit/s B/s MB/s mV mA dBm ug/m3 mm/h m/h "
         "ppm /100m mm cm km km/h degC percent hPa UVI P E D Z z DEGC Percent unknown Unknown "
         "1000W 1kW 0.5m 15 1.5 ~ ~JQ \u00b0C \u00b5s").split() + [
             "", " m", "m ", "m / s", "m\u00a0"]
STATUSES = ("online offline ok degraded maintenance fault stale moving parked 1 0 k d m f s v p "
            "ONLINE Ok unknown Z ~ ~MQ").split() + ["", "on line", "\u00e9tat"]


class Escapes(unittest.TestCase):
    def test_every_status_and_unit_comes_back_as_sent(self):
        rng = random.Random(8428)
        tables = [(DEFAULT_UNITS, DEFAULT_STATUSES), ({}, {}),
                  ({"Cel": "C", "C": "Cel", "m": "s", "s": "m"}, {"ok": "1", "1": "ok"})]
        for units, statuses in tables:
            with self.subTest(units=units, statuses=statuses), \
                    vextil.Compressor(units=units, statuses=statuses) as comp, \
                    vextil.Sender(comp) as tx, vextil.Receiver.for_compressor(comp) as rx:
                facts = []
                for i in range(300):
                    readings = tuple(
                        Reading(f"s{k}", rng.choice(STATUSES),
                                rng.randrange(-10 ** 9, 10 ** 9) / 10 ** 4, rng.choice(UNITS))
                        for k in range(rng.randrange(1, 7)))
                    facts.append(Fact(rng.choice(["ws-1", "pm 7", "\u00fcber"]),
                                      rng.choice(STATUSES), 1709251200000 + i, readings))
                # Twice: the second batch finds every text in the sender's caches, which the
                # compiled helper then reads instead of the binding's code.
                items = [(7, f) for f in facts]
                frames = tx.send_batch(items) + tx.send_batch(items)
                for fact, frame in zip(facts + facts, frames):
                    self.assertEqual(rx.receive_fact(frame), fact)

    def test_escapes_and_the_names_they_must_not_meet(self):
        names = vextil.CodeNames(DEFAULT_UNITS, DEFAULT_STATUSES)
        for text, back in [("~JQ", "%"), ("~T05MSU5F", "ONLINE"), ("~", ""), ("~J", "~J"),
                           ("~JR", "~JR"),  # stray bits in the last character: no escape
                           ("~_w", "~_w"),  # bytes that are not UTF-8
                           ("~JQ==", "~JQ==")]:
            with self.subTest(text):
                self.assertEqual(names.status(text), back)
                self.assertEqual(names.unit(text), back)
        for table in ({"units": {"~x": "X"}}, {"statuses": {"ok": "~k"}}):
            with self.subTest(table), self.assertRaises(vextil.InvalidInputError):
                vextil.Compressor(**table)


class Precisions(unittest.TestCase):
    def test_values_come_back_at_every_precision(self):
        rng = random.Random(18)
        for precision in range(19):
            with self.subTest(precision=precision), \
                    vextil.Compressor(precision=precision) as comp, \
                    vextil.Sender(comp) as tx, vextil.Receiver.for_compressor(comp) as rx:
                # Integers on the wire of up to 15 significant digits, up to 10**18.
                texts = ["0", "1", "-1"]
                for _ in range(60):
                    n = rng.randrange(10 ** rng.randrange(1, 16)) * 10 ** rng.randrange(4)
                    digits = str(n).rjust(precision + 1, "0")
                    text = (digits[:len(digits) - precision] + "." + digits[-precision:]
                            if precision else digits)
                    texts.append(("-" if rng.random() < 0.5 else "") + text)
                values = [float(t) for t in texts]
                fact = Fact("d", "online", 1709251200000,
                            tuple(Reading(f"s{i}", "ok", v) for i, v in enumerate(values[:60])))
                back = rx.receive_fact(tx.send(1, fact))
                self.assertEqual([r.value for r in back.readings], values[:60])


class Lifetimes(unittest.TestCase):
    def setUp(self):
        self.comp = vextil.Compressor(units=DEFAULT_UNITS, statuses=DEFAULT_STATUSES)

    def fact(self, value, sensors=1):
        return Fact("dev", "online", 1709251200000,
                    tuple(Reading(f"s{i}", "ok", value, "degC") for i in range(sensors)))

    def test_close_and_with(self):
        with vextil.Sender(self.comp) as tx:
            frame = tx.send(1, self.fact(1.0))
        rx = vextil.Receiver.for_compressor(self.comp)
        rx.close()
        rx.close()  # closing again does nothing
        for closed, call in [(tx, lambda: tx.send(1, self.fact(1.0))),
                             (tx, lambda: tx.send_batch([(1, self.fact(1.0))])),
                             (tx, lambda: tx.reset_agent(1)),
                             (rx, lambda: rx.receive(frame)),
                             (rx, lambda: rx.receive_many([frame])),
                             (rx, lambda: rx.__enter__())]:
            with self.subTest(closed=closed), self.assertRaises(vextil.HandleClosedError):
                call()
        self.comp.close()
        with self.assertRaises(vextil.HandleClosedError):
            vextil.Sender(self.comp)

    def test_live_contexts_outlast_the_objects_made_and_dropped_after_them(self):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        tx = vextil.Sender(self.comp, registry_root=root)  # it goes on with DIFF frames
        rx = vextil.Receiver.for_compressor(self.comp)
        rx.receive(tx.send(1, self.fact(1.0)))
        for _ in range(2100):  # more contexts than the library keeps
            vextil.Sender(self.comp).send(2, self.fact(3.0))
        diff = tx.send(1, self.fact(2.0))
        self.assertEqual(diff[0], vextil.CMD_DATA_DIFF)
        self.assertEqual(rx.receive_fact(diff).readings[0].value, 2.0)

    def test_more_open_objects_than_fit_are_refused(self):
        opened = []
        try:
            while len(opened) < vextil.MAX_LIVE_ENDPOINTS + 1:
                opened.append(vextil.Receiver())
        except vextil.VextilError as e:
            self.assertIn("close some", str(e))
        self.assertLessEqual(len(opened), vextil.MAX_LIVE_ENDPOINTS)
        opened.pop().close()
        opened.append(vextil.Sender(self.comp))  # a closed one's place is free again
        with self.assertRaises(vextil.VextilError):
            vextil.Receiver()
        vextil.Receiver(ctx_id=5)  # contexts the host chooses are its own to count
        for o in opened:
            o.close()


class Refusals(unittest.TestCase):
    def setUp(self):
        self.comp = vextil.Compressor(units=DEFAULT_UNITS, statuses=DEFAULT_STATUSES)
        self.root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.root)

    def test_batch_items_that_give_no_frame_say_which_and_why(self):
        tx = vextil.Sender(self.comp)
        good = Fact("dev", "online", 1709251200000, (Reading("t", "ok", 1.0, "degC"),))
        got = tx.send_batch([(1, good), (2, b"\x00\x00"), (1, good)])
        self.assertIsInstance(got[0], bytes)
        self.assertIsInstance(got[2], bytes)
        self.assertIsInstance(got[1], vextil.SendError)
        self.assertEqual((got[1].index, got[1].aid), (1, 2))
        self.assertIn("item 1 (aid 2): the fact record is malformed", str(got[1]))

        wide = Fact("dev", "online", 1, tuple(Reading(f"s{i}", "ok", 1.0) for i in range(65)))
        for call in (lambda: tx.send(3, wide), lambda: tx.send_batch([(1, good), (3, wide)])):
            with self.assertRaisesRegex(vextil.InvalidInputError, "65 readings, more than the 64"):
                call()

    def test_the_force_full_hint_only_where_it_helps(self):
        tx = vextil.Sender(self.comp)
        short = Fact("dev", "online", 1, (Reading("t", "ok", 1.0, "u"),))
        long = Fact("dev", "online", 2, (Reading("t", "ok", 1.0, "u" * 300),))
        tx.send(1, short)
        tx.send(1, long, force_full=True)
        with self.assertRaisesRegex(vextil.SendError, "force_full=True"):
            tx.send(1, Fact("dev", "online", 3, (Reading("t", "ok", 1.0, "v" * 300),)))

    def test_an_agent_out_of_template_ids_is_reset(self):
        tx = vextil.Sender(self.comp, registry_root=self.root)
        shapes = [Fact("dev", f"st{i}", 1, (Reading("t", "ok", 1.0),)) for i in range(233)]
        frames = tx.send_batch([(9, f) for f in shapes])
        self.assertTrue(all(isinstance(f, bytes) for f in frames[:232]))
        error = frames[232]
        self.assertIsInstance(error, vextil.SendError)
        self.assertIn("Sender.reset_agent(9)", str(error))
        self.assertNotIn("force_full", str(error))
        with self.assertRaises(vextil.SendError):
            tx.send(9, shapes[232], force_full=True)

        tx.send(10, shapes[0])  # another agent, kept in its file
        tx.reset_agent(9)
        self.assertFalse(os.path.exists(os.path.join(self.root, "00", "00", "9.json")))
        frame = tx.send(9, shapes[232])
        header = vextil.parse_header(frame)
        self.assertEqual((frame[0], header.tid), (vextil.CMD_DATA_FULL, 24))
        # The other agent goes on from its file: a HEART, not a FULL.
        self.assertEqual(tx.send(10, shapes[0])[0], vextil.CMD_DATA_HEART)


if __name__ == "__main__":
    unittest.main()
