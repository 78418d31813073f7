"""The UDP link under loss, duplication, reordering and restarts, through the tool on loopback:
every reading the collector writes must be one that was sent, to the last value. A reading may
be missing (withheld, counted in the summary); it may never be wrong.

Run by CTest as `link_soak.py VEXTIL`. With `--report N` it sends N readings per case and prints
a table (written, correct, withheld, silently wrong) instead of running the tests.
"""
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

VEXTIL = ""
READINGS = 3000
DEVICES = 60
RATE = 3000  # frames per second


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def millis(t):
    return int(round(t * 1000 if t < 1e11 else t))


def reading_key(r):
    return r["device"], millis(r["timestamp"])


def same(sent, got):
    if sent["status"] != got["status"] or len(sent["sensors"]) != len(got["sensors"]):
        return False
    for a, b in zip(sent["sensors"], got["sensors"]):
        if (a["id"], a["status"], a["unit"]) != (b["id"], b["status"], b["unit"]):
            return False
        if round(a["value"] * 1e4) != round(b["value"] * 1e4):
            return False
    return all(sent.get(k) == got.get(k) for k in ("geohash", "url", "msg"))


class Case:
    """One run: the readings sent, the collectors' outputs and summaries."""

    def __init__(self, work, readings):
        self.work = work
        self.lines = readings
        self.sent = {}
        for line in readings:
            r = json.loads(line)
            self.sent.setdefault(reading_key(r), []).append(r)
        self.port = free_port()
        self.outputs = []
        self.summaries = []

    def path(self, name):
        return os.path.join(self.work, name)

    def input(self, name, lines):
        p = self.path(name)
        with open(p, "w") as f:
            f.write("".join(lines))
        return p

    def collector(self, *options):
        out = self.path("got%d.jsonl" % len(self.outputs))
        self.outputs.append(out)
        p = subprocess.Popen([VEXTIL, "receive", "--udp", "127.0.0.1:%d" % self.port,
                              "--readings", "--idle", "1.5", "-o", out, *options],
                             stderr=subprocess.PIPE, text=True)
        # It listens once it says so.
        while True:
            line = p.stderr.readline()
            if not line or "listening on" in line:
                break
        return p

    def end_collector(self, p, kill=False):
        if kill:
            p.kill()
        err = p.communicate(timeout=60)[1]
        self.summaries.append(err)
        return err

    def gateway(self, input_path, *options):
        return subprocess.Popen([VEXTIL, "send", "--udp", "127.0.0.1:%d" % self.port, "-q",
                                 "--rate", str(RATE), "--chunk", "8", *options, input_path],
                                stderr=subprocess.DEVNULL)

    def judge(self):
        written = correct = 0
        wrong = []
        for out in self.outputs:
            with open(out) as f:
                for line in f:
                    try:
                        got = json.loads(line)
                    except ValueError:
                        continue  # a line cut by kill -9 is visibly broken, not wrong
                    written += 1
                    if any(same(s, got) for s in self.sent.get(reading_key(got), [])):
                        correct += 1
                    else:
                        wrong.append(line.strip())
        withheld = 0
        for err in self.summaries:
            for line in err.splitlines():
                m = re.match(r"vextil receive: [\d,]+ frames.*?; ([\d,]+) withheld", line)
                if m:
                    withheld += int(m.group(1).replace(",", ""))
        return {"written": written, "correct": correct, "withheld": withheld, "wrong": wrong}


def readings(n, devices, seed=1):
    out = subprocess.run([VEXTIL, "generate", "--readings", str(n), "--devices", str(devices),
                          "--seed", str(seed)], capture_output=True, text=True, check=True).stdout
    return out.splitlines(keepends=True)


def impaired(work, lines, impairment, *gateway_options):
    c = Case(work, lines)
    rx = c.collector()
    c.gateway(c.input("in.jsonl", lines), "--impair", impairment, *gateway_options).wait(timeout=120)
    c.end_collector(rx)
    return c


def gateway_killed(work, lines, *restart_options, registry=True):
    """The gateway is killed (-9) half way and started again on the readings after."""
    c = Case(work, lines)
    rx = c.collector()
    half = len(lines) // 2
    tx_options = ["--registry", c.path("tx")] if registry else []
    first = c.gateway(c.input("a.jsonl", lines[:half]), *tx_options)
    time.sleep(0.6 * half / RATE)
    first.kill()
    first.wait()
    c.gateway(c.input("b.jsonl", lines[half:]), *tx_options, *restart_options).wait(timeout=120)
    c.end_collector(rx)
    return c


def collector_restarted(work, lines, kill, registry):
    """The collector stops half way (kill -9 or SIGTERM) and starts again a moment later."""
    c = Case(work, lines)
    rx_options = ["--registry", c.path("rx")] if registry else []
    rx = c.collector(*rx_options)
    gw = c.gateway(c.input("in.jsonl", lines))
    time.sleep(0.5 * len(lines) / RATE)
    if kill:
        rx.kill()
    else:
        rx.send_signal(signal.SIGTERM)
    c.end_collector(rx)
    time.sleep(0.3)
    rx = c.collector(*rx_options)
    gw.wait(timeout=120)
    c.end_collector(rx)
    return c


