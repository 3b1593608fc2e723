#!/usr/bin/env python3
"""The relay as a service: what it costs at idle, how fast it starts and saves,
and what a storm of refused connections costs it.

Runs the relay without a window (a Release build) on a pty pair, as a TCP
server, and prints:
  idle: resident memory, threads and wake-ups (context switches) over --idle s;
  start: from the program's start to its first log line, median of --starts;
  save at exit: the system calls of the settings' save (fsync, rename, write
  of the settings file, counted by strace when installed) and the time from
  SIGTERM to the end of the program (its 500 ms pause included);
  storm: the relay's CPU while clients connect and close --rate times a
  second for --storm s, ALLOW refusing every one of them.
With --before PROGRAM the same figures of another build (the branch point)
are printed beside. Nothing is asserted. Python 3 standard library only;
uses relay_bench.py beside it.
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_bench as rb  # noqa: E402


def write_ini(workdir, instance, port_path, tcp, extra=""):
    with open(os.path.join(workdir, f"Marlet{instance}.ini"), "w", newline="") as f:
        f.write(f"[COM]\r\nPORT={port_path}\r\n[TCPIP]\r\nPORT={tcp}\r\n{extra}")


def start(binary, workdir, instance, wrap=()):
    return subprocess.Popen(list(wrap) + [binary, "--headless", instance], cwd=workdir,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def idle(binary, workdir, pair, seconds):
    tcp = rb.free_port()
    write_ini(workdir, "idle", pair.a, tcp)
    proc = start(binary, workdir, "idle")
    try:
        rb.wait_until(lambda: rb.listening(tcp), 15)
        time.sleep(1.0)
        rss = rb.proc_kib(proc.pid, "VmRSS")
        sw0, _, threads = rb.proc_threads(proc.pid)
        cpu0 = rb.proc_cpu_seconds(proc.pid)
        time.sleep(seconds)
        sw1, _, _ = rb.proc_threads(proc.pid)
        cpu = rb.proc_cpu_seconds(proc.pid) - cpu0
        return {"rss_mib": rss / 1024.0, "threads": threads, "wakeups_per_s": (sw1 - sw0) / seconds,
                "cpu_fraction": cpu / seconds}
    finally:
        stop(proc)


def first_line(binary, workdir, pair, starts):
    times = []
    for i in range(starts):
        tcp = rb.free_port()
        write_ini(workdir, "start", pair.a, tcp)
        t0 = time.perf_counter()
        proc = start(binary, workdir, "start")
        try:
            line = proc.stdout.readline()
            times.append(time.perf_counter() - t0)
            if not line:
                raise RuntimeError("the relay printed no line")
        finally:
            stop(proc)
        pair.flush()
    return statistics.median(times)


def save_at_exit(binary, workdir, pair):
    tcp = rb.free_port()
    write_ini(workdir, "save", pair.a, tcp)
    ini = os.path.join(workdir, "Marletsave.ini")
    wrap = ()
    trace = os.path.join(workdir, "save.strace")
    if shutil.which("strace"):
        wrap = ("strace", "-f", "-qq", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2,openat", "-o", trace)
    proc = start(binary, workdir, "save", wrap)
    rb.wait_until(lambda: rb.listening(tcp), 30)
    time.sleep(0.5)
    # strace runs the relay as its child: the signal goes to the relay itself.
    target = proc.pid
    if wrap:
        kids = rb.children(proc.pid)
        target = kids[0] if kids else proc.pid
    t0 = time.perf_counter()
    os.kill(target, signal.SIGTERM)
    proc.wait(timeout=60)
    elapsed = time.perf_counter() - t0
    out = {"sigterm_to_end_s": elapsed}
    if wrap:
        with open(trace) as f:
            calls = f.read().splitlines()
        opens = [c for c in calls if "openat(" in c and ini.split("/")[-1] in c]
        out["fsyncs"] = sum(1 for c in calls if re.search(r"\bf(data)?sync\(", c))
        out["renames"] = sum(1 for c in calls if "rename" in c)
        out["settings_opens"] = len(opens)
    return out


def storm(binary, workdir, pair, rate, seconds):
    tcp = rb.free_port()
    write_ini(workdir, "storm", pair.a, tcp, "ALLOW=10.9.9.9\r\n")
    proc = start(binary, workdir, "storm")
    stop_flag = threading.Event()
    made = [0]

    def attack():
        gap = 1.0 / rate
        nxt = time.perf_counter()
        while not stop_flag.is_set():
            try:
                s = socket.create_connection(("127.0.0.1", tcp), timeout=1)
                s.close()
                made[0] += 1
            except OSError:
                pass
            nxt += gap
            delay = nxt - time.perf_counter()
            if delay > 0:
                time.sleep(delay)
    try:
        rb.wait_until(lambda: rb.listening(tcp), 15)
        t = threading.Thread(target=attack, daemon=True)
        cpu0 = rb.proc_cpu_seconds(proc.pid)
        t0 = time.perf_counter()
        t.start()
        time.sleep(seconds)
        stop_flag.set()
        t.join(5)
        elapsed = time.perf_counter() - t0
        cpu = rb.proc_cpu_seconds(proc.pid) - cpu0
        return {"connects_per_s": made[0] / elapsed, "cpu_fraction": cpu / elapsed}
    finally:
        stop(proc)


def run(binary, args):
    workdir = tempfile.mkdtemp(prefix="quillon-service-bench-")
    pair = rb.PtyPair(workdir)
    try:
        return {"idle": idle(binary, workdir, pair, args.idle),
                "first_line_s": first_line(binary, workdir, pair, args.starts),
                "save": save_at_exit(binary, workdir, pair),
                "storm": storm(binary, workdir, pair, args.rate, args.storm)}
    finally:
        pair.close()
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quillon", required=True, help="the relay program (a Release build)")
    ap.add_argument("--before", help="another build of it, to compare with")
    ap.add_argument("--idle", type=float, default=10.0)
    ap.add_argument("--starts", type=int, default=10)
    ap.add_argument("--rate", type=int, default=1000)
    ap.add_argument("--storm", type=float, default=10.0)
    args = ap.parse_args()
    builds = [("now", os.path.abspath(args.quillon))]
    if args.before:
        builds.append(("before", os.path.abspath(args.before)))
    print(f"== load average {rb.loadavg()}")
    figures = {name: run(binary, args) for name, binary in builds}
    for name, f in figures.items():
        i, s, st = f["idle"], f["save"], f["storm"]
        print(f"{name}: idle {i['rss_mib']:.1f} MiB resident, {i['threads']} threads, "
              f"{i['wakeups_per_s']:.1f} wake-ups/s, {i['cpu_fraction'] * 100:.2f} % CPU")
        print(f"{name}: start to the first log line {f['first_line_s'] * 1000:.0f} ms (median of {args.starts})")
        calls = (f", {s['fsyncs']} fsyncs, {s['renames']} renames ({s['settings_opens']} opens of the settings file over the whole run)"
                 if "fsyncs" in s else " (strace not installed: no call counts)")
        print(f"{name}: save at exit{calls}; SIGTERM to the end {s['sigterm_to_end_s'] * 1000:.0f} ms")
        print(f"{name}: storm of {st['connects_per_s']:.0f} refused connects/s: relay CPU "
              f"{st['cpu_fraction'] * 100:.1f} % of a core")
    now = figures["now"]["idle"]["rss_mib"]
    print(f"goal: headless at idle at most 12 MiB resident: {now:.1f} MiB, {'met' if now <= 12 else 'NOT MET'}")


if __name__ == "__main__":
    main()
