"""A collector fed by a hostile sender on loopback: FULL frames with random signatures, slot
counts, aids and tids, and one template learned again and again under new signatures. The
collector's peak memory must stay under what its limits allow, and every datagram must be
accounted for in its summary.

usage: hostile_soak.py VEXTIL   (PYTHONPATH must reach the vextil binding)
"""
import random
import re
import socket
import subprocess
import sys
import time

import vextil

NOW = int(time.time() * 1000)


def full(aid, tid, ts, slots, filler):
    tok = vextil.timestamp_token(ts)
    line = f"d{filler}.1.{tok}|".encode()
    line += b"".join(f"{i:x}>a:b|".encode() for i in range(slots // 2))
    return vextil.build_frame(63, aid, tid, ts, f"{aid};".encode() + line) + b"\0\0"


def peak_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            return int(re.search(r"VmHWM:\s+(\d+)", f.read()).group(1))
    except (OSError, AttributeError):
        return 0


def feed(tool, datagrams, options):
    """Runs a collector over the datagrams; its summary line and peak memory in KB."""
    p = subprocess.Popen([tool, "receive", "--udp", "127.0.0.1:0", "--idle", "2", "-o",
                          "/dev/null", *options], stderr=subprocess.PIPE, text=True)
    listening = p.stderr.readline()
    port = int(re.search(r":(\d+)", listening).group(1))
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    for i, d in enumerate(datagrams):
        s.sendto(d, ("127.0.0.1", port))
        if i % 50 == 49:
            time.sleep(0.002)  # the kernel's buffer, not the collector, would drop them
    peak = 0
    deadline = time.time() + 120
    while p.poll() is None and time.time() < deadline:
        peak = max(peak, peak_kb(p.pid))
        time.sleep(0.05)
    err = p.communicate(timeout=10)[1]
    summary = [line for line in err.splitlines() if line.startswith("vextil receive: ")][-1]
    return summary, peak


def count(summary, pattern):
    m = re.search(pattern, summary)
    return int(m.group(1).replace(",", "")) if m else 0


def main():
    tool = sys.argv[1]
    rnd = random.Random(23)
    failures = []

    # Random FULL frames: lines up to 3,000 bytes and 300 slots, any tid; first of 1,000 aids
    # (the agent limit refuses most), then of 400 (the template limit does).
    frames = [full(rnd.randrange(1000 if i < 10_000 else 400), rnd.randrange(256), NOW - rnd.randrange(10**6),
                   rnd.randrange(1, 300), "x" * rnd.randrange(0, 2500)) for i in range(30_000)]
    summary, peak = feed(tool, frames, ["--max-agents", "500", "--max-templates", "2000"])
    if count(summary, r"FULL ([\d,]+)") < 1000:
        failures.append("random FULL frames: too few learned to fill the limits")
    print(f"random FULL frames: {summary.strip()}; peak {peak} KB")
    # 2,000 templates of at most 2,048 bytes and 128 slots, and what the process needs besides.
    if peak > 2000 * 25 + 40_000:
        failures.append(f"random FULL frames: peak {peak} KB over the limits' bound")
    if count(summary, r"([\d,]+) frames") != len(frames):
        failures.append("random FULL frames: not every datagram was counted")

    # One template, learned again under 5,000 new signatures of 2,000 bytes.
    frames = [full(7, 24, NOW - 10**6 + i, 4, f"{i}" + "y" * 1990) for i in range(5000)]
    summary, peak = feed(tool, frames, [])
    print(f"one template, new signatures: {summary.strip()}; peak {peak} KB")
    if count(summary, r"FULL ([\d,]+)") < 4000 or peak > 40_000:
        failures.append(f"one template, new signatures: peak {peak} KB or frames lost")

    for f in failures:
        print("FAILED:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
