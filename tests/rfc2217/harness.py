"""The quillon program under test with a pseudo-terminal pair for its serial
cable, for tests that drive it with real RFC 2217 clients.

Every wait is bounded; every process started is ended. Python 3 standard
library only: the clients under test are imported by the tests themselves.
"""

import fcntl
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

# Longest any single wait of the harness lasts (the hang guard).
PATIENCE = 20.0

# The daily log's data lines with the hexadecimal display: the stamp, the
# tag, the side, the address, the port and the bytes as "<xx>".
_DATA_LINE = re.compile(rb"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d (->\x8e\xf3|\x91\x97->) ([CT])=.{15}\((.*?)\)(.*)$")
TAG_RECEIVED = "->\u53d7"  # ->受
TAG_SENT = "\u9001->"      # 送->
_TAGS = {b"->\x8e\xf3": TAG_RECEIVED, b"\x91\x97->": TAG_SENT}

# struct termios2 as TCGETS2 fills it: four flag words, the line discipline,
# 19 control characters, the input and output speeds.
_TCGETS2 = 0x802C542A
_TERMIOS2 = struct.Struct("=IIIIB19sII")
_CSIZE, _CS7, _CSTOPB, _PARENB, _PARODD = 0o60, 0o40, 0o100, 0o400, 0o1000


def free_tcp_port():
    """A TCP port on 127.0.0.1 that was free a moment ago."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Pty:
    """A pseudo-terminal pair: the relay opens the slave through a link of the
    test's own (path), the test plays the device on the master. The link goes
    before the master closes, so that a relay still reopening its port can
    never reach a pseudo-terminal that another test got under the same number."""

    def __init__(self):
        self.master, slave = os.openpty()
        self.dir = tempfile.mkdtemp(prefix="quillon-pty-")
        self.path = os.path.join(self.dir, "port")
        os.symlink(os.ttyname(slave), self.path)
        os.close(slave)
        os.set_blocking(self.master, False)

    def close(self):
        if self.master >= 0:
            os.unlink(self.path)
            os.rmdir(self.dir)
            os.close(self.master)
            self.master = -1

    def write(self, data, patience=PATIENCE):
        view = memoryview(data)
        deadline = time.monotonic() + patience
        while view and time.monotonic() < deadline:
            select.select([], [self.master], [], 0.1)
            try:
                view = view[os.write(self.master, view):]
            except BlockingIOError:
                pass
        return not view

    def read(self, n, patience=PATIENCE):
        """Reads until n bytes came or the patience ran out; what came."""
        got = bytearray()
        deadline = time.monotonic() + patience
        while len(got) < n and time.monotonic() < deadline:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if not ready:
                continue
            try:
                got += os.read(self.master, min(65536, n - len(got)))
            except (BlockingIOError, OSError):
                time.sleep(0.005)  # EIO while no slave is open
        return bytes(got)

    def line(self):
        """The slave's speed and framing as the kernel keeps them."""
        buf = bytearray(_TERMIOS2.size)
        fcntl.ioctl(self.master, _TCGETS2, buf)
        iflag, oflag, cflag, lflag, line, cc, ispeed, ospeed = _TERMIOS2.unpack(buf)
        return {
            "speed": ospeed,
            "two_stop_bits": bool(cflag & _CSTOPB),
            "data_bits": 7 if (cflag & _CSIZE) == _CS7 else None,
            "parity": bool(cflag & _PARENB),
        }


