#!/usr/bin/env python3
"""Remote control (RFC 2217) figures: quillon with RFC2217=1 against raw mode,
side by side with ser2net in telnet(rfc2217) mode, on one pty pair.

Throughput: MiB of the 256-value pattern (one byte in 256 is 0xFF, doubled on
the wire) network -> serial and serial -> network, every byte checked, median
of the runs; the peers take turns on the pty within each run. The network
client is a small Telnet client of this script for the Telnet peers (it
agrees to BINARY both ways and asks for COM-PORT-OPTION), a plain socket for
raw mode.

Operations: what pyserial's rfc2217:// client (python3-serial) can do with
each peer, without ign_set_control (and, when that open fails, with it), and
its open time (median of the opens).

Nothing is asserted: the script prints the figures and whether the goal
(RFC2217=1 at least 0.9 x raw each way) is met. It ends every process it
started. Run it with Debian's python3 (/usr/bin/python3), which sees
python3-serial; ser2net is the Debian package, run as a black box.

    /usr/bin/python3 bench/rfc2217_bench.py --quillon build-bench/quillon [--runs 3] [--mib 8] [--gather 0]
"""

import argparse
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "rfc2217"))
from harness import Pty, Relay, free_tcp_port  # noqa: E402

try:
    import serial
except ImportError:
    serial = None

MIB = 1024 * 1024
PATIENCE = 120.0
IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
BINARY, SGA, COM_PORT = 0, 3, 44


def pattern(n):
    """n bytes running through all 256 values in order: one 0xFF in 256."""
    return (bytes(range(256)) * (n // 256 + 1))[:n]


def log(text):
    print(text, file=sys.stderr, flush=True)


class TelnetStream:
    """The client side of a Telnet connection for the figures: answers the
    peer's requests (BINARY and SGA yes, anything else no, each once), drops
    sub-negotiations and hands out the data with 0xFF undoubled. Data runs
    are taken whole (bytes.find), so that it keeps up with the relay."""

    def __init__(self, sock):
        self.sock = sock
        self.state = "data"
        self.verb = 0
        # The peer's answers to what connect() asked for are not answered again.
        self.answered = {(DO, BINARY), (WILL, BINARY), (DO, COM_PORT)}

    def feed(self, chunk, out):
        i, n = 0, len(chunk)
        while i < n:
            if self.state == "data":
                j = chunk.find(b"\xff", i)
                if j < 0:
                    out += chunk[i:]
                    return
                out += chunk[i:j]
                i = j + 1
                self.state = "iac"
                continue
            b = chunk[i]
            i += 1
            if self.state == "iac":
                if b == IAC:
                    out.append(IAC)
                    self.state = "data"
                elif b in (WILL, WONT, DO, DONT):
                    self.verb, self.state = b, "option"
                elif b == SB:
                    self.state = "sb"
                else:
                    self.state = "data"
            elif self.state == "option":
                self.answer(self.verb, b)
                self.state = "data"
            elif self.state == "sb":
                if b == IAC:
                    self.state = "sb-iac"
            elif self.state == "sb-iac":
                self.state = "data" if b == SE else "sb"

    def answer(self, verb, option):
        if (verb, option) in self.answered or verb in (WONT, DONT):
            return
        self.answered.add((verb, option))
        yes = option in (BINARY, SGA)
        if verb == WILL:
            reply = DO if yes else DONT
        else:
            reply = WILL if yes else WONT
        self.sock.sendall(bytes([IAC, reply, option]))


def connect(port, telnet):
    sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
    sock.setblocking(True)
    stream = None
    if telnet:
        stream = TelnetStream(sock)
        # What every RFC 2217 client opens with.
        sock.sendall(bytes([IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, COM_PORT]))
    return sock, stream


def settle(sock, stream, seconds=0.3):
    """Takes the peer's opening and answers it; data is not expected yet."""
    deadline = time.monotonic() + seconds
    junk = bytearray()
    while time.monotonic() < deadline:
        ready, _, _ = select.select([sock], [], [], 0.05)
        if ready:
            chunk = sock.recv(65536)
            if not chunk:
                break
            if stream:
                stream.feed(chunk, junk)


def net_to_serial(port, pty, telnet, data):
    """Seconds for `data` to go from a client to the pty, or None when it did not arrive whole."""
    sock, stream = connect(port, telnet)
    try:
        settle(sock, stream)
        wire = data.replace(b"\xff", b"\xff\xff") if telnet else data
        got = {}
        reader = threading.Thread(target=lambda: got.setdefault("bytes", pty.read(len(data), PATIENCE)))
        began = time.monotonic()
        reader.start()
        sock.sendall(wire)
        reader.join(PATIENCE + 5)
        elapsed = time.monotonic() - began
        return elapsed if got.get("bytes") == data else None
    finally:
        sock.close()


def serial_to_net(port, pty, telnet, data):
    """Seconds for `data` to go from the pty to a client, or None when it did not arrive whole."""
    sock, stream = connect(port, telnet)
    try:
        settle(sock, stream)
        writer = threading.Thread(target=pty.write, args=(data, PATIENCE))
        got = bytearray()
        began = time.monotonic()
        writer.start()
        deadline = began + PATIENCE
        while len(got) < len(data) and time.monotonic() < deadline:
            ready, _, _ = select.select([sock], [], [], 0.5)
            if not ready:
                continue
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            if stream:
                stream.feed(chunk, got)
            else:
                got += chunk
        elapsed = time.monotonic() - began
        writer.join(PATIENCE)
        return elapsed if bytes(got) == data else None
    finally:
        sock.close()


class Ser2net:
    """ser2net 4 with one telnet(rfc2217) accepter on the pty, in the foreground."""

    def __init__(self, pty):
        self.dir = tempfile.mkdtemp(prefix="ser2net-bench-")
        self.port = free_tcp_port()
        config = os.path.join(self.dir, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("connection: &bench\n"
                    "  accepter: telnet(rfc2217),tcp,127.0.0.1,%d\n"
                    "  connector: serialdev,%s,9600n81,local\n"
                    "  options:\n"
                    "    kickolduser: true\n" % (self.port, pty.path))
        self.proc = subprocess.Popen(["ser2net", "-n", "-u", "-P", os.path.join(self.dir, "pid"), "-c", config],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.dir, "err"), "wb"))
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        time.sleep(0.3)  # the probe's connection closes the device again

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)
        shutil.rmtree(self.dir, ignore_errors=True)


