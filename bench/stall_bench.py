#!/usr/bin/env python3
"""Figures of quillon with clients that never read, on one pty pair and loopback TCP.

Figures:
  throughput the serial side gets through to one healthy client while N other
  clients never read (N = 0, then 5, then 20), a new client that never reads
  joining every 5 s, every byte of the healthy client checked; the relay's CPU
  meanwhile, and how many of the clients that never read it closed;
  the time from SIGTERM to the end of the relay with 10 clients that never read
  and have bytes waiting (the relay's exit path includes a fixed 500 ms pause).

The clients that never read connect as a client across a real network looks
to the relay (segments of 1460 bytes, a 4 KiB receive buffer): over loopback,
with its 64 KiB segments, the kernel would hold megabytes for each before the
relay's own queue sees a byte.

Nothing is asserted: the script prints the figures. It ends every process it
started. Python 3 standard library only; relay_bench.py beside it gives the
pty pair and the relay process.
"""

import argparse
import os
import selectors
import signal
import socket
import statistics
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_bench as rb  # noqa: E402

MB = 1_000_000
JOIN_EVERY_S = 5.0
SEGMENT = 1460
NARROW_RCVBUF = 4096


def log(msg):
    print(msg, file=sys.stderr, flush=True)


def connect_narrow(port):
    """A client that never reads, as across a real network."""
    s = socket.socket()
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, SEGMENT)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, NARROW_RCVBUF)
    s.connect(("127.0.0.1", port))
    return s


def open_sockets(pid):
    """Sockets the process holds (listening socket, connections, its own markers)."""
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:"):
                n += 1
        except OSError:
            pass
    return n


class Feeder(threading.Thread):
    """Writes the pattern to B as fast as the line takes it, until stopped."""

    def __init__(self, fd):
        super().__init__(daemon=True)
        self.fd = fd
        self.fed = 0
        self.stop = threading.Event()

    def run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.fd, selectors.EVENT_WRITE)
        while not self.stop.is_set():
            if not sel.select(0.1):
                continue
            try:
                self.fed += os.write(self.fd, rb.pattern(65536, self.fed))
            except BlockingIOError:
                pass


def throughput_phase(relay, pair, stalled, seconds, drain_limit):
    """One relay, one healthy client and `stalled` clients that never read; a
    new one joins every JOIN_EVERY_S. The figures of the phase."""
    healthy = rb.connect_synced(relay, pair)
    time.sleep(0.3)
    pair.flush()
    pid = relay.pid()
    base_sockets = open_sockets(pid)
    idle = [connect_narrow(relay.port) for _ in range(stalled)]
    joined = stalled
    rb.wait_until(lambda: open_sockets(pid) >= base_sockets + stalled, 10)

    got = 0
    ok = True
    t_first = t_last = None
    feeder = Feeder(pair.bfd)
    cpu0 = rb.proc_cpu_seconds(pid)
    t0 = time.monotonic()
    next_join = t0 + JOIN_EVERY_S
    feeder.start()
    sel = selectors.DefaultSelector()
    sel.register(healthy.fileno(), selectors.EVENT_READ)
    feed_end = t0 + seconds
    hard_end = feed_end + drain_limit
    while True:
        now = time.monotonic()
        if now >= feed_end and not feeder.stop.is_set():
            feeder.stop.set()
            feeder.join()
        if feeder.stop.is_set() and got >= feeder.fed:
            break
        if now >= hard_end:
            break
        if now >= next_join and now < feed_end:
            idle.append(connect_narrow(relay.port))
            joined += 1
            next_join += JOIN_EVERY_S
        for _key, _ev in sel.select(0.05):
            try:
                chunk = healthy.recv(1 << 20)
            except BlockingIOError:
                continue
            if not chunk:
                ok = False
                hard_end = 0
                break
            if ok and chunk != rb.pattern(len(chunk), got):
                ok = False
            got += len(chunk)
            t_last = time.perf_counter()
            if t_first is None:
                t_first = t_last
    cpu = rb.proc_cpu_seconds(pid) - cpu0
    wall = time.monotonic() - t0
    still_open = max(0, open_sockets(pid) - base_sockets)
    for s in idle:
        s.close()
    healthy.close()
    secs = (t_last - t_first) if t_first and t_last and t_last > t_first else 0.0
    return {"stalled_at_start": stalled, "joined": joined, "closed": joined - still_open,
            "fed": feeder.fed, "got": got, "ok": ok and got == feeder.fed,
            "rate": got / secs if secs else 0.0, "cpu_s": cpu, "wall_s": wall}