class Relay:
    """quillon --headless in a folder of its own, on `pty`, as a TCP server
    on a free port. `settings` maps "SECTION" to {"KEY": "value"}, added to
    the port settings; RFC2217=1 unless told otherwise."""

    _count = 0

    def __init__(self, quillon, pty, settings=None, rfc2217=True):
        Relay._count += 1
        self.dir = tempfile.mkdtemp(prefix="quillon-rfc2217-")
        self.instance = "rfc%d_%d" % (os.getpid(), Relay._count)
        self.port = free_tcp_port()
        sections = {"COM": {"PORT": pty.path}, "TCPIP": {"PORT": str(self.port)},
                    "DATA": {"LISTSAVE": "1", "DSPHEX": "1"}}
        if rfc2217:
            sections["TCPIP"]["RFC2217"] = "1"
        for section, keys in (settings or {}).items():
            sections.setdefault(section, {}).update(keys)
        text = "".join("[%s]\r\n" % s + "".join("%s=%s\r\n" % kv for kv in keys.items())
                       for s, keys in sections.items())
        self.ini_path = os.path.join(self.dir, "Marlet%s.ini" % self.instance)
        with open(self.ini_path, "wb") as f:
            f.write(text.encode("ascii"))
        self._out = open(os.path.join(self.dir, "stdout.txt"), "wb")
        self._err = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen([quillon, "--headless", self.instance], cwd=self.dir,
                                     stdout=self._out, stderr=self._err, stdin=subprocess.DEVNULL)
        listening = "\u63a5\u7d9a T=               (%d" % self.port  # 接続 T=
        if not self.wait_for_output(listening):
            self.stop()
            raise RuntimeError("the relay did not come up:\n" + self.output() + self.errors())

    def output(self):
        with open(os.path.join(self.dir, "stdout.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def errors(self):
        with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_for_output(self, text, patience=PATIENCE):
        deadline = time.monotonic() + patience
        while time.monotonic() < deadline:
            if text in self.output():
                return True
            if self.proc.poll() is not None:
                return text in self.output()
            time.sleep(0.05)
        return False

    def running(self):
        return self.proc.poll() is None

    def stop(self):
        """Ends the relay as a service manager does; its exit code."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(PATIENCE)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(PATIENCE)
        self._out.close()
        self._err.close()
        return self.proc.returncode

    def ini(self):
        with open(self.ini_path, "rb") as f:
            return f.read().decode("ascii", "replace")

    def daily_log(self):
        """Every daily log file's bytes, oldest first (CP932)."""
        folder = os.path.join(self.dir, "Log" + self.instance)
        data = b""
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            with open(os.path.join(folder, name), "rb") as f:
                data += f.read()
        return data

    def log_lines(self):
        """The daily log's lines as text, without their stamps."""
        return [line[20:].decode("cp932", "replace") for line in self.daily_log().split(b"\r\n") if line]

    def logged_bytes(self, tag, side):
        """The bytes of every data line with `tag` (TAG_RECEIVED or TAG_SENT)
        on `side` ("C" or "T"), joined in order."""
        joined = bytearray()
        for line in self.daily_log().split(b"\r\n"):
            m = _DATA_LINE.match(line)
            if m and _TAGS[m.group(1)] == tag and m.group(2).decode() == side:
                joined += bytes.fromhex(m.group(4).replace(b"<", b"").replace(b">", b"").decode())
        return bytes(joined)

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class TelnetPeer:
    """A bare TCP client that speaks Telnet by hand, for what no real client
    sends: it reads with a bound and collects everything it received."""

    IAC, SB, SE, WILL, WONT, DO, DONT = 255, 250, 240, 251, 252, 253, 254
    COM_PORT = 44

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=PATIENCE)
        self.received = bytearray()

    def close(self):
        self.sock.close()

    def send(self, data):
        self.sock.sendall(data)

    def receive_for(self, seconds):
        """Reads what comes within `seconds`; adds it to `received` and returns it."""
        got = bytearray()
        deadline = time.monotonic() + seconds
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            ready, _, _ = select.select([self.sock], [], [], left)
            if not ready:
                break
            chunk = self.sock.recv(65536)
            if not chunk:
                break
            got += chunk
        self.received += got
        return bytes(got)

    def receive_until(self, wanted, patience=PATIENCE):
        """Reads until `wanted` is among the bytes received; whether it came."""
        deadline = time.monotonic() + patience
        while wanted not in self.received and time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if ready:
                chunk = self.sock.recv(65536)
                if not chunk:
                    break
                self.received += chunk
        return wanted in self.received

    def enable_com_port(self):
        """Asks for the option as clients do; whether the relay agreed."""
        self.send(bytes([self.IAC, self.WILL, self.COM_PORT]))
        return self.receive_until(bytes([self.IAC, self.DO, self.COM_PORT]))

    @classmethod
    def command(cls, code, value=b""):
        """IAC SB COM-PORT-OPTION code value IAC SE, 0xFF doubled in the value."""
        return bytes([cls.IAC, cls.SB, cls.COM_PORT, code]) + value.replace(b"\xff", b"\xff\xff") + \
            bytes([cls.IAC, cls.SE])