class QuillonPeer:
    """quillon --headless on the pty, raw or with RFC2217=1."""

    def __init__(self, quillon, pty, rfc2217, gather=None):
        settings = {"DATA": {"LISTSAVE": "0", "DSPHEX": "0"}}
        if gather is not None:
            settings["COM"] = {"GATHER": str(gather)}
        self.relay = Relay(quillon, pty, settings, rfc2217)
        self.port = self.relay.port

    def stop(self):
        self.relay.stop()
        self.relay.cleanup()


def make_peers(args):
    peers = [("quillon raw", False, lambda pty: QuillonPeer(args.quillon, pty, False, args.gather)),
             ("quillon RFC2217=1", True, lambda pty: QuillonPeer(args.quillon, pty, True, args.gather))]
    if args.ser2net and shutil.which("ser2net"):
        peers.append(("ser2net telnet(rfc2217)", True, Ser2net))
    elif args.ser2net:
        log("(ser2net is not installed: it is left out)")
    return peers


def throughput(args, peers):
    data = pattern(args.mib * MIB)
    figures = {name: {"net->serial": [], "serial->net": []} for name, _, _ in peers}
    for run in range(args.runs):
        for name, telnet, make in peers:
            pty = Pty()
            peer = make(pty)
            try:
                for direction, measure in (("net->serial", net_to_serial), ("serial->net", serial_to_net)):
                    seconds = measure(peer.port, pty, telnet, data)
                    rate = len(data) / MIB / seconds if seconds else None
                    figures[name][direction].append(rate)
                    log("run %d %-24s %-12s %s" % (run + 1, name, direction,
                                                   "%.2f MiB/s" % rate if rate else "FAILED (bytes lost or late)"))
            finally:
                peer.stop()
                pty.close()
    return figures


def median(values):
    """The median of the runs that carried every byte, or None when none did."""
    good = [v for v in values if v]
    return statistics.median(good) if good else None


def failures(values):
    """How many runs lost bytes: a client that does not keep up with the port is
    dropped once its queue is full (the serial side cannot be held back)."""
    lost = sum(1 for v in values if not v)
    return " (%d of %d runs lost bytes)" % (lost, len(values)) if lost else ""


def pyserial_operations(args, peers):
    """For each Telnet peer: the open time and what each operation gives."""
    results = {}
    for name, telnet, make in peers:
        if not telnet:
            continue
        pty = Pty()
        peer = make(pty)
        try:
            results[name] = operations_of(peer.port, pty, args.opens)
        finally:
            peer.stop()
            pty.close()
    return results


