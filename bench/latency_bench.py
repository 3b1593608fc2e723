#!/usr/bin/env python3
"""Device data on time: latencies of the relay beside socat and ser2net.

On one pty pair (A for the relays, B for this script) and loopback TCP, each
peer in turn:
  device -> client: one byte written on B, read by the TCP client;
  round trip: one byte from the client, echoed on B as soon as it arrives,
  read back by the client;
median and p99 over --samples samples each, for socat, ser2net (raw TCP
accepter, when installed) and quillon with the default gather (50 ms),
GATHER=0 and GATHER=2. Then, quillon alone with the default gather:
  a device that never pauses (a line every 20 ms for --stream-seconds s):
  the worst delay of a line from its write on B to its arrival at the client;
  a slow port (B read at 960 B/s): device -> client latency of a 4-byte
  message every 200 ms (median, p90, max) without and with a client that
  uploads to the port all the while.

Nothing is asserted: the script prints the figures and whether each goal is
met. Python 3 standard library only; uses relay_bench.py beside it.
"""

import argparse
import os
import shutil
import socket
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import relay_bench as rb  # noqa: E402


class GatherRelay(rb.RelayPeer):
    """The relay with `[COM] GATHER` set (None: absent, the default 50 ms)."""

    def __init__(self, binary, workdir, pair, instance, gather):
        super().__init__(binary, workdir, pair, instance)
        self.gather = gather
        self.name = "quillon" if gather is None else f"quillon GATHER={gather}"

    def start(self):
        self.port = rb.free_port()
        com = f"[COM]\r\nPORT={self.pair.a}\r\n"
        if self.gather is not None:
            com += f"GATHER={self.gather}\r\n"
        with open(os.path.join(self.workdir, f"Marlet{self.instance}.ini"), "w", newline="") as f:
            f.write(com + f"[TCPIP]\r\nPORT={self.port}\r\n")
        with open(os.path.join(self.workdir, "quillon.out"), "ab") as out:
            self.proc = rb.Proc([self.binary, "--headless", self.instance], self.workdir, out,
                                os.path.join(self.workdir, "quillon.err"))
        rb.wait_until(lambda: rb.listening(self.port) or not self.proc.alive(), 15)
        if not rb.listening(self.port):
            self.proc.stop()
            raise RuntimeError("the relay did not start listening: " + self.proc.stderr_text())


class Ser2netPeer:
    """ser2net relaying raw TCP on `port` to serial port A."""

    name = "ser2net"

    def __init__(self, workdir, pair):
        self.workdir = workdir
        self.pair = pair
        self.proc = None
        self.port = None

    def start(self):
        self.port = rb.free_port()
        conf = os.path.join(self.workdir, "ser2net.yaml")
        with open(conf, "w") as f:
            f.write("connection: &bench\n"
                    f"  accepter: tcp,127.0.0.1,{self.port}\n"
                    f"  connector: serialdev,{self.pair.a},9600n81,local\n"
                    "  options:\n    kickolduser: true\n")
        self.proc = rb.Proc(["ser2net", "-n", "-c", conf, "-P", os.path.join(self.workdir, "ser2net.pid")],
                            self.workdir, rb.subprocess.DEVNULL, os.path.join(self.workdir, "ser2net.err"))
        if not rb.wait_until(lambda: rb.listening(self.port) or not self.proc.alive(), 10) or \
                not rb.listening(self.port):
            self.proc.stop()
            raise RuntimeError("ser2net did not start listening: " + self.proc.stderr_text())

    def pid(self):
        return self.proc.pid

    def connection_done(self):
        time.sleep(0.2)

    def stop(self):
        if self.proc:
            self.proc.stop()
            self.proc = None


def percentile(xs, p):
    s = sorted(xs)
    if not s:
        return float("nan")
    return s[min(len(s) - 1, int(round(p / 100.0 * (len(s) - 1))))]


def ms(x):
    return f"{x * 1000:8.2f}"


def stream(relay, pair, seconds):
    """A device that writes a line every 20 ms: the worst delay of a line."""
    sock = rb.connect_synced(relay, pair)
    lines = int(seconds / 0.020)
    sent = {}
    worst = 0.0
    got = b""
    try:
        def device():
            for i in range(lines):
                sent[i] = time.perf_counter()
                os.write(pair.bfd, b"%06d\r\n" % i)
                time.sleep(0.020)
        t = threading.Thread(target=device)
        t.start()
        done = 0
        end = time.monotonic() + seconds + 10
        while done < lines and time.monotonic() < end:
            chunk = rb.read_exact(sock.fileno(), 1, 0.5)
            if not chunk:
                continue
            try:
                chunk += sock.recv(65536)
            except BlockingIOError:
                pass
            now = time.perf_counter()
            got += chunk
            while len(got) >= 8:
                i = int(got[:6])
                got = got[8:]
                worst = max(worst, now - sent[i])
                done += 1
        t.join()
        return worst, done == lines
    finally:
        sock.close()


class MasterPair:
    """A pseudo-terminal without socat between: A is the slave, for the relay;
    the script holds the master. A master that stops reading holds back only
    what the relay writes, never what the script writes to it (socat between
    two ptys stops both ways once one end is not read)."""

    def __init__(self):
        import pty
        import termios
        import tty
        self.bfd, self.hold_a = pty.openpty()
        self.a = os.ttyname(self.hold_a)
        tty.setraw(self.bfd)
        tty.setraw(self.hold_a)
        os.set_blocking(self.bfd, False)
        self._termios = termios

    def flush(self):
        self._termios.tcflush(self.bfd, self._termios.TCIOFLUSH)
        try:
            while os.read(self.bfd, 65536):
                pass
        except (BlockingIOError, OSError):
            pass

    def close(self):
        for fd in (self.bfd, self.hold_a):
            try:
                os.close(fd)
            except OSError:
                pass