def cases():
    """(name, run, share): share is the part of the readings the network loses, for the bound
    on what may be withheld; None for the restarts, after which each template waits for one
    FULL frame."""
    return [
        ("loss 1%", lambda w, l: impaired(w, l, "loss=0.01,seed=1"), 0.01),
        ("loss 5%", lambda w, l: impaired(w, l, "loss=0.05,seed=2"), 0.05),
        ("loss 20%", lambda w, l: impaired(w, l, "loss=0.2,seed=3"), 0.2),
        ("loss 5%, duplicates 5%, reordering 5%",
         lambda w, l: impaired(w, l, "loss=0.05,dup=0.05,reorder=0.05,seed=4"), 0.1),
        ("loss 20%, duplicates 10%, reordering 10%",
         lambda w, l: impaired(w, l, "loss=0.2,dup=0.1,reorder=0.1,seed=5"), 0.3),
        ("loss 5% both ways (refresh requests lost too)",
         lambda w, l: impaired(w, l, "loss=0.05,back=0.05,seed=6"), 0.05),
        ("loss 5%, one-way link (no refresh request comes back), --refresh 0.5",
         lambda w, l: impaired(w, l, "loss=0.05,back=1,seed=7", "--refresh", "0.5"), None),
        ("gateway kill -9, restarted with its registry", lambda w, l: gateway_killed(w, l), None),
        ("gateway kill -9, restarted with its registry, --no-full-first",
         lambda w, l: gateway_killed(w, l, "--no-full-first"), None),
        ("gateway kill -9, restarted without a registry",
         lambda w, l: gateway_killed(w, l, registry=False), None),
        ("collector kill -9, restarted with its registry",
         lambda w, l: collector_restarted(w, l, kill=True, registry=True), None),
        ("collector SIGTERM, restarted with its registry",
         lambda w, l: collector_restarted(w, l, kill=False, registry=True), None),
        ("collector kill -9, restarted without a registry",
         lambda w, l: collector_restarted(w, l, kill=True, registry=False), None),
    ]


class LinkSoak(unittest.TestCase):
    def test_no_reading_is_ever_wrong(self):
        lines = readings(READINGS, DEVICES)
        for name, run, share in cases():
            with self.subTest(name), tempfile.TemporaryDirectory() as work:
                result = run(work, lines).judge()
                self.assertEqual(result["wrong"][:3], [], name)
                # Not vacuous: most readings come through, and what is missing is counted.
                self.assertGreater(result["correct"], READINGS // 3, (name, result["withheld"]))
                # Repaired within about a round trip: a loss costs a reading or two of its
                # template, a restart one per template.
                if share is not None:
                    self.assertLessEqual(result["withheld"], 2 * share * READINGS + 40, name)
                elif "one-way" not in name:
                    self.assertLessEqual(result["withheld"], 2 * DEVICES + 40, name)

    def test_stop_signals_end_both_sides_promptly(self):
        lines = readings(20000, DEVICES)
        with tempfile.TemporaryDirectory() as work:
            c = Case(work, lines)
            rx = c.collector()
            # A gateway on a live feed stops on SIGTERM, sends what it had read and says so.
            gw = subprocess.Popen([VEXTIL, "send", "--udp", "127.0.0.1:%d" % c.port],
                                  stdin=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            gw.stdin.write("".join(lines[:10]))
            gw.stdin.flush()
            time.sleep(0.5)
            gw.send_signal(signal.SIGTERM)
            err = gw.communicate(timeout=10)[1]
            gw.stdin.close()
            self.assertIn("vextil send: 10 readings", err)
            self.assertIn("10 of 10 frames sent", err)
            # A collector under a stream of frames stops within a second of SIGTERM.
            flood = c.gateway(c.input("in.jsonl", lines), "--rate", "20000")
            time.sleep(0.5)
            asked = time.monotonic()
            rx.send_signal(signal.SIGTERM)
            summary = c.end_collector(rx)
            self.assertLess(time.monotonic() - asked, 1.0, summary)
            self.assertIn("vextil receive: ", summary)
            flood.kill()
            flood.wait()


def report(n):
    lines = readings(n, 300)
    print("| case | written | correct | withheld | silently wrong |")
    print("|---|---:|---:|---:|---:|")
    for name, run, _ in cases():
        with tempfile.TemporaryDirectory() as work:
            r = run(work, lines).judge()
        print("| %s | %d | %d | %d | %d |" % (name, r["written"], r["correct"], r["withheld"],
                                             len(r["wrong"])))


if __name__ == "__main__":
    VEXTIL = sys.argv.pop(1)
    if len(sys.argv) > 2 and sys.argv[1] == "--report":
        RATE = 800
        report(int(sys.argv[2]))
    else:
        unittest.main()
