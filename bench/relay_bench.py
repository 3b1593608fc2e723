#!/usr/bin/env python3
"""Whole-relay benchmarks of quillon beside socat, on one pty pair and loopback TCP.

The serial cable is a pair of pseudo-terminals joined by socat
(`socat -d -d pty,raw,echo=0,link=A pty,raw,echo=0,link=B`): the relay (or
the peer socat, `socat TCP-LISTEN:port FILE:A,raw,echo=0`) opens A, this
script talks through B and through TCP connections to 127.0.0.1. The two take
turns on A, block by block, so that both see the same load on the machine.

Figures:
  throughput of 8 MiB each way, every byte checked, median of 5 runs;
  one-byte latency network -> serial, serial -> network and the round trip
  (net -> serial -> echoed on B -> net), median of 200 samples;
  broadcast: 100 clients while B is fed at 400 KB/s for 20 s (bytes lost per
  client, CPU of the relay as a fraction of a core, peak memory);
  idle: CPU, wake-ups (context switches) and resident memory of a relay with
  nothing to do;
  memory: the history at its worst (hex display, 100 clients, whole
  102400-byte blocks both ways): peak resident memory above the idle size;
  exchange: 10 clients and the device exchanging 100-byte messages 100 times
  a second each way (then the clients 100 a second each), daily log on: the
  relay's CPU as a share of a core.
The relay's standard output (its copy of the log) goes to a file.

Nothing is asserted: the script prints the figures and whether each goal is
met. It ends every process it started. Python 3 standard library only.
"""

import argparse
import json
import os
import select
import selectors
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import termios
import time
import tty

