"""The datagram link of the binding: a LinkReceiver never gives a wrong reading, whatever the
carrier loses, repeats or reorders, and it speaks the vextil tool's carriage both ways (a
Python gateway to `vextil receive --udp`, `vextil send --udp` to a Python collector), with and
without a key. The link needs the compiled helper: on the pure path these tests are skipped,
and the link says why it cannot be made."""
import json
import os
import random
import socket
import subprocess
import tempfile
import time
import unittest

import vextil
from vextil import Fact, Reading

from test_binding_roads import fact_of, sample

TOOL = os.environ.get("VEXTIL_TOOL")
KEY = b"0123456789abcdef0123456789abcdef"


def without_meta(readings):
    return {k: v for k, v in readings.items() if k != "__packet_meta__"}


@unittest.skipUnless(vextil.SPEEDUPS, "the link needs the compiled helper")
class Link(unittest.TestCase):
    def setUp(self):
        self.comp = vextil.Compressor()
        self.addCleanup(self.comp.close)
        self.items = [(i % 7, fact_of(r)) for i, r in enumerate(sample())]
        # What each reading must come back as: a receiver that missed nothing.
        clean_tx, clean_rx = vextil.Sender(self.comp), vextil.Receiver()
        self.truth = [without_meta(clean_rx.receive(f)) for f in clean_tx.send_batch(self.items)]

    def test_nothing_wrong_under_loss_repeats_and_reordering(self):
        for loss, dup, reorder in [(0.05, 0.05, 0.05), (0.2, 0.1, 0.1)]:
            with self.subTest(loss=loss, dup=dup, reorder=reorder):
                rng = random.Random(7)
                tx = vextil.LinkSender(vextil.Sender(self.comp), key=KEY)
                rx = vextil.LinkReceiver(vextil.Receiver(), key=KEY)
                right = withheld = 0
                for start in range(0, len(self.items), 8):
                    batch = self.items[start:start + 8]
                    carried = []
                    for i, d in enumerate(tx.send_batch(batch)):
                        if rng.random() < loss:
                            continue
                        carried.append((start + i, d))
                        if rng.random() < dup:
                            carried.append((start + i, d))
                    for k in range(len(carried) - 1):
                        if rng.random() < reorder:
                            carried[k], carried[k + 1] = carried[k + 1], carried[k]
                    for index, d in carried:
                        try:
                            got = rx.receive(d)
                        except vextil.FrameWithheld:
                            withheld += 1
                            continue
                        if got is not None:
                            self.assertEqual(without_meta(got), self.truth[index], index)
                            right += 1
                    for request in rx.refresh_requests():  # the back channel loses nothing
                        self.assertTrue(tx.take_refresh(request))
                self.assertGreater(right, len(self.items) // 2)
                self.assertEqual(withheld, rx.withheld + rx.late)
                self.assertGreater(tx.refresh_taken, 0)

    def test_a_late_full_frame_is_never_applied(self):
        # FULL, DIFF 1, DIFF 2, the FULL again, DIFF 3: DIFF 3's values come back.
        tx = vextil.LinkSender(vextil.Sender(self.comp))
        rx = vextil.LinkReceiver(vextil.Receiver())
        facts = [Fact("dev", "online", 1709251200000 + 1000 * i,
                      [Reading("t", "ok", 20.0 + i, "degC")]) for i in range(4)]
        d = tx.send_batch([(1, f) for f in facts])
        self.assertEqual(rx.receive(d[0])["s1_v"], 20.0)
        self.assertEqual(rx.receive(d[1])["s1_v"], 21.0)
        self.assertEqual(rx.receive(d[2])["s1_v"], 22.0)
        with self.assertRaises(vextil.FrameWithheld) as late:
            rx.receive(d[0])
        self.assertEqual(late.exception.error, "late_frame")
        self.assertIsNone(rx.receive(d[2]))  # a repeat
        self.assertEqual(rx.receive(d[3])["s1_v"], 23.0)

    def test_a_lost_frame_is_withheld_until_the_full_frame_it_asks_for(self):
        tx = vextil.LinkSender(vextil.Sender(self.comp), key=KEY)
        rx = vextil.LinkReceiver(vextil.Receiver(), key=KEY)
        facts = [Fact("dev", "online", 1709251200000 + 1000 * i,
                      [Reading("t", "ok", 20.0 + i, "degC")]) for i in range(5)]
        d = tx.send_batch([(1, f) for f in facts[:3]])
        rx.receive(d[0])
        with self.assertRaises(vextil.FrameWithheld) as gap:  # d[1] was lost
            rx.receive(d[2])
        self.assertEqual((gap.exception.error, gap.exception.aid), ("template_out_of_step", 1))
        [request] = rx.refresh_requests()
        self.assertEqual(len(request), 15 + 16)
        forged = request[:-1] + bytes([request[-1] ^ 1])
        self.assertFalse(tx.take_refresh(forged))
        self.assertTrue(tx.take_refresh(request))
        self.assertFalse(tx.take_refresh(request))  # the same request again: a replay
        d = tx.send_batch([(1, f) for f in facts[3:]])
        self.assertEqual(rx.receive(d[0])["__packet_meta__"]["base_cmd"], 63)
        self.assertEqual(rx.receive(d[1])["s1_v"], 24.0)
        with self.assertRaises(vextil.FrameError):
            rx.receive(d[1][:-1] + bytes([d[1][-1] ^ 1]))  # an altered tag

    @unittest.skipUnless(TOOL, "VEXTIL_TOOL names no vextil to talk to")
    def test_a_python_gateway_and_the_vextil_collector(self):
        with tempfile.TemporaryDirectory() as work:
            key = os.path.join(work, "key")
            with open(key, "wb") as f:
                f.write(KEY)
            os.chmod(key, 0o600)
            out = os.path.join(work, "got.jsonl")
            rx = subprocess.Popen([TOOL, "receive", "--udp", "127.0.0.1:0", "--key-file", key,
                                   "--idle", "1", "-o", out], stderr=subprocess.PIPE, text=True)
            line = rx.stderr.readline()
            port = int(line.rsplit(":", 1)[1])
            tx = vextil.LinkSender(vextil.Sender(self.comp), key=KEY)
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.connect(("127.0.0.1", port))
                s.setblocking(False)
                for n, start in enumerate(range(0, len(self.items), 8)):
                    for i, d in enumerate(tx.send_batch(self.items[start:start + 8])):
                        if (start + i) % 11 != 5:  # every 11th datagram is lost
                            s.send(d)
                    while True:
                        try:
                            tx.take_refresh(s.recv(64))
                        except BlockingIOError:
                            break
                    if n % 4 == 3:
                        time.sleep(0.02)  # room for the collector's requests to come back
            err = rx.communicate(timeout=30)[1]
            with open(out) as f:
                objects = [json.loads(x) for x in f]
            good = [o for o in objects if "error" not in o]
            truth = {(t["id"], t["t_raw"]): t for t in self.truth}
            for o in good:
                self.assertEqual(without_meta(o), truth[(o["id"], o["t_raw"])])
            self.assertGreater(len(good), len(self.items) // 2, err)
            self.assertIn("withheld", err)

    @unittest.skipUnless(TOOL, "VEXTIL_TOOL names no vextil to talk to")
    def test_the_vextil_gateway_and_a_python_collector(self):
        with tempfile.TemporaryDirectory() as work, \
                socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            readings = os.path.join(work, "r.jsonl")
            subprocess.run([TOOL, "generate", "--readings", "400", "--devices", "20", "-o",
                            readings], check=True)
            s.bind(("127.0.0.1", 0))
            s.settimeout(1.0)
            tx = subprocess.Popen([TOOL, "send", "--udp", "127.0.0.1:%d" % s.getsockname()[1],
                                   "--rate", "2000", "--chunk", "4", "--impair",
                                   "loss=0.1,seed=3", readings], stderr=subprocess.DEVNULL)
            rx = vextil.LinkReceiver(vextil.Receiver())
            sent = {}
            with open(readings) as f:
                for line in f:
                    r = json.loads(line)
                    t = r["timestamp"]
                    sent[(r["device"], round(t * 1000) if t < 1e11 else t)] = r
            right = withheld = 0
            while True:
                try:
                    d, source = s.recvfrom(65536)
                except socket.timeout:
                    break
                try:
                    got = rx.receive(d)
                except vextil.FrameWithheld:
                    withheld += 1
                    continue
                for request in rx.refresh_requests():
                    s.sendto(request, source)
                if got is None:
                    continue
                r = sent[(got["id"], got["t_raw"])]
                values = [got["s%d_v" % (k + 1)] for k in range(len(r["sensors"]))]
                self.assertEqual(values, [round(x["value"], 4) for x in r["sensors"]])
                right += 1
            tx.wait(timeout=30)
            self.assertGreater(withheld, 0)
            self.assertGreater(right, 200)


class WithoutTheHelper(unittest.TestCase):
    def test_the_link_says_what_it_needs(self):
        from vextil import _accel
        helper, _accel.speedups = _accel.speedups, None
        try:
            with vextil.Compressor() as comp, self.assertRaises(vextil.VextilError) as e:
                vextil.LinkSender(vextil.Sender(comp))
            self.assertIn("compiled helper", str(e.exception))
        finally:
            _accel.speedups = helper


if __name__ == "__main__":
    unittest.main()
