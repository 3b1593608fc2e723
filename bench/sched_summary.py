#!/usr/bin/env python3
"""Where the relay's threads spend their time, from a scheduler trace.

Record the trace while relay_bench.py runs one scenario, e.g.

  python3 bench/relay_bench.py --quillon build-bench/quillon --only thr-sn \\
      --peers quillon --runs 1 --attach "perf sched record -g -o /path/{name}.sched.data"
  python3 bench/sched_summary.py /path/thr-sn.sched.data

For each thread of the relay (the window's thread, the serial reader, the
serial I/O thread) it prints the time on a CPU and the time off it, split by
why the thread left the CPU: preempted (runnable, another task ran), a futex
(a condition variable: the reader waiting for the window's answer, a write
waiting for the serial side), poll (the event loop or a socket wait), a sleep
(the reader's 50 ms gathering pause). With --handoffs it also prints how long
the window took from the reader's hand-off to waking the benchmark's client
(the serial -> network path after the gathering pause).
"""

import argparse
import collections
import re
import statistics
import subprocess
import sys

LINE = re.compile(r"\s*([\d.]+)\s+\[\d+\]\s+(\S+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s*(.*)$")
WAKE = re.compile(r"\s*([\d.]+)\s+\[\d+\]\s+(\S+)\s+awakened:\s+(\S+)")


def timehist(data, *extra):
    out = subprocess.run(["perf", "sched", "timehist", "-i", data, *extra], capture_output=True,
                         text=True, check=True)
    return out.stdout.splitlines()


def reason(chain):
    if "apic_timer" in chain or "exit_to_user_mode" in chain or "irqentry" in chain:
        return "preempted"
    if "nanosleep" in chain:
        return "sleep"
    if "futex" in chain:
        return "futex"
    if "poll" in chain or "select" in chain:
        return "poll"
    return "other"


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * q))] if values else float("nan")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("data", help="perf sched record output (recorded with -g)")
    ap.add_argument("--comm", default="quillon", help="the relay's process name")
    ap.add_argument("--handoffs", action="store_true",
                    help="also time the window from the reader's hand-off to waking a client")
    args = ap.parse_args()

    rows = []
    for line in timehist(args.data, "-g", "--max-stack", "30"):
        m = LINE.match(line)
        if m:
            t, name, wait, sch, run, chain = m.groups()
            rows.append((float(t), name, float(wait), float(sch), float(run), chain))
    pids = {re.match(rf"{args.comm}\[(\d+)\]$", r[1]).group(1) for r in rows
            if re.match(rf"{args.comm}\[(\d+)\]$", r[1])}
    if not pids:
        sys.exit(f"sched_summary: no thread of {args.comm} in {args.data}")
    pid = sorted(pids)[-1]

    def role(name):
        if name == f"{args.comm}[{pid}]":
            return "window"
        if name.endswith(f"/{pid}]"):
            return "serial-io" if name.startswith("serial-io") else f"reader ({name})"
        return None

    by_thread = collections.defaultdict(list)
    for r in rows:
        who = role(r[1])
        if who:
            by_thread[who].append(r)
    span = rows[-1][0] - rows[0][0]
    print(f"trace of {span:.2f} s, {args.comm} pid {pid}")
    for who, rs in sorted(by_thread.items()):
        off = collections.defaultdict(lambda: [0, 0.0])
        waits = collections.defaultdict(list)
        for prev, cur in zip(rs, rs[1:]):
            why = reason(prev[5])
            off[why][0] += 1
            off[why][1] += cur[2] + cur[3]
            waits[why].append(cur[2] + cur[3])
        run = sum(r[4] for r in rs)
        print(f"\n{who}: on a CPU {run:.0f} ms in {len(rs)} slices")
        for why, (n, ms) in sorted(off.items(), key=lambda x: -x[1][1]):
            w = waits[why]
            print(f"  off, {why:9}: {ms:8.0f} ms in {n:5} waits, median {statistics.median(w):7.3f} ms, "
                  f"p90 {pct(w, 0.9):7.3f} ms")
        if who.startswith("reader"):
            sleeps = waits.get("sleep", [])
            if sleeps:
                print(f"  gathering pauses (sleep, with the delay until it ran again): median "
                      f"{statistics.median(sleeps):.3f} ms, p90 {pct(sleeps, 0.9):.3f} ms")

    if args.handoffs:
        wakes = []
        for line in timehist(args.data, "-w"):
            m = WAKE.match(line)
            if m:
                wakes.append((float(m.group(1)), m.group(2), m.group(3)))
        window = f"{args.comm}[{pid}]"
        posts = [t for t, a, b in wakes if role(a) and role(a).startswith("reader") and b == window]
        sends = [t for t, a, b in wakes if a == window and role(b) is None]
        delays = []
        for tp in posts:
            later = [ts for ts in sends if ts > tp]
            if later and later[0] - tp < 0.05:
                delays.append((later[0] - tp) * 1e3)
        if delays:
            print(f"\nreader hand-off -> window wakes a client: {len(delays)} hand-offs, median "
                  f"{statistics.median(delays):.3f} ms, p10 {pct(delays, 0.1):.3f} ms, "
                  f"p90 {pct(delays, 0.9):.3f} ms")


if __name__ == "__main__":
    main()
