#!/usr/bin/env python3
"""A serial port that takes nothing for a while, and a client that sends 12 MiB.

The relay (headless, TCP server) sits on pty A of a socat pair; this script
holds pty B and does not read it for --stall seconds, so the port's far end
takes nothing. Meanwhile one client sends 12 MiB. The relay should hold the
network back (TCP flow control stops the sender) instead of piling the bytes
up in memory, and the serial side should keep flowing. Then B is read until
every byte has come.

Figures: the relay's resident memory (VmRSS) before the stall and its peak
during it; how many bytes the client could hand over during the stall (the
kernel's socket buffers on both ends included); how long a 4-byte message
from the device took to reach the client during the stall; and the time to
drain the 12 MiB once B is read again, every byte checked. Nothing is
asserted. Python 3 standard library only; uses relay_bench.py beside it.
"""

import argparse
import os
import select
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_bench as rb  # noqa: E402


class Sender(threading.Thread):
    """Sends `data` on a non-blocking socket, counting what the kernel took."""

    def __init__(self, sock, data, timeout):
        super().__init__(daemon=True)
        self.sock, self.data, self.timeout = sock, data, timeout
        self.sent = 0
        self.stop = False

    def run(self):
        view = memoryview(self.data)
        end = time.monotonic() + self.timeout
        p = select.poll()
        p.register(self.sock.fileno(), select.POLLOUT)
        while self.sent < len(self.data) and not self.stop and time.monotonic() < end:
            if not p.poll(100):
                continue
            try:
                self.sent += self.sock.send(view[self.sent:self.sent + 262144])
            except BlockingIOError:
                pass
            except OSError:
                return


def run(relay, pair, size, stall, timeout):
    client = rb.connect_synced(relay, pair)
    try:
        pid = relay.pid()
        rss_before = rb.proc_kib(pid, "VmRSS")
        data = rb.pattern(size)
        sender = Sender(client, data, timeout)
        sender.start()
        peak = rss_before
        t0 = time.monotonic()
        ping_ms = None
        while time.monotonic() - t0 < stall:
            peak = max(peak, rb.proc_kib(pid, "VmRSS"))
            if ping_ms is None and time.monotonic() - t0 > stall / 2:
                # The device speaks while the network is held back.
                t_ping = time.perf_counter()
                os.write(pair.bfd, b"ping")
                got = rb.read_exact(client.fileno(), 4, 10)
                ping_ms = (time.perf_counter() - t_ping) * 1000 if got == b"ping" else float("nan")
            time.sleep(0.1)
        sent_in_stall = sender.sent
        t_drain = time.perf_counter()
        came = rb.read_exact(pair.bfd, size, timeout)
        drain_s = time.perf_counter() - t_drain
        sender.stop = True
        sender.join(5)
        return {
            "rss_before_kib": rss_before,
            "rss_peak_kib": peak,
            "sent_in_stall": sent_in_stall,
            "ping_ms": ping_ms,
            "drain_s": drain_s,
            "came": len(came),
            "intact": came == data,
        }
    finally:
        client.close()


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quillon", required=True, help="the relay program (a Release build)")
    ap.add_argument("--size", type=int, default=12 * 1024 * 1024, help="bytes the client sends")
    ap.add_argument("--stall", type=float, default=10.0, help="seconds the port takes nothing")
    args = ap.parse_args()
    if not shutil.which("socat"):
        sys.exit("slowport_bench: socat is not installed")
    workdir = tempfile.mkdtemp(prefix="quillon-slowport-bench-")
    pair = rb.PtyPair(workdir)
    relay = rb.RelayPeer(os.path.abspath(args.quillon), workdir, pair, f"slow{os.getpid()}")
    try:
        relay.start()
        fig = run(relay, pair, args.size, args.stall, 120)
    finally:
        relay.stop()
        pair.close()
        shutil.rmtree(workdir, ignore_errors=True)
    mib = 1024 * 1024
    print(f"| slow port: relay resident memory before / peak during a {args.stall:.0f} s stall "
          f"| {fig['rss_before_kib'] / 1024:.1f} MiB / {fig['rss_peak_kib'] / 1024:.1f} MiB "
          f"(+{(fig['rss_peak_kib'] - fig['rss_before_kib']) / 1024:.1f} MiB) |")
    print(f"| slow port: bytes the client handed over during the stall (kernel buffers included) "
          f"| {fig['sent_in_stall'] / mib:.1f} MiB of {args.size / mib:.0f} MiB |")
    print(f"| slow port: 4 bytes device -> client during the stall | {fig['ping_ms']:.1f} ms |")
    print(f"| slow port: time to drain {args.size / mib:.0f} MiB once the port reads again "
          f"| {fig['drain_s']:.2f} s ({args.size / fig['drain_s'] / 1e6:.1f} MB/s), "
          f"{fig['came']} bytes came, {'all intact' if fig['intact'] else 'NOT intact'} |")


if __name__ == "__main__":
    main()
