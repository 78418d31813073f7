#!/usr/bin/env python3
"""The Python binding against MessagePack + zstd with a trained dictionary, side by side in one
process, on the demo's sample of readings.

Sending: the binding's batch call (Fact records built beforehand, 1,000 per call) against a
SenML-style dict per reading (built beforehand from the same records, as a host that speaks
MessagePack holds its readings) packed with MessagePack and compressed by zstd at level 3 with
a dictionary trained on the sample. Receiving: the binding's
receiving object (frames to dicts of readings, 1,000 frames per call, and one frame per call)
against zstd decompression and MessagePack unpacking into a dict. Rows below the line are for
information: the binding's pure-Python paths (without the compiled helper) and named records.

Every path is first checked to give back the readings that were sent. Then each pass runs
every path over all readings, the paths taking turns every 1,000 readings, so a machine whose
load changes slows them alike and the ratios hold. Each step's results are dropped before the
next step, as a collector consumes a chunk and moves on (their freeing is not timed): holding
every result of a pass would time the first touch of new memory rather than the calls. An untimed pass comes first, and
the median of the timed passes is reported, by the process's CPU time (--clock cpu, the
default: time spent waiting for a core on a busy machine is left out) or by the wall clock
(--clock wall).

Needs python3-msgpack and python3-zstandard, and the binding: the checkout's build (--build)
or an installed one.

    python3 bench/compare_python.py --build build            # generates the sample with
                                                             # build/tools/vextil generate
    python3 bench/compare_python.py --sample readings.jsonl  # or uses the given readings
"""
from __future__ import annotations

import argparse
import gc
import json
import math
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Callable, Dict, List, Optional, Tuple

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# The tool's default code tables (vextil send without --config), so that the frames are the
# ones `vextil send` writes.
UNITS = {"degC": "C", "percent": "%", "hPa": "P", "kWh": "E", "deg": "D"}
STATUSES = {"online": "1", "offline": "0", "ok": "k", "degraded": "d", "maintenance": "m",
            "fault": "f", "stale": "s", "moving": "v", "parked": "p"}
BATCH = 1000
DICTIONARY_SIZE = 16 * 1024
ZSTD_LEVEL = 3


def parse_args() -> argparse.Namespace:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--build", default=os.path.join(ROOT, "build"),
                   help="build folder holding src/ (the library), python/ (the helper) and "
                        "tools/vextil (default: the checkout's build)")
    p.add_argument("--sample", help="readings as JSON Lines (default: generated)")
    p.add_argument("--readings", type=int, default=20000, help="generated readings")
    p.add_argument("--devices", type=int, default=300, help="generated devices")
    p.add_argument("--passes", type=int, default=5, help="timed passes per path")
    p.add_argument("--clock", choices=["cpu", "wall"], default="cpu",
                   help="time passes by the process's CPU time or by the wall clock")
    return p.parse_args()


def import_binding(build: str):
    for path in (os.path.join(ROOT, "python"), os.path.join(build, "python"),
                 os.path.join(build, "src")):
        if os.path.isdir(path):
            sys.path.insert(0, path)
    import vextil
    return vextil


def load_sample(args: argparse.Namespace) -> List[dict]:
    if args.sample:
        path = args.sample
    else:
        tool = os.path.join(args.build, "tools", "vextil")
        path = os.path.join(tempfile.mkdtemp(prefix="compare-python-"), "sample.jsonl")
        subprocess.run([tool, "generate", "--readings", str(args.readings), "--devices",
                        str(args.devices), "-o", path], check=True)
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f if line.strip()]


def agent_id(device: str) -> int:
    """The aid `vextil send` gives a reading without "aid": FNV-1a of the device id."""
    h = 2166136261
    for b in device.encode("utf-8"):
        h = ((h ^ b) * 16777619) & 0xFFFFFFFF
    return h


# --- what every path must give back ----------------------------------------------------------

Normal = Tuple


def recorded_ms(t: float) -> int:
    return int(t * 1000) if t < 1e11 else int(t)


def normal_sent(r: dict) -> Normal:
    url = r.get("url")
    if url is not None and not re.match(r"[A-Za-z][A-Za-z0-9+.-]*://", url):
        url = "https://" + url  # the receiver puts "https://" in front of a url without scheme
    return (r["device"], r["status"], recorded_ms(r["timestamp"]),
            tuple((s["id"], s["status"], round(s["value"], 4), s["unit"]) for s in r["sensors"]),
            r.get("geohash"), url, r.get("msg"))


def normal_fact(f) -> Normal:
    return (f.device_id, f.status, f.timestamp,
            tuple((x.sensor_id, x.status, round(x.value, 4), x.unit) for x in f.readings),
            f.geohash, f.url, f.msg)