def sigterm_run(relay, pair, clients, feed_bytes):
    """Seconds from SIGTERM to the relay's end with `clients` that never read."""
    relay.start()
    pid = relay.pid()
    base = open_sockets(pid)
    idle = [connect_narrow(relay.port) for _ in range(clients)]
    rb.wait_until(lambda: open_sockets(pid) >= base + clients, 10)
    # Enough that bytes wait in every client's queue, too little to overflow it.
    for off in range(0, feed_bytes, 4096):
        while True:
            try:
                os.write(pair.bfd, rb.pattern(4096, off))
                break
            except BlockingIOError:
                time.sleep(0.002)
        time.sleep(0.005)
    time.sleep(0.5)
    connected = open_sockets(pid) - base
    t0 = time.perf_counter()
    os.kill(pid, signal.SIGTERM)
    try:
        relay.proc.p.wait(timeout=60)
    except Exception:
        pass
    took = time.perf_counter() - t0
    code = relay.proc.stop()
    relay.proc = None
    for s in idle:
        s.close()
    pair.flush()
    return {"seconds": took, "exit": code, "connected_at_signal": connected}


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quillon", required=True, help="the relay program (a Release build)")
    ap.add_argument("--seconds", type=float, default=20.0, help="feed time of each throughput phase")
    ap.add_argument("--stalled", default="0,5,20", help="clients that never read, per phase")
    ap.add_argument("--sigterm-clients", type=int, default=10)
    ap.add_argument("--sigterm-runs", type=int, default=3)
    args = ap.parse_args()

    print(f"== load average at start: {rb.loadavg()} on {os.cpu_count()} cores", flush=True)
    work = tempfile.mkdtemp(prefix="quillon-stall-")
    pair = rb.PtyPair(work)
    relay = rb.RelayPeer(os.path.abspath(args.quillon), work, pair, "st%d" % os.getpid())
    phases = []
    sigterms = []
    try:
        for n in [int(x) for x in args.stalled.split(",") if x]:
            log(f"throughput with {n} clients that never read, one more every {JOIN_EVERY_S:.0f} s ...")
            relay.start()
            try:
                phases.append(throughput_phase(relay, pair, n, args.seconds, drain_limit=20.0))
            finally:
                relay.stop()
                pair.flush()
            log(f"  {phases[-1]}")
        for r in range(args.sigterm_runs):
            log(f"SIGTERM with {args.sigterm_clients} clients that never read, run {r + 1} ...")
            sigterms.append(sigterm_run(relay, pair, args.sigterm_clients, 256 * 1024))
            log(f"  {sigterms[-1]}")
    finally:
        relay.stop()
        pair.close()

    print()
    print("| clients that never read (at start, joined in all) | healthy client gets | bytes checked "
          "| closed by the relay | relay CPU / wall |")
    print("| --- | --- | --- | --- | --- |")
    for p in phases:
        print(f"| {p['stalled_at_start']}, {p['joined']} | {p['rate'] / MB:.2f} MB/s ({p['got']} B) "
              f"| {'yes' if p['ok'] else 'NO'} | {p['closed']} of {p['joined']} "
              f"| {p['cpu_s']:.1f} s / {p['wall_s']:.1f} s |")
    if sigterms:
        times = [s["seconds"] for s in sigterms]
        print()
        print(f"SIGTERM to exit with {args.sigterm_clients} clients that never read: median "
              f"{statistics.median(times) * 1000:.0f} ms (runs: "
              + ", ".join(f"{t * 1000:.0f} ms" for t in times)
              + f"); exit codes {[s['exit'] for s in sigterms]}; clients still connected at the signal "
              f"{[s['connected_at_signal'] for s in sigterms]}")
    print(f"== load average at end: {rb.loadavg()}", flush=True)


if __name__ == "__main__":
    main()