MB = 1_000_000
PERIOD = 65536  # the payload pattern repeats after this many bytes
BASE = bytes(((i * 7 + i // 256) & 0xFF) for i in range(PERIOD))
CLK_TCK = os.sysconf("SC_CLK_TCK")

# The relay's design: a serial reading pass gathers while bytes keep coming,
# pausing 50 ms between reads, at most 102400 bytes per pass.
GATHER_PAUSE_S = 0.050
COMM_BLOCK = 102400
DESIGN_SERIAL_RATE = COMM_BLOCK / GATHER_PAUSE_S  # bytes/s, ~2.05 MB/s


def pattern(n, offset=0):
    """n bytes of a pattern that runs through all 256 values (as the tests' PatternBytes)."""
    start = offset % PERIOD
    reps = (start + n) // PERIOD + 1
    return (BASE * reps)[start:start + n]


def log(msg):
    print(msg, file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# /proc readings


def proc_cpu_seconds(pid):
    """utime + stime of the whole process, in seconds (clock ticks)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def thread_cpu_seconds(pid):
    """CPU seconds per role: the window's thread (the main one), the serial
    I/O thread, the writer of the copy on standard output and the rest (the
    serial reader; Qt's own, if any)."""
    out = {"window": 0.0, "serial-io": 0.0, "log-stdout": 0.0, "other": 0.0}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        comm = text[text.index("(") + 1:text.rindex(")")]
        fields = text.rsplit(")", 1)[1].split()
        secs = (int(fields[11]) + int(fields[12])) / CLK_TCK
        role = "window" if int(tid) == pid else comm if comm in out else "other"
        out[role] += secs
    return out


def proc_status(pid):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            out[key] = value.strip()
    return out


def proc_kib(pid, key):
    return int(proc_status(pid)[key].split()[0])


def proc_threads(pid):
    """Per thread: (voluntary + involuntary context switches, ns on a CPU)."""
    switches = 0
    run_ns = 0
    threads = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            st = {}
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    key, _, value = line.partition(":")
                    st[key] = value.strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                run_ns += int(f.read().split()[0])
        except FileNotFoundError:
            continue  # the thread ended meanwhile
        switches += int(st["voluntary_ctxt_switches"]) + int(st["nonvoluntary_ctxt_switches"])
        threads += 1
    return switches, run_ns, threads


def listening(port):
    """True when something listens on TCP port `port` (IPv4, any address)."""
    want = f":{port:04X}"
    try:
        with open("/proc/net/tcp") as f:
            next(f)
            for line in f:
                parts = line.split()
                if parts[1].endswith(want) and parts[3] == "0A":
                    return True
    except OSError:
        pass
    return False


def children(pid):
    """The pids whose parent is `pid`."""
    out = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except (OSError, ValueError, IndexError):
            continue
        if ppid == pid:
            out.append(int(entry))
    return out


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def loadavg():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


# ---------------------------------------------------------------------------
# Processes


class Proc:
    """A child process started by this script, ended by it on every way out."""

    def __init__(self, argv, cwd, stdout, stderr_path):
        self.argv = argv
        self.stderr_path = stderr_path
        self._err = open(stderr_path, "ab")
        self.p = subprocess.Popen(argv, cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                                  stderr=self._err)

    @property
    def pid(self):
        return self.p.pid

    def alive(self):
        return self.p.poll() is None

    def stop(self, sig=signal.SIGTERM, wait=10.0):
        """Ends the process (sig, then SIGKILL after `wait` s); its exit code."""
        if self.alive():
            self.p.send_signal(sig)
            try:
                self.p.wait(timeout=wait)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait(timeout=10)
        self._err.close()
        return self.p.returncode

    def stderr_text(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode(errors="replace")[-2000:]
        except OSError:
            return ""


def wait_until(pred, timeout, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class PtyPair:
    """Two pseudo-terminals joined by socat: A for the relay, B for the script."""

    def __init__(self, workdir):
        self.a = os.path.join(workdir, "A")
        self.b = os.path.join(workdir, "B")
        self.proc = Proc(["socat", "-d", "-d", f"pty,raw,echo=0,link={self.a}",
                          f"pty,raw,echo=0,link={self.b}"], workdir, subprocess.DEVNULL,
                         os.path.join(workdir, "socat-pair.err"))
        if not wait_until(lambda: os.path.exists(self.a) and os.path.exists(self.b), 10):
            raise RuntimeError("socat made no pty pair: " + self.proc.stderr_text())
        self.bfd = os.open(self.b, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.bfd)
        # Held open, never read: A stays a line with a reader's end between the
        # relay's and socat's turns, so the pair does not hang up.
        self.hold_a = os.open(self.a, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def flush(self):
        """Drops whatever waits on either end."""
        for fd in (self.bfd, self.hold_a):
            termios.tcflush(fd, termios.TCIOFLUSH)
        try:
            while os.read(self.bfd, 65536):
                pass
        except BlockingIOError:
            pass

    def close(self):
        for fd in (self.bfd, self.hold_a):
            try:
                os.close(fd)
            except OSError:
                pass
        self.proc.stop()


class RelayPeer:
    """The quillon relay, headless, as a TCP server on `port` for serial port A."""

    name = "quillon"

    def __init__(self, binary, workdir, pair, instance, wrap=()):
        self.extra_ini = ""  # more settings for the next start, e.g. "[DATA]\r\nDSPHEX=1\r\n"
        self.binary = binary
        self.wrap = list(wrap)
        self.workdir = workdir
        self.pair = pair
        self.instance = instance
        self.proc = None
        self.port = None
        self.exit_codes = []

    def start(self):
        self.port = free_port()
        ini = (f"[COM]\r\nPORT={self.pair.a}\r\n[TCPIP]\r\nPORT={self.port}\r\n"
               "[START]\r\nCONECT=1\r\n" + self.extra_ini)
        with open(os.path.join(self.workdir, f"Marlet{self.instance}.ini"), "w", newline="") as f:
            f.write(ini)
        # Standard output goes to a file, as under a service manager that keeps it:
        # the relay's copy of its log is written, not thrown away.
        with open(os.path.join(self.workdir, "quillon.out"), "ab") as out:
            self.proc = Proc(self.wrap + [self.binary, "--headless", self.instance], self.workdir,
                             out, os.path.join(self.workdir, "quillon.err"))
        # Under valgrind the start takes much longer.
        wait_until(lambda: listening(self.port) or not self.proc.alive(), 120 if self.wrap else 15)
        if not listening(self.port):
            self.proc.stop()
            raise RuntimeError("the relay did not start listening: " + self.proc.stderr_text())

    def pid(self):
        """The relay's own process: under a wrapper that forks (heaptrack),
        the descendant that runs the relay program; else the child itself."""
        if not self.wrap:
            return self.proc.pid
        target = os.path.realpath(self.binary)
        todo = [self.proc.pid]
        while todo:
            pid = todo.pop()
            try:
                if os.readlink(f"/proc/{pid}/exe") == target:
                    return pid
            except OSError:
                pass
            todo.extend(children(pid))
        return self.proc.pid

    def connection_done(self):
        pass

    def stop(self):
        if self.proc:
            relay = self.pid()
            if relay != self.proc.pid:
                os.kill(relay, signal.SIGTERM)  # the wrapper ends when the relay has
                wait_until(lambda: not self.proc.alive(), 120)
            self.exit_codes.append(self.proc.stop(signal.SIGTERM, wait=120 if self.wrap else 15))
            self.proc = None


class SocatPeer:
    """socat relaying one TCP connection on `port` to serial port A."""

    name = "socat"

    def __init__(self, workdir, pair):
        self.workdir = workdir
        self.pair = pair
        self.proc = None
        self.port = None

    def start(self):
        self.port = free_port()
        self.proc = Proc(["socat", f"TCP-LISTEN:{self.port},reuseaddr,bind=127.0.0.1",
                          f"FILE:{self.pair.a},raw,echo=0"], self.workdir, subprocess.DEVNULL,
                         os.path.join(self.workdir, "socat-peer.err"))
        if not wait_until(lambda: listening(self.port) or not self.proc.alive(), 10) or \
                not listening(self.port):
            self.proc.stop()
            raise RuntimeError("socat did not start listening: " + self.proc.stderr_text())

    def pid(self):
        return self.proc.pid

    def connection_done(self):
        # socat ends by itself once its one connection has closed.
        wait_until(lambda: not self.proc.alive(), 5)

    def stop(self):
        if self.proc:
            self.proc.stop()
            self.proc = None


# ---------------------------------------------------------------------------
# Connections and transfers


def connect_synced(peer, pair, tag=b"S", timeout=5.0):
    """A client of `peer`, proven served: a byte it sends has come out of B."""
    sock = socket.create_connection(("127.0.0.1", peer.port), timeout=timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.setblocking(False)
    sock.send(tag)
    got = read_exact(pair.bfd, len(tag), timeout)
    if got != tag:
        sock.close()
        raise RuntimeError(f"{peer.name}: the sync byte did not come through ({got!r})")
    return sock


def read_exact(fd, n, timeout):
    """Reads n bytes from a non-blocking fd within `timeout`; what came."""
    got = bytearray()
    end = time.monotonic() + timeout
    p = select.poll()
    p.register(fd, select.POLLIN)
    while len(got) < n:
        left = end - time.monotonic()
        if left <= 0:
            break
        if p.poll(left * 1000):
            try:
                chunk = os.read(fd, n - len(got))
            except BlockingIOError:
                continue
            if not chunk:
                break
            got += chunk
    return bytes(got)


def write_all(fd, data, timeout):
    """Writes all of `data` to a non-blocking fd within `timeout`; True when done."""
    view = memoryview(data)
    p = select.poll()
    p.register(fd, select.POLLOUT)
    end = time.monotonic() + timeout
    while view and time.monotonic() < end:
        if p.poll(100):
            try:
                view = view[os.write(fd, view):]
            except BlockingIOError:
                pass
    return not view


def transfer(wfd, rfd, data, timeout):
    """Writes `data` to wfd while reading rfd until as many bytes came back.
    Returns (bytes that came, seconds from the first write to the last read)."""
    n = len(data)
    src = memoryview(data)
    dst = bytearray(n)
    view = memoryview(dst)
    sent = got = 0
    p = select.poll()
    p.register(rfd, select.POLLIN)
    p.register(wfd, select.POLLOUT)
    t0 = time.perf_counter()
    t_last = t0
    end = time.monotonic() + timeout
    while got < n and time.monotonic() < end:
        for fd, ev in p.poll(100):
            if fd == wfd and sent < n:
                try:
                    sent += os.write(wfd, src[sent:sent + 262144])
                except BlockingIOError:
                    pass
                if sent == n:
                    p.unregister(wfd)
            elif fd == rfd:
                try:
                    k = os.readv(rfd, [view[got:]])
                except BlockingIOError:
                    continue
                if k == 0:
                    end = 0  # the other side went away
                    break
                got += k
                t_last = time.perf_counter()
    return bytes(dst[:got]), t_last - t0


def throughput_runs(peer, pair, direction, size, runs, timeout):
    """`runs` transfers of `size` bytes one way over one connection."""
    sock = connect_synced(peer, pair)
    results = []
    try:
        for r in range(runs):
            data = pattern(size, offset=r * 4099)
            pid = peer.pid()
            cpu0 = proc_cpu_seconds(pid)
            threads0 = thread_cpu_seconds(pid)
            if direction == "net->serial":
                got, secs = transfer(sock.fileno(), pair.bfd, data, timeout)
            else:
                got, secs = transfer(pair.bfd, sock.fileno(), data, timeout)
            cpu = proc_cpu_seconds(pid) - cpu0
            threads = {k: v - threads0[k] for k, v in thread_cpu_seconds(pid).items()}
            ok = got == data
            results.append({"bytes": len(got), "ok": ok, "seconds": secs,
                            "rate": len(got) / secs if secs > 0 else 0.0, "cpu_s": cpu,
                            "threads_cpu_s": threads})
            per_thread = ", ".join(f"{k} {v:.2f}" for k, v in threads.items()) \
                if peer.name == "quillon" else ""
            log(f"  {peer.name:7} {direction}: {len(got)} bytes in {secs:.3f} s "
                f"({len(got) / secs / MB if secs else 0:.2f} MB/s), {'checked' if ok else 'WRONG'}, "
                f"CPU {cpu:.2f} s" + (f" ({per_thread})" if per_thread else ""))
            time.sleep(0.3)  # let the relay finish its log lines
    finally:
        sock.close()
        peer.connection_done()
    return results


def latency_samples(peer, pair, kind, samples, gap):
    """One-byte latencies in seconds: 'net->serial', 'serial->net' or 'round trip'."""
    sock = connect_synced(peer, pair)
    sfd = sock.fileno()
    out = []
    try:
        for i in range(samples):
            b = bytes([i & 0xFF])
            if kind == "net->serial":
                t0 = time.perf_counter()
                os.write(sfd, b)
                got = read_exact(pair.bfd, 1, 5.0)
                t1 = time.perf_counter()
            elif kind == "serial->net":
                t0 = time.perf_counter()
                os.write(pair.bfd, b)
                got = read_exact(sfd, 1, 5.0)
                t1 = time.perf_counter()
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            else:
                t0 = time.perf_counter()
                os.write(sfd, b)
                echo = read_exact(pair.bfd, 1, 5.0)
                os.write(pair.bfd, echo)
                got = read_exact(sfd, 1, 5.0)
                t1 = time.perf_counter()
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            if got != b:
                raise RuntimeError(f"{peer.name} {kind}: sample {i} gave {got!r} for {b!r}")
            out.append(t1 - t0)
            time.sleep(gap)
    finally:
        sock.close()
        peer.connection_done()
    return out


# ---------------------------------------------------------------------------
# Broadcast and idle (the relay alone)


def connect_clients(relay, pair, clients, conns):
    """Connects `clients` clients to the relay, each known to have arrived,
    into `conns` (so that the caller closes those made if one fails), then lets
    the relay settle and empties the device end."""
    for i in range(clients):
        conns.append(connect_synced(relay, pair, tag=bytes([i & 0xFF])))
    time.sleep(0.5)
    pair.flush()


def broadcast(relay, pair, clients, rate, seconds, drain_limit):
    conns = []
    try:
        connect_clients(relay, pair, clients, conns)
        pid = relay.pid()
        total = int(rate * seconds)
        feed = pattern(total)
        window = BASE * 8  # expected bytes at any offset, for chunks up to 7 * 64 KiB
        offsets = {c.fileno(): 0 for c in conns}
        bad = {}
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.fileno(), selectors.EVENT_READ)
        fed = 0
        behind_max = 0
        cpu0 = proc_cpu_seconds(pid)
        t0 = time.perf_counter()
        feed_end = None
        hard_end = t0 + seconds + drain_limit
        while True:
            now = time.perf_counter()
            if fed < total:
                due = min(total, int(rate * (now - t0)))
                if due > fed:
                    try:
                        fed += os.write(pair.bfd, feed[fed:due])
                    except BlockingIOError:
                        pass
                    behind_max = max(behind_max, due - fed)
                if fed == total:
                    feed_end = time.perf_counter()
            if fed == total and all(o >= total for o in offsets.values()):
                break
            if now > hard_end:
                break
            for key, _ in sel.select(0.005):
                fd = key.fd
                try:
                    chunk = os.read(fd, 262144)
                except BlockingIOError:
                    continue
                if not chunk:
                    sel.unregister(fd)
                    bad.setdefault(fd, "closed by the relay")
                    continue
                o = offsets[fd]
                start = o % PERIOD
                if fd not in bad and chunk != window[start:start + len(chunk)]:
                    bad[fd] = f"wrong bytes after {o}"
                offsets[fd] = o + len(chunk)
        t_end = time.perf_counter()
        cpu = proc_cpu_seconds(pid) - cpu0
        hwm = proc_kib(pid, "VmHWM")
        lost = [max(0, total - offsets[c.fileno()]) for c in conns]
        return {
            "clients": clients, "rate": rate, "seconds": seconds, "fed": fed, "total": total,
            "feed_seconds": (feed_end or t_end) - t0, "fed_rate": fed / ((feed_end or t_end) - t0),
            "feeder_behind_max": behind_max, "elapsed": t_end - t0, "cpu_s": cpu,
            "cpu_fraction": cpu / (t_end - t0), "lost_max": max(lost), "lost_total": sum(lost),
            "clients_with_loss": sum(1 for x in lost if x), "clients_wrong": len(bad),
            "wrong": sorted(set(bad.values()))[:3], "vmhwm_kib": hwm,
        }
    finally:
        for c in conns:
            c.close()


def memory(relay, pair, clients, blocks_sn, settle, timeout):
    """The history at its worst: hex display, `clients` clients, B fed
    `blocks_sn` whole 102400-byte blocks (101 lines each), then every client
    sends one whole block to the serial side (2 lines each), every byte read
    and checked. Peak resident memory (VmHWM) against the resident size of
    the idle relay before."""
    pid = relay.pid()
    time.sleep(settle)
    rss_idle = proc_kib(pid, "VmRSS")
    conns = []
    try:
        connect_clients(relay, pair, clients, conns)
        total = COMM_BLOCK * blocks_sn
        feed = pattern(total)
        got = {c.fileno(): bytearray() for c in conns}
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.fileno(), selectors.EVENT_READ)
        fed = 0
        end = time.monotonic() + timeout
        while time.monotonic() < end and any(len(g) < total for g in got.values()):
            # One whole block at a time, once the last has gone out: one pass each.
            if fed < total and all(len(g) >= fed for g in got.values()):
                if not write_all(pair.bfd, feed[fed:fed + COMM_BLOCK], timeout):
                    break
                fed += COMM_BLOCK
            for key, _ in sel.select(0.01):
                try:
                    chunk = os.read(key.fd, 1 << 20)
                except BlockingIOError:
                    continue
                if not chunk:
                    sel.unregister(key.fd)
                    continue
                got[key.fd] += chunk
        sn_ok = all(bytes(g) == feed for g in got.values())
        # Every client sends a whole block of its own to the serial side.
        blocks = [pattern(COMM_BLOCK, offset=i * 977) for i in range(clients)]
        ns_ok = True
        for c, block in zip(conns, blocks):
            c.setblocking(True)
            c.sendall(block)
            ns_ok &= read_exact(pair.bfd, COMM_BLOCK, timeout) == block
        time.sleep(1.0)  # the copy on standard output catches up
        hwm = proc_kib(pid, "VmHWM")
        rss_end = proc_kib(pid, "VmRSS")
        return {"clients": clients, "blocks_sn": blocks_sn, "rss_idle_kib": rss_idle, "vmhwm_kib": hwm,
                "rss_end_kib": rss_end, "ok": sn_ok and ns_ok}
    finally:
        for c in conns:
            c.close()


def exchange(relay, pair, clients, rate_sn, rate_ns, size, seconds):
    """A working day's load: `clients` clients and the device exchange
    `size`-byte messages, the device `rate_sn` a second (each to every
    client), the clients `rate_ns` a second between them, in turn. The relay's
    CPU time over the run as a share of one core, and whether every byte came."""
    conns = []
    try:
        connect_clients(relay, pair, clients, conns)
        pid = relay.pid()
        msg = pattern(size)
        sel = selectors.DefaultSelector()
        for c in conns:
            sel.register(c.fileno(), selectors.EVENT_READ)
        sel.register(pair.bfd, selectors.EVENT_READ)
        got = {c.fileno(): 0 for c in conns}
        got_b = 0

        def read_ready(timeout):
            """Counts what the device end and the clients can read within `timeout`."""
            nonlocal got_b
            for key, _ in sel.select(timeout):
                try:
                    n = len(os.read(key.fd, 1 << 20))
                except BlockingIOError:
                    continue
                if key.fd == pair.bfd:
                    got_b += n
                else:
                    got[key.fd] += n

        sent_sn = sent_ns = 0
        cpu0 = proc_cpu_seconds(pid)
        threads0 = thread_cpu_seconds(pid)
        t0 = time.perf_counter()
        while True:
            now = time.perf_counter() - t0
            if now >= seconds:
                break
            while sent_sn < min(int(now * rate_sn) + 1, int(seconds * rate_sn)):
                os.write(pair.bfd, msg)
                sent_sn += 1
            while sent_ns < min(int(now * rate_ns) + 1, int(seconds * rate_ns)):
                conns[sent_ns % clients].send(msg)
                sent_ns += 1
            read_ready(0.002)
        elapsed = time.perf_counter() - t0
        cpu = proc_cpu_seconds(pid) - cpu0
        threads = {k: v - threads0[k] for k, v in thread_cpu_seconds(pid).items()}
        end = time.monotonic() + 5
        while time.monotonic() < end and (got_b < sent_ns * size or any(v < sent_sn * size for v in got.values())):
            read_ready(0.05)
        ok = got_b == sent_ns * size and all(v == sent_sn * size for v in got.values())
        return {"clients": clients, "rate_sn": rate_sn, "rate_ns": rate_ns, "size": size, "seconds": elapsed,
                "cpu_s": cpu, "cpu_fraction": cpu / elapsed, "threads_cpu_s": threads, "ok": ok}
    finally:
        for c in conns:
            c.close()


def idle(relay, seconds, settle):
    pid = relay.pid()
    time.sleep(settle)
    rss = proc_kib(pid, "VmRSS")
    sw0, ns0, threads = proc_threads(pid)
    cpu0 = proc_cpu_seconds(pid)
    t0 = time.perf_counter()
    time.sleep(seconds)
    elapsed = time.perf_counter() - t0
    cpu = proc_cpu_seconds(pid) - cpu0
    sw1, ns1, _ = proc_threads(pid)
    return {"seconds": elapsed, "cpu_s": cpu, "cpu_fraction": cpu / elapsed,
            "run_ns_fraction": (ns1 - ns0) / 1e9 / elapsed, "switches": sw1 - sw0,
            "switches_per_s": (sw1 - sw0) / elapsed, "threads": threads, "vmrss_kib": rss}


# ---------------------------------------------------------------------------


class Attached:
    """A profiler attached to the relay for one block: `cmd` with {pid} and
    {name} filled in, ended with SIGINT when the block is over."""

    def __init__(self, cmd, workdir):
        self.cmd = cmd
        self.workdir = workdir
        self.proc = None

    def start(self, peer, name):
        if not self.cmd or peer.name != "quillon":
            return
        argv = [a.format(pid=peer.pid(), name=name) for a in self.cmd.split()]
        self.proc = Proc(argv, self.workdir, subprocess.DEVNULL, os.path.join(self.workdir, "attached.err"))
        time.sleep(1.0)  # the profiler takes a moment to attach

    def stop(self):
        if self.proc:
            self.proc.stop(signal.SIGINT, wait=60)
            self.proc = None


def run_block(peer, pair, fn, attached=None, name=""):
    """Starts `peer`, runs fn(peer) and stops it again, A flushed before."""
    pair.flush()
    peer.start()
    try:
        if attached:
            attached.start(peer, name)
        try:
            return fn(peer)
        finally:
            if attached:
                attached.stop()
    finally:
        peer.stop()


def median(xs):
    return statistics.median(xs) if xs else float("nan")


SCENARIOS = ("thr-ns", "thr-sn", "lat-ns", "lat-sn", "rtt", "broadcast", "idle", "memory", "exchange")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--quillon", help="the relay program (a Release build)")
    ap.add_argument("--size", type=int, default=8 * 1024 * 1024, help="bytes of one throughput run")
    ap.add_argument("--runs", type=int, default=5, help="throughput runs per direction and peer")
    ap.add_argument("--samples", type=int, default=200, help="latency samples per kind and peer")
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--rate", type=int, default=400_000, help="broadcast feed, bytes/s")
    ap.add_argument("--broadcast-seconds", type=float, default=20.0)
    ap.add_argument("--idle-seconds", type=float, default=10.0)
    ap.add_argument("--memory-blocks", type=int, default=10, help="whole blocks fed to the serial side "
                    "in the memory run (101 lines each with 100 clients)")
    ap.add_argument("--exchange-clients", type=int, default=10)
    ap.add_argument("--exchange-seconds", type=float, default=20.0)
    ap.add_argument("--exchange-size", type=int, default=100, help="bytes of one message in the exchange run")
    ap.add_argument("--only", default=",".join(SCENARIOS),
                    help="comma-separated scenarios to run: " + ", ".join(SCENARIOS))
    ap.add_argument("--peers", default="quillon,socat", help="quillon, socat or both")
    ap.add_argument("--wrap", default="", help="prefix of the relay's command line, e.g. "
                    "'valgrind --tool=callgrind --callgrind-out-file=/path/cg.%%p.out' or "
                    "'heaptrack -o /path/ht'")
    ap.add_argument("--attach", default="", help="command run against the relay during each "
                    "block, {pid} and {name} filled in, e.g. 'perf record -g -p {pid} -o /path/{name}.data'")
    ap.add_argument("--json", help="also write the figures to this file")
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--report", metavar="JSON", help="only print the figures saved with --json")
    args = ap.parse_args()
    if args.report:
        with open(args.report) as f:
            report(json.load(f))
        return
    only = [x for x in args.only.split(",") if x]
    unknown = [x for x in only if x not in SCENARIOS]
    if unknown:
        sys.exit(f"relay_bench: unknown scenario {unknown}")
    peers_wanted = args.peers.split(",")

    if not args.quillon:
        sys.exit("relay_bench: --quillon is needed")
    quillon = os.path.abspath(args.quillon)
    if not shutil.which("socat"):
        sys.exit("relay_bench: socat is not installed")
    workdir = tempfile.mkdtemp(prefix="quillon-relay-bench-")
    instance = f"bench{os.getpid()}"
    load_start = loadavg()
    log(f"relay_bench: folder {workdir}, load {load_start}")
    pair = PtyPair(workdir)
    relay = RelayPeer(quillon, workdir, pair, instance, args.wrap.split())
    socat_peer = SocatPeer(workdir, pair)
    peers = [p for p in (relay, socat_peer) if p.name in peers_wanted]
    attached = Attached(args.attach, workdir)
    fig = {"load_start": load_start, "size": args.size, "runs": args.runs, "samples": args.samples}
    try:
        for scenario, direction in (("thr-ns", "net->serial"), ("thr-sn", "serial->net")):
            if scenario not in only:
                continue
            for peer in peers:
                log(f"throughput {direction}, {peer.name}")
                fig[f"thr {direction} {peer.name}"] = run_block(
                    peer, pair, lambda p: throughput_runs(p, pair, direction, args.size, args.runs, 120),
                    attached, scenario)
        for scenario, kind in (("lat-ns", "net->serial"), ("lat-sn", "serial->net"), ("rtt", "round trip")):
            if scenario not in only:
                continue
            for peer in peers:
                log(f"latency {kind}, {peer.name}")
                fig[f"lat {kind} {peer.name}"] = run_block(
                    peer, pair, lambda p: latency_samples(p, pair, kind, args.samples, 0.002),
                    attached, scenario)
        if "broadcast" in only and relay in peers:
            log(f"broadcast: {args.clients} clients, {args.rate} B/s for {args.broadcast_seconds} s")
            fig["broadcast"] = run_block(relay, pair, lambda p: broadcast(
                p, pair, args.clients, args.rate, args.broadcast_seconds, 60), attached, "broadcast")
        if "memory" in only and relay in peers:
            log(f"memory: hex display, {args.clients} clients, whole blocks both ways")
            relay.extra_ini = "[DATA]\r\nDSPHEX=1\r\n"
            fig["memory"] = run_block(relay, pair, lambda p: memory(
                p, pair, args.clients, args.memory_blocks, 1.0, 60), attached, "memory")
            relay.extra_ini = ""
        if "exchange" in only and relay in peers:
            # The device sends 100 messages a second; the clients send 100 a
            # second between them, then 100 a second each.
            relay.extra_ini = "[DATA]\r\nLISTSAVE=1\r\n"
            fig["exchange"] = []
            for rate_ns in (100, 100 * args.exchange_clients):
                log(f"exchange: {args.exchange_clients} clients, daily log on, device 100/s, clients {rate_ns}/s")
                fig["exchange"].append(run_block(relay, pair, lambda p: exchange(
                    p, pair, args.exchange_clients, 100, rate_ns, args.exchange_size, args.exchange_seconds),
                    attached, "exchange"))
            relay.extra_ini = ""
        if "idle" in only and relay in peers:
            log(f"idle: {args.idle_seconds} s")
            fig["idle"] = run_block(relay, pair, lambda p: idle(p, args.idle_seconds, 1.0),
                                    attached, "idle")
    finally:
        attached.stop()
        relay.stop()
        socat_peer.stop()
        pair.close()
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)
    fig["load_end"] = loadavg()
    fig["relay_exit_codes"] = relay.exit_codes
    report(fig)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(fig, f, indent=1)


def ratio(a, b):
    return a / b if b else float("nan")


def report(fig):
    """Prints the figures that were measured and the goals they decide."""
    rows = []
    goals = []
    size_mib = fig["size"] / 1024 / 1024

    def thr(direction, name):
        runs = fig.get(f"thr {direction} {name}")
        if not runs:
            return None
        return (median([r["rate"] for r in runs]), all(r["ok"] for r in runs),
                median([r["cpu_s"] for r in runs]),
                median([r["threads_cpu_s"]["window"] for r in runs]),
                median([r["seconds"] for r in runs]))

    for direction in ("net->serial", "serial->net"):
        q, s = thr(direction, "quillon"), thr(direction, "socat")
        if not q and not s:
            continue
        qtext = f"{q[0] / MB:.2f} MB/s" + ("" if q[1] else " WRONG BYTES") if q else ""
        stext = f"{s[0] / MB:.2f} MB/s" + ("" if s[1] else " WRONG BYTES") if s else ""
        rows.append((f"throughput {direction} ({size_mib:g} MiB, median of {fig['runs']})", qtext, stext,
                     f"{ratio(q[0], s[0]):.2f} x" if q and s else ""))
        rows.append((f"CPU time of one {direction} run (median)",
                     f"{q[2]:.2f} s, window thread {q[3]:.2f} s, wall {q[4]:.2f} s" if q else "",
                     f"{s[2]:.2f} s, wall {s[4]:.2f} s" if s else "", ""))
        if q and direction == "net->serial" and s:
            goals.append(("net->serial throughput >= 1.0 x socat's (standard output to a file)",
                          f"{ratio(q[0], s[0]):.2f} x, bytes " + ("checked" if q[1] else "WRONG"),
                          q[0] >= s[0] and q[1]))
        if q and direction == "serial->net":
            goals.append(("serial->net throughput >= 90 % of 102400 B per 50 ms pass "
                          f"({DESIGN_SERIAL_RATE / MB:.2f} MB/s), nothing lost",
                          f"{q[0] / DESIGN_SERIAL_RATE * 100:.0f} %, bytes " + ("checked" if q[1] else "WRONG"),
                          q[0] >= 0.9 * DESIGN_SERIAL_RATE and q[1]))

    for kind in ("net->serial", "serial->net", "round trip"):
        q = median(fig.get(f"lat {kind} quillon", []))
        s = median(fig.get(f"lat {kind} socat", []))
        if q != q and s != s:  # neither measured
            continue
        rows.append((f"latency {kind}, 1 byte (median of {fig['samples']})",
                     f"{q * 1e3:.3f} ms" if q == q else "", f"{s * 1e3:.3f} ms" if s == s else "",
                     f"{q / s:.2f} x (+{(q - s) * 1e3:.3f} ms)" if q == q and s == s else ""))
        if kind == "net->serial" and q == q and s == s:
            goals.append(("net->serial latency within 1 ms of socat's", f"+{(q - s) * 1e3:.3f} ms",
                          q - s <= 1e-3))
        if kind == "serial->net" and q == q:
            over = q - GATHER_PAUSE_S
            goals.append(("serial->net latency <= 50 ms gathering + 1 ms", f"50 ms + {over * 1e3:.3f} ms",
                          over <= 1e-3))

    b = fig.get("broadcast")
    if b:
        feed_ok = b["fed_rate"] >= 0.98 * b["rate"] and b["feed_seconds"] <= b["seconds"] * 1.05
        # CPU seconds per byte fed, times the rate asked for: what keeping up would take
        # when the relay held the feed back.
        needed = b["cpu_s"] / b["fed"] * b["rate"] if b["fed"] else float("nan")
        rows.append((f"broadcast: {b['clients']} clients, fed at {b['rate'] / 1000:g} KB/s for {b['seconds']:g} s",
                     f"feed reached {b['fed_rate'] / 1000:.0f} KB/s, {b['fed']} B in {b['feed_seconds']:.1f} s",
                     "", ""))
        rows.append(("broadcast: bytes lost per client (max), clients with wrong bytes",
                     f"{b['lost_max']} B, {b['clients_wrong']}", "", ""))
        rows.append(("broadcast: relay CPU time / elapsed (fraction of a core)",
                     f"{b['cpu_fraction']:.2f} ({b['cpu_s']:.1f} s over {b['elapsed']:.1f} s)", "", ""))
        rows.append((f"broadcast: CPU per byte fed x {b['rate'] / 1000:g} KB/s (core needed to keep up)",
                     f"{needed:.2f}", "", ""))
        rows.append(("broadcast: relay peak memory (VmHWM)", f"{b['vmhwm_kib'] / 1024:.1f} MiB", "", ""))
        goals.append((f"broadcast to {b['clients']} clients: nothing lost",
                      f"{b['lost_total']} B lost, {b['clients_wrong']} clients with wrong bytes",
                      b["lost_total"] == 0 and b["clients_wrong"] == 0))
        goals.append((f"broadcast: the relay takes {b['rate'] / 1000:g} KB/s",
                      "kept up" if feed_ok else f"held the feed back to {b['fed_rate'] / 1000:.0f} KB/s", feed_ok))
        worst = max(b["cpu_fraction"], needed) if not feed_ok else b["cpu_fraction"]
        goals.append((f"broadcast at {b['rate'] / 1000:g} KB/s: under half a core",
                      f"{b['cpu_fraction']:.2f} core measured" +
                      ("" if feed_ok else f", {needed:.2f} needed at the full rate"), worst < 0.5))

    m = fig.get("memory")
    if m:
        above = (m["vmhwm_kib"] - m["rss_idle_kib"]) / 1024
        rows.append((f"memory: {m['clients']} clients, hex, {m['blocks_sn']} whole blocks serial->net "
                     f"({m['blocks_sn'] * (m['clients'] + 1)} lines), one per client net->serial",
                     f"idle {m['rss_idle_kib'] / 1024:.1f} MiB, peak {m['vmhwm_kib'] / 1024:.1f} MiB "
                     f"(+{above:.1f} MiB), after {m['rss_end_kib'] / 1024:.1f} MiB"
                     + ("" if m["ok"] else ", WRONG BYTES"), "", ""))
        goals.append(("history at its worst (hex, whole blocks, 100 clients): peak under idle + 40 MiB",
                      f"+{above:.1f} MiB, bytes " + ("checked" if m["ok"] else "WRONG"), above < 40 and m["ok"]))

    for e in fig.get("exchange", []):
        rows.append((f"exchange: {e['clients']} clients, {e['size']}-byte messages, device {e['rate_sn']}/s, "
                     f"clients {e['rate_ns']}/s, daily log on, {e['seconds']:.0f} s",
                     f"{e['cpu_fraction'] * 100:.2f} % of a core ({e['cpu_s']:.2f} s: "
                     + ", ".join(f"{k} {v:.2f}" for k, v in e.get("threads_cpu_s", {}).items()) + ")"
                     + ("" if e["ok"] else ", BYTES MISSING"), "", ""))
        if e["rate_ns"] == e["rate_sn"]:
            goals.append((f"exchange ({e['clients']} clients, 100 messages a second each way, daily log on): "
                          "under 5 % of a core", f"{e['cpu_fraction'] * 100:.2f} %, bytes "
                          + ("checked" if e["ok"] else "MISSING"), e["cpu_fraction"] < 0.05 and e["ok"]))

    i = fig.get("idle")
    if i:
        rows.append((f"idle: CPU over {i['seconds']:.0f} s", f"{i['cpu_fraction'] * 100:.2f} % of a core "
                     f"(scheduler clock: {i['run_ns_fraction'] * 100:.4f} %)", "", ""))
        rows.append(("idle: wake-ups (context switches, all threads)",
                     f"{i['switches']} ({i['switches_per_s']:.1f}/s, {i['threads']} threads)", "", ""))
        rows.append(("idle: resident memory after start (VmRSS)", f"{i['vmrss_kib'] / 1024:.1f} MiB", "", ""))
        goals.append(("idle well under 1 % of a core, no busy loop",
                      f"{i['cpu_fraction'] * 100:.2f} %, {i['switches_per_s']:.1f} wake-ups/s",
                      i["cpu_fraction"] < 0.01 and i["switches_per_s"] < 10))

    print(f"\nWhole-relay figures (load average {fig['load_start']} at start, {fig['load_end']} at end;"
          f" relay exit codes {fig['relay_exit_codes']})\n")
    print("| figure | quillon | socat | ratio |")
    print("| --- | --- | --- | --- |")
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print("\n| goal | result | met |")
    print("| --- | --- | --- |")
    for g, result, met in goals:
        print(f"| {g} | {result} | {'yes' if met else 'NO'} |")
    fig["goals"] = [{"goal": g, "result": r, "met": m} for g, r, m in goals]


if __name__ == "__main__":
    main()