def normal_senml(d: dict) -> Normal:
    return (d["bn"], d["st"], recorded_ms(d["bt"]),
            tuple((e["n"], e["st"], round(e["v"], 4), e["u"]) for e in d["e"]),
            d.get("gh"), d.get("url"), d.get("msg"))


def check(name: str, got: List[Normal], want: List[Normal], ignore_msg: bool = False) -> None:
    bad = [(i, g, w) for i, (g, w) in enumerate(zip(got, want))
           if (g[:6] if ignore_msg else g) != (w[:6] if ignore_msg else w)]
    if len(got) != len(want) or bad:
        i, g, w = bad[0] if bad else (len(got), None, None)
        sys.exit(f"{name}: reading {i} did not come back as sent:\n  sent     {w}\n  received {g}")


# --- the paths ------------------------------------------------------------------------------

class Paths:
    def __init__(self, vextil, readings: List[dict]) -> None:
        import msgpack
        import zstandard
        self.vextil = vextil
        self.msgpack = msgpack
        self.facts = [(agent_id(r["device"]), vextil.Fact(
            r["device"], r["status"], r["timestamp"],
            [vextil.Reading(s["id"], s["status"], s["value"], s["unit"]) for s in r["sensors"]],
            r.get("geohash"), r.get("url"), r.get("msg"))) for r in readings]
        self.comp = vextil.Compressor(units=UNITS, statuses=STATUSES)
        self.senml_records = [self.senml(f) for _, f in self.facts]
        samples = [msgpack.packb(d) for d in self.senml_records]
        self.zdict = zstandard.train_dictionary(DICTIONARY_SIZE, samples)
        self.zc = zstandard.ZstdCompressor(level=ZSTD_LEVEL, dict_data=self.zdict,
                                           write_dict_id=False)
        self.zd = zstandard.ZstdDecompressor(dict_data=self.zdict)
        self.frames: List[bytes] = []
        self.messages: List[bytes] = []

    @staticmethod
    def senml(fact) -> dict:
        d = {"bn": fact.device_id, "bt": fact.timestamp, "st": fact.status,
             "e": [{"n": r.sensor_id, "st": r.status, "v": r.value, "u": r.unit}
                   for r in fact.readings]}
        if fact.geohash is not None:
            d["gh"] = fact.geohash
        if fact.url is not None:
            d["url"] = fact.url
        if fact.msg is not None:
            d["msg"] = fact.msg
        return d

    # Each path runs over the readings in steps of BATCH readings, so that the runner can
    # interleave the paths step by step; a path's state (sender, receiver) lives for one pass.

    def send_batch(self) -> Callable[[int], list]:
        tx = self.vextil.Sender(self.comp)
        return lambda i: tx.send_batch(self.facts[i:i + BATCH])

    def send_msgpack(self) -> Callable[[int], list]:
        packb, compress = self.msgpack.packb, self.zc.compress
        return lambda i: [compress(packb(d)) for d in self.senml_records[i:i + BATCH]]

    def receive_many(self) -> Callable[[int], list]:
        rx = self.vextil.Receiver()
        return lambda i: rx.receive_many(self.frames[i:i + BATCH])

    def receive_each(self) -> Callable[[int], list]:
        receive = self.vextil.Receiver().receive
        return lambda i: [receive(f) for f in self.frames[i:i + BATCH]]

    def receive_facts(self) -> Callable[[int], list]:
        receive = self.vextil.Receiver.for_compressor(self.comp).receive_fact
        return lambda i: [receive(f) for f in self.frames[i:i + BATCH]]

    def receive_msgpack(self) -> Callable[[int], list]:
        unpackb, decompress = self.msgpack.unpackb, self.zd.decompress
        return lambda i: [unpackb(decompress(m)) for m in self.messages[i:i + BATCH]]

    def run(self, path: Callable[[], Callable[[int], list]]) -> list:
        """One whole pass of a path, untimed."""
        step = path()
        out: list = []
        for i in range(0, len(self.facts), BATCH):
            out += step(i)
        return out


def without_helper(vextil, path):
    """A path on the binding's pure-Python paths."""
    from vextil import _accel

    def pure():
        step = path()

        def pure_step(i: int) -> list:
            saved, _accel.speedups = _accel.speedups, None
            try:
                return step(i)
            finally:
                _accel.speedups = saved
        return pure_step
    return pure


def timed_passes(paths: Paths, everything: list, passes: int,
                 clock: Callable[[], float]) -> Dict[str, List[float]]:
    """Per path, the time of each pass. Within a pass the paths take turns step by step, so a
    machine whose load changes slows them alike; a step's results are dropped, untimed, before
    the next step. One untimed pass first brings every path's memory to its steady state."""
    times: Dict[str, List[float]] = {name: [] for _, name, _, _ in everything}
    for p in range(passes + 1):
        steps = [(name, path()) for _, name, path, _ in everything]
        spent = {name: 0.0 for name, _ in steps}
        for i in range(0, len(paths.facts), BATCH):
            for name, step in steps:
                gc.collect(0)
                t = clock()
                out = step(i)
                spent[name] += clock() - t
                del out
        gc.collect()
        if p > 0:
            for name, t in spent.items():
                times[name].append(t)
    return times