def operations_of(port, pty, opens):
    url = "rfc2217://127.0.0.1:%d" % port
    rows = {}
    times = []
    for suffix in ("", "?ign_set_control"):
        times = []
        client = None
        error = None
        for _ in range(opens):
            began = time.monotonic()
            try:
                client = serial.serial_for_url(url + suffix, timeout=3)
            except Exception as e:  # noqa: BLE001 - the figure is what failed
                error = "%s: %s" % (type(e).__name__, str(e)[:70])
                break
            times.append(time.monotonic() - began)
            client.close()
        rows["open" + suffix] = ("ok, median %.0f ms" % (statistics.median(times) * 1000)) if not error else error
        if not error:
            break
    if not times:
        return rows
    client = serial.serial_for_url(url + suffix, timeout=3)
    steps = [
        ("baudrate 19200", lambda: setattr(client, "baudrate", 19200)),
        ("bytesize 7", lambda: setattr(client, "bytesize", 7)),
        ("parity even", lambda: setattr(client, "parity", "E")),
        ("stopbits 2", lambda: setattr(client, "stopbits", 2)),
        ("dtr off/on", lambda: (setattr(client, "dtr", False), setattr(client, "dtr", True))),
        ("rts off/on", lambda: (setattr(client, "rts", False), setattr(client, "rts", True))),
        ("break 50 ms", lambda: client.send_break(0.05)),
        ("purge input", client.reset_input_buffer),
        ("purge output", client.reset_output_buffer),
        ("read cts/dsr", lambda: (client.cts, client.dsr)),
    ]
    # With ign_set_control pyserial waits for no SET-CONTROL answer: it cannot tell.
    unchecked = " [answer not awaited: ign_set_control]" if suffix else ""
    for label, step in steps:
        began = time.monotonic()
        try:
            step()
            rows[label] = "ok (%.0f ms)" % ((time.monotonic() - began) * 1000)
            if label in ("dtr off/on", "rts off/on", "break 50 ms"):
                rows[label] += unchecked
        except Exception as e:  # noqa: BLE001
            rows[label] = "%s: %s (%.0f ms)" % (type(e).__name__, str(e)[:60], (time.monotonic() - began) * 1000)
    line = pty.line()
    rows["pty after"] = "%d baud, %s stop bits" % (line["speed"], "two" if line["two_stop_bits"] else "one")
    client.close()
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quillon", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--mib", type=int, default=8, help="MiB per direction and run")
    parser.add_argument("--opens", type=int, default=5, help="pyserial opens per peer")
    parser.add_argument("--no-ser2net", dest="ser2net", action="store_false")
    parser.add_argument("--gather", type=int, help="[COM] GATHER of both relays (0 lifts the cap of a "
                        "block per pause that bounds serial -> net)")
    args = parser.parse_args()
    args.quillon = os.path.abspath(args.quillon)
    print("== load average: %s on %d cores" % (" ".join(open("/proc/loadavg").read().split()[:3]), os.cpu_count()))
    peers = make_peers(args)
    figures = throughput(args, peers)
    print("== throughput, %d MiB of the 256-value pattern each way, median of %d runs (MiB/s)" % (args.mib, args.runs))
    for name, _, _ in peers:
        cells = []
        for direction in ("net->serial", "serial->net"):
            m = median(figures[name][direction])
            cells.append("%s %s%s" % (direction, "%.2f" % m if m else "FAILED", failures(figures[name][direction])))
        print("  %-26s %s" % (name, "   ".join(cells)))
    raw, telnet = figures["quillon raw"], figures["quillon RFC2217=1"]
    for direction in ("net->serial", "serial->net"):
        r, t = median(raw[direction]), median(telnet[direction])
        if r and t:
            print("  RFC2217=1 / raw %-12s %.2f (goal >= 0.9: %s)" % (direction, t / r, "met" if t / r >= 0.9 else "NOT met"))
    if serial is None:
        print("== pyserial operations: python3-serial is not installed (run with /usr/bin/python3)")
        return 0
    print("== pyserial %s rfc2217:// operations (without ign_set_control unless its open failed)" % serial.__version__)
    for name, rows in pyserial_operations(args, peers).items():
        print("  %s" % name)
        for label, value in rows.items():
            print("    %-22s %s" % (label, value))
    return 0


if __name__ == "__main__":
    sys.exit(main())