class SlowReader(threading.Thread):
    """Reads B at about `rate` bytes a second, as a slow device takes bytes."""

    def __init__(self, fd, rate):
        super().__init__(daemon=True)
        self.fd, self.rate, self.stop, self.total = fd, rate, False, 0

    def run(self):
        chunk = max(1, self.rate // 10)
        while not self.stop:
            try:
                self.total += len(os.read(self.fd, chunk))
            except BlockingIOError:
                pass
            time.sleep(0.1)


def slow_port(relay, pair, seconds, upload):
    """Device -> client latencies of 4-byte messages while B is read at 960 B/s,
    with or without a second client that uploads all the while."""
    sock = rb.connect_synced(relay, pair)
    reader = SlowReader(pair.bfd, 960)
    uploader = None
    stop = threading.Event()
    if upload:
        uploader = socket.create_connection(("127.0.0.1", relay.port))
        uploader.setblocking(False)

        def push():
            data = b"u" * 65536
            while not stop.is_set():
                try:
                    uploader.send(data)
                except BlockingIOError:
                    time.sleep(0.01)
                except OSError:
                    return
        pusher = threading.Thread(target=push, daemon=True)
        pusher.start()
    reader.start()
    samples = []
    try:
        time.sleep(1.0)
        end = time.monotonic() + seconds
        i = 0
        while time.monotonic() < end:
            msg = b"m%03d" % (i % 1000)
            t0 = time.perf_counter()
            os.write(pair.bfd, msg)
            got = rb.read_exact(sock.fileno(), 4, 10.0)
            if got != msg:
                raise RuntimeError(f"slow port: {got!r} for {msg!r}")
            samples.append(time.perf_counter() - t0)
            i += 1
            time.sleep(0.2)
        return samples
    finally:
        stop.set()
        reader.stop = True
        sock.close()
        if uploader:
            uploader.close()
        reader.join(2)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quillon", required=True, help="the relay program (a Release build)")
    ap.add_argument("--samples", type=int, default=1000)
    ap.add_argument("--stream-seconds", type=float, default=10.0)
    ap.add_argument("--slow-seconds", type=float, default=20.0)
    args = ap.parse_args()
    binary = os.path.abspath(args.quillon)
    work = tempfile.mkdtemp(prefix="quillon-latency-")
    pair = rb.PtyPair(work)
    try:
        print(f"== load average {rb.loadavg()}; {args.samples} samples per figure")
        peers = [rb.SocatPeer(work, pair)]
        if shutil.which("ser2net"):
            peers.append(Ser2netPeer(work, pair))
        else:
            print("(ser2net not installed: left out)")
        for gather in (None, 0, 2):
            peers.append(GatherRelay(binary, work, pair, "lat", gather))
        figures = {}
        print(f"{'peer':24} {'dev->client med':>16} {'p99':>8} {'round trip med':>16} {'p99':>8}  (ms)")
        for peer in peers:
            # A default gather holds a byte 50 ms: the next sample waits for it.
            gap = 0.06 if peer.name == "quillon" else 0.002
            sn = rb.run_block(peer, pair, lambda p: rb.latency_samples(p, pair, "serial->net", args.samples, gap))
            rt = rb.run_block(peer, pair, lambda p: rb.latency_samples(p, pair, "round trip", args.samples, gap))
            figures[peer.name] = (rb.median(sn), percentile(sn, 99), rb.median(rt), percentile(rt, 99))
            f = figures[peer.name]
            print(f"{peer.name:24} {ms(f[0]):>16} {ms(f[1]):>8} {ms(f[2]):>16} {ms(f[3]):>8}")
        if "quillon GATHER=0" in figures:
            q, s = figures["quillon GATHER=0"], figures["socat"]
            for what, i in (("device->client", 0), ("round trip", 2)):
                med_ok = q[i] - s[i] <= 0.0005
                p99_ok = q[i + 1] - s[i + 1] <= 0.002
                print(f"goal GATHER=0 {what}: median +{(q[i] - s[i]) * 1000:.2f} ms over socat (<= 0.5: "
                      f"{'met' if med_ok else 'NOT MET'}), p99 +{(q[i + 1] - s[i + 1]) * 1000:.2f} ms (<= 2: "
                      f"{'met' if p99_ok else 'NOT MET'})")
                if "ser2net" in figures:
                    n = figures["ser2net"]
                    ahead = q[i] < n[i] and q[i + 1] < n[i + 1]
                    print(f"goal GATHER=0 {what} ahead of ser2net on median and p99: {'met' if ahead else 'NOT MET'}")
        relay = GatherRelay(binary, work, pair, "lat", None)
        worst, whole = rb.run_block(relay, pair, lambda p: stream(p, pair, args.stream_seconds))
        print(f"streaming device (a line every 20 ms for {args.stream_seconds:.0f} s), default gather: worst delay "
              f"{worst:.3f} s, stream {'whole' if whole else 'NOT WHOLE'} (goal <= 1.05 s: "
              f"{'met' if worst <= 1.05 else 'NOT MET'})")
        master = MasterPair()
        slow = GatherRelay(binary, work, master, "lat", None)
        for upload in (False, True):
            xs = rb.run_block(slow, master, lambda p: slow_port(p, master, args.slow_seconds, upload))
            print(f"slow port (960 B/s) device->client, {'with' if upload else 'without'} an upload: "
                  f"median {ms(rb.median(xs)).strip()} ms, p90 {ms(percentile(xs, 90)).strip()} ms, "
                  f"max {ms(max(xs)).strip()} ms ({len(xs)} messages)")
    finally:
        pair.close()
        if "master" in locals():
            master.close()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