def main() -> None:
    args = parse_args()
    vextil = import_binding(args.build)
    readings = load_sample(args)
    n = len(readings)
    paths = Paths(vextil, readings)
    want = [normal_sent(r) for r in readings]
    rx_names = vextil.Receiver.for_compressor(paths.comp)

    # Each path checked before it is timed.
    paths.frames = paths.run(paths.send_batch)
    paths.messages = paths.run(paths.send_msgpack)
    if any(f is None for f in paths.frames):
        sys.exit("send_batch: an item gave no frame")
    check("Receiver.receive_many", [normal_fact(rx_names.fact_of(d))
                                    for d in paths.run(paths.receive_many)], want)
    check("Receiver.receive", [normal_fact(rx_names.fact_of(d))
                               for d in paths.run(paths.receive_each)], want)
    check("Receiver.receive_fact", [normal_fact(f) for f in paths.run(paths.receive_facts)],
          want)
    check("msgpack + zstd", [normal_senml(d) for d in paths.run(paths.receive_msgpack)], want)
    if vextil.SPEEDUPS:
        if paths.run(without_helper(vextil, paths.send_batch)) != paths.frames:
            sys.exit("send_batch without the helper gave other frames")
        check("Receiver.receive_many without the helper",
              [normal_fact(rx_names.fact_of(d))
               for d in paths.run(without_helper(vextil, paths.receive_many))], want)

    rows: List[Tuple[str, str, Callable[[], object], Optional[float]]] = [
        ("send", "vextil Sender.send_batch, 1,000 facts per call", paths.send_batch,
         sum(map(len, paths.frames)) / n),
        ("send", "msgpack + zstd dict, per reading (dicts built beforehand)", paths.send_msgpack,
         sum(map(len, paths.messages)) / n),
        ("receive", "vextil Receiver.receive_many, 1,000 frames per call", paths.receive_many,
         None),
        ("receive", "vextil Receiver.receive, per frame", paths.receive_each, None),
        ("receive", "zstd dict + msgpack unpack, per reading", paths.receive_msgpack, None),
    ]
    info = []
    if vextil.SPEEDUPS:
        info += [
            ("send", "  without the compiled helper: send_batch",
             without_helper(vextil, paths.send_batch), None),
            ("receive", "  without the compiled helper: receive_many",
             without_helper(vextil, paths.receive_many), None),
            ("receive", "  without the compiled helper: receive",
             without_helper(vextil, paths.receive_each), None),
        ]
    info.append(("receive", "  Receiver.receive_fact, per frame (named records)",
                 paths.receive_facts, None))
    everything = rows + info

    clock = time.process_time if args.clock == "cpu" else time.perf_counter
    times = timed_passes(paths, everything, args.passes, clock)
    ns = {name: statistics.median(t) / n * 1e9 for name, t in times.items()}
    rival = {"send": ns[rows[1][1]], "receive": ns[rows[4][1]]}

    print(f"{n} readings of {len({r['device'] for r in readings})} devices, "
          f"{sum(len(r['sensors']) for r in readings) / n:.2f} sensors per reading; "
          f"Python {sys.version.split()[0]}, compiled helper "
          f"{'in use' if vextil.SPEEDUPS else 'absent'}; median of {args.passes} interleaved "
          f"passes by {'CPU time' if args.clock == 'cpu' else 'wall clock'}; zstd level "
          f"{ZSTD_LEVEL}, {DICTIONARY_SIZE // 1024} KiB dictionary")
    print()
    print("| road | path | ns per reading | bytes per reading | vs msgpack + zstd |")
    print("|---|---|---:|---:|---:|")
    for road, name, _, size in everything:
        ratio = rival[road] / ns[name]
        size_text = f"{size:.1f}" if size is not None else ""
        print(f"| {road} | {name.strip()} | {ns[name]:,.0f} | {size_text} | "
              f"{ratio:.2f}x faster |" if ratio >= 1 else
              f"| {road} | {name.strip()} | {ns[name]:,.0f} | {size_text} | "
              f"{1 / ratio:.2f}x slower |")
    send = rival["send"] / ns[rows[0][1]]
    receive = rival["receive"] / ns[rows[2][1]]
    print()
    print(f"sending road: {send:.2f} times as fast as msgpack + zstd (target 3)")
    print(f"receiving road: {receive:.2f} times as fast as zstd + msgpack (target 2)")


if __name__ == "__main__":
    main()
