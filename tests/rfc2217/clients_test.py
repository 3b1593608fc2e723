#!/usr/bin/env python3
"""Remote control of the port (RFC 2217) through the real program, with real,
unmodified clients from Debian's packages: pyserial's rfc2217:// client
(python3-serial) and gensio (python3-gensio), and a bare Telnet peer for
what no real client sends. A pseudo-terminal pair is the serial cable.

Run as
    /usr/bin/python3 tests/rfc2217/clients_test.py --quillon build-test/quillon [Class.test_name ...]
A test whose client package is missing is skipped with its name; when every
test run was skipped the exit code is 77 (CTest's SKIP_RETURN_CODE).
"""

import argparse
import os
import random
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import PATIENCE, TAG_RECEIVED, TAG_SENT, Pty, Relay, TelnetPeer  # noqa: E402

try:
    import serial
except ImportError:
    serial = None
try:
    import gensio
except ImportError:
    gensio = None

NO_PYSERIAL = "python3-serial (pyserial) is not installed"
NO_GENSIO = "python3-gensio is not installed"

# The program under test (--quillon).
QUILLON = None

MIB = 1024 * 1024
# The bound of a transfer of one mebibyte on a busy machine (a hang guard).
TRANSFER_PATIENCE = 120.0
CONTROL = "\u5236\u5fa1"  # 制御
# The purges of pyserial's open: 受信, 送信.
PURGES = ["PURGE=\u53d7\u4fe1", "PURGE=\u9001\u4fe1"]

# The server's replies and notifications (command code + 100).
SET_BAUDRATE, SET_DATASIZE, SET_STOPSIZE, SET_CONTROL, NOTIFY_MODEMSTATE = 1, 2, 4, 5, 7
FLOWCONTROL_SUSPEND, PURGE_DATA = 8, 12
SERVER = 100


def random_bytes(n, seed):
    """n random bytes, every value among them (0xFF included)."""
    data = random.Random(seed).randbytes(n)
    assert b"\xff" in data
    return data


def pattern(n, offset=0):
    """n bytes running through all 256 values."""
    return bytes(((i + offset) * 7 + (i + offset) // 256) & 0xFF for i in range(n))


def telnet_data(data):
    """Data as a Telnet peer sends it: 0xFF doubled."""
    return data.replace(b"\xff", b"\xff\xff")


class RelayCase(unittest.TestCase):
    """A relay on a fresh pty for each test, stopped and removed after it."""

    def start(self, settings=None, rfc2217=True):
        self.pty = Pty()
        self.addCleanup(self.pty.close)
        self.relay = Relay(QUILLON, self.pty, settings, rfc2217)
        self.addCleanup(self.relay.cleanup)
        self.addCleanup(self.relay.stop)
        return self.relay

    def url(self):
        # pyserial waits 3 s for each answer unless told: on a busy machine
        # (sanitizers, CPU hogs) that is a hang guard too short to trust.
        return "rfc2217://127.0.0.1:%d?timeout=%d" % (self.relay.port, PATIENCE)

    def pyserial(self, timeout=5):
        client = serial.serial_for_url(self.url(), timeout=timeout)
        self.addCleanup(client.close)
        return client

    def stop_relay(self):
        """Stops the relay (its log is complete then); it ends cleanly."""
        self.assertEqual(self.relay.stop(), 0, self.relay.errors())

    def control_lines(self, client_port, tag=CONTROL):
        head = "%s T=127.0.0.1      (%d)" % (tag, client_port)
        return [line[len(head):] for line in self.relay.log_lines() if line.startswith(head)]

    def error_lines(self, client_port):
        return self.control_lines(client_port, "*ER*")

    def assert_pty_gets(self, expected, patience=PATIENCE):
        got = self.pty.read(len(expected), patience)
        self.assertEqual(len(got), len(expected))
        self.assertTrue(got == expected, "the port got other bytes")


def local_port(client):
    """The local TCP port of a pyserial rfc2217 client."""
    return client._socket.getsockname()[1]


@unittest.skipIf(serial is None, NO_PYSERIAL)
class PyserialTest(RelayCase):
    def test_opens_without_ignoring_set_control_and_drives_the_port(self):
        self.start()
        began = time.monotonic()
        client = self.pyserial()
        opened = time.monotonic() - began
        print("[ FIGURES  ] pyserial opened rfc2217:// in %.0f ms" % (opened * 1000), file=sys.stderr)
        self.assertLess(opened, PATIENCE)  # a hang guard, not a measure

        # Each assignment waits for the relay's reply and raises when it differs.
        client.baudrate = 19200
        client.bytesize = serial.SEVENBITS
        client.parity = serial.PARITY_EVEN
        client.stopbits = serial.STOPBITS_TWO
        # A pty keeps the rate and the stop bits (and rewrites data bits and parity).
        line = self.pty.line()
        self.assertEqual(line["speed"], 19200)
        self.assertTrue(line["two_stop_bits"])
        # A pty has no modem lines: the relay acknowledges what was asked.
        for on in (False, True):
            client.dtr = on
            client.rts = on
        client.send_break(0.05)
        client.reset_input_buffer()
        client.reset_output_buffer()
        self.assertFalse(client.cts)
        self.assertFalse(client.dsr)
        client.write(b"ok\xff\r\n")
        self.assert_pty_gets(b"ok\xff\r\n")

        port = local_port(client)
        client.close()
        self.stop_relay()
        # One control line per change, in order, after the purges of pyserial's open.
        self.assertEqual(self.control_lines(port), PURGES + [
            "BAUDRATE=19200", "BYTESIZE=7", "PARITY=\u5076\u6570", "STOPBIT=2",
            "DTR=0", "RTS=0", "DTR=1", "RTS=1", "BREAK=1", "BREAK=0"] + PURGES)
        # The stored settings stay as they were.
        ini = self.relay.ini()
        for key in ("BAUDRATE=9600\r\n", "BYTESIZE=8\r\n", "PARITY=0\r\n", "STOPBIT=0\r\n", "DTR=1\r\n", "RTS=1\r\n"):
            self.assertIn(key, ini)

    def test_a_mebibyte_of_random_bytes_crosses_both_ways_and_the_log_holds_the_bytes(self):
        self.start()
        client = self.pyserial(timeout=TRANSFER_PATIENCE)
        to_port, from_port = random_bytes(MIB, 1), random_bytes(MIB, 2)
        results = {}

        def run(name, work):
            results[name] = work()

        workers = [
            threading.Thread(target=run, args=("write", lambda: client.write(to_port))),
            threading.Thread(target=run, args=("port got", lambda: self.pty.read(MIB, TRANSFER_PATIENCE))),
            threading.Thread(target=run, args=("port wrote", lambda: self.pty.write(from_port, TRANSFER_PATIENCE))),
            threading.Thread(target=run, args=("client got", lambda: client.read(MIB))),
        ]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join(TRANSFER_PATIENCE + 10)
        self.assertTrue(results.get("port got") == to_port, "network to serial: %d bytes" % len(results.get("port got", b"")))
        self.assertTrue(results.get("client got") == from_port, "serial to network: %d bytes" % len(results.get("client got", b"")))

        client.close()
        self.stop_relay()
        # The trace log shows the data bytes, never their Telnet form.
        for tag, side, data in ((TAG_RECEIVED, "T", to_port), (TAG_SENT, "C", to_port),
                                (TAG_RECEIVED, "C", from_port), (TAG_SENT, "T", from_port)):
            logged = self.relay.logged_bytes(tag, side)
            self.assertTrue(logged == data, "%s %s lines hold %d bytes" % (tag, side, len(logged)))

    def test_with_the_settings_locked_a_baud_change_is_refused_and_pyserial_says_so(self):
        self.start({"SETTING": {"DISABLE": "1"}})
        client = self.pyserial()  # asks for 9600 8N1, as the settings have it
        with self.assertRaisesRegex((ValueError, serial.SerialException), "rejected|not accept"):
            client.baudrate = 19200
        self.assertEqual(self.pty.line()["speed"], 9600)
        client.write(b"still\xff")
        self.assert_pty_gets(b"still\xff")
        port = local_port(client)
        client.close()
        self.stop_relay()
        self.assertFalse([line for line in self.control_lines(port) if line.startswith("BAUDRATE")])
        # The refusal is one line that names the client and what it asked for.
        self.assertEqual(self.error_lines(port), ["BAUDRATE=19200 Settings Locked(DISABLE=1)"])

    def test_a_client_opening_8n1_after_another_left_5_data_bits_and_1_5_stop_bits_is_refused_nothing(self):
        self.start()
        first = self.pyserial()
        first.bytesize = serial.FIVEBITS
        first.stopbits = serial.STOPBITS_ONE_POINT_FIVE
        self.assertTrue(self.pty.line()["two_stop_bits"])
        # pyserial opens only when every setting's reply carries what it asked for.
        second = self.pyserial()
        self.assertFalse(self.pty.line()["two_stop_bits"])
        # The port is at 8 data bits and one stop bit, as a third client learns.
        peer = TelnetPeer(self.relay.port)
        self.addCleanup(peer.close)
        self.assertTrue(peer.enable_com_port())
        peer.send(TelnetPeer.command(SET_DATASIZE, b"\x00") + TelnetPeer.command(SET_STOPSIZE, b"\x00"))
        self.assertTrue(peer.receive_until(TelnetPeer.command(SERVER + SET_DATASIZE, b"\x08") +
                                           TelnetPeer.command(SERVER + SET_STOPSIZE, b"\x01")))
        port = local_port(second)
        second.close()
        first.close()
        self.stop_relay()
        # The data size took the long stop bits along; the client's own stop bits settled them.
        self.assertEqual(self.control_lines(port), ["BYTESIZE=8 STOPBIT=2", "STOPBIT=1"] + PURGES)
        self.assertEqual(self.error_lines(port), [])

    def test_a_second_client_sees_the_first_ones_baud_change(self):
        self.start()
        first = self.pyserial()
        first.baudrate = 19200
        second = TelnetPeer(self.relay.port)
        self.addCleanup(second.close)
        self.assertTrue(second.enable_com_port())
        second.send(TelnetPeer.command(SET_BAUDRATE, struct.pack("!I", 0)))  # 0 only asks
        self.assertTrue(second.receive_until(TelnetPeer.command(SERVER + SET_BAUDRATE, struct.pack("!I", 19200))))
        # Both are served: the port's bytes reach each of them.
        self.assertTrue(self.pty.write(b"both\xff"))
        self.assertEqual(first.read(5), b"both\xff")
        self.assertTrue(second.receive_until(telnet_data(b"both\xff")))


@unittest.skipIf(serial is None, NO_PYSERIAL)
class HostileClientTest(RelayCase):
    """Clients that send what no client should: the relay answers within
    bounds, keeps their data and goes on serving."""

    @staticmethod
    def garbage_subnegotiations(rng, count):
        """Sub-negotiations that must change nothing: unknown options, unknown
        and server codes, values of the wrong length. Never 0xFF inside."""
        out = bytearray()
        for _ in range(count):
            kind = rng.randrange(4)
            if kind == 0:  # another option
                head = bytes([rng.choice([0, 1, 3, 24, 31, 200])])
                value = rng.randbytes(rng.randrange(0, 40))
            elif kind == 1:  # a code the option does not define, or a server's
                head = bytes([44, rng.choice(list(range(13, 100)) + list(range(100, 255)))])
                value = rng.randbytes(rng.randrange(0, 70))  # some longer than the session keeps
            elif kind == 2:  # a rate of the wrong length
                head = bytes([44, SET_BAUDRATE])
                value = rng.randbytes(rng.choice([1, 2, 3, 5, 9]))
            else:  # a one-byte command with more bytes, or a purge of nothing
                head = bytes([44, rng.choice([2, 3, 4, SET_CONTROL, 10, 11, PURGE_DATA])])
                value = rng.randbytes(rng.randrange(2, 6)) if head[1] != PURGE_DATA else bytes([rng.choice([0, 4, 77])])
            out += b"\xff\xfa" + head + value.replace(b"\xff", b"\xfe") + b"\xff\xf0"
        return bytes(out)

    @staticmethod
    def option_requests(rng, size):
        """`size` bytes of WILL/WONT/DO/DONT for random options. Not BINARY: a
        client that turns it off has its CR NUL read as CR, which is the rule."""
        out = bytearray()
        while len(out) < size:
            out += bytes([255, rng.choice([251, 252, 253, 254]), rng.randrange(1, 256)])
        return bytes(out)

    def test_garbage_an_unterminated_subnegotiation_and_an_option_flood(self):
        self.start()
        rng = random.Random(17)
        first, second = pattern(3000), pattern(3000, 11)
        cases = [
            ("garbage sub-negotiations", self.garbage_subnegotiations(rng, 500), True),
            # The parser keeps 64 bytes of it and picks up again at its IAC SE.
            ("a sub-negotiation of 100 KiB", b"\xff\xfa\x2c\x01" + rng.randbytes(100 * 1024).replace(b"\xff", b"a")
             + b"\xff\xf0", True),
            ("64 KiB of option requests", self.option_requests(rng, 64 * 1024), True),
            # Never ended: the client goes away inside it.
            ("an unterminated sub-negotiation", b"\xff\xfa\x2c" + rng.randbytes(4096).replace(b"\xff", b"b"), False),
        ]
        for name, hostile, data_after in cases:
            with self.subTest(name):
                peer = TelnetPeer(self.relay.port)
                self.assertTrue(peer.enable_com_port())
                peer.send(telnet_data(first) + hostile + (telnet_data(second) if data_after else b""))
                self.assert_pty_gets(first + second if data_after else first)
                # The relay's answers come to an end: no loop.
                quiet = False
                deadline = time.monotonic() + PATIENCE
                while not quiet and time.monotonic() < deadline:
                    quiet = peer.receive_for(1.0) == b""
                self.assertTrue(quiet, "the relay kept sending")
                self.assertLess(len(peer.received), len(hostile) + 1024)
                self.assertEqual(self.pty.read(1, 0.2), b"")
                peer.close()
                self.assertTrue(self.relay.running())
        # A real client is served as usual afterwards.
        client = self.pyserial()
        client.baudrate = 19200
        self.assertEqual(self.pty.line()["speed"], 19200)
        client.close()
        self.stop_relay()


class RawTest(RelayCase):
    def test_a_relay_without_the_key_carries_raw_bytes_as_before(self):
        self.start(rfc2217=False)
        peer = TelnetPeer(self.relay.port)
        self.addCleanup(peer.close)
        self.assertEqual(peer.receive_for(0.5), b"")  # nothing offered at connect
        data = pattern(4096) + b"\xff\xfb\x2c\xff\xfa\x2c\x01\x00\x00\x4b\x00\xff\xf0"
        peer.send(data)
        self.assert_pty_gets(data)
        self.assertTrue(self.pty.write(data))
        self.assertTrue(peer.receive_until(data))
        self.assertEqual(peer.receive_for(0.3), b"")
        self.assertEqual(len(peer.received), len(data))
        self.stop_relay()
        self.assertNotIn("RFC2217", self.relay.ini())


@unittest.skipIf(gensio is None, NO_GENSIO)
class GensioTest(RelayCase):
    class _Log:
        def gensio_log(self, level, text):
            pass

    class _Events:
        def __init__(self):
            self.got = bytearray()

        def read_callback(self, io, err, buf, auxdata):
            if err:
                return 0
            self.got += buf
            return len(buf)

        def write_callback(self, io):
            io.write_cb_enable(False)

        def modemstate(self, io, state):
            pass

        def linestate(self, io, state):
            pass

    def test_gensio_sets_the_baud_rate_and_carries_data(self):
        self.start()
        os_funcs = gensio.alloc_gensio_selector(self._Log())
        events = self._Events()
        client = gensio.gensio(os_funcs, "telnet(rfc2217),tcp,127.0.0.1,%d" % self.relay.port, events)
        client.open_s()
        client.read_cb_enable(True)
        waiter = gensio.waiter(os_funcs)
        try:
            port = client.cast_to_sergensio()
            self.assertEqual(port.sg_baud_s(19200), 19200)
            self.assertEqual(self.pty.line()["speed"], 19200)
            data = pattern(20000)
            left = data
            deadline = time.monotonic() + PATIENCE
            while left and time.monotonic() < deadline:
                left = left[client.write(left, None):]
                waiter.service(10)
            self.assert_pty_gets(data)
            self.assertTrue(self.pty.write(data[::-1]))
            while len(events.got) < len(data) and time.monotonic() < deadline:
                waiter.service(50)
            self.assertTrue(bytes(events.got) == data[::-1], "%d bytes came" % len(events.got))
        finally:
            client.close_s()
        self.stop_relay()

    def test_gensios_break_is_a_break_of_the_usual_length_with_its_control_line(self):
        self.start()
        os_funcs = gensio.alloc_gensio_selector(self._Log())
        client = gensio.gensio(os_funcs, "telnet(rfc2217),tcp,127.0.0.1,%d" % self.relay.port, self._Events())
        client.open_s()
        waiter = gensio.waiter(os_funcs)
        try:
            asked = time.monotonic()
            self.write_all(client, waiter, b"before")
            # gensio sends Telnet's own BRK (IAC BRK) for a break.
            client.cast_to_sergensio().sg_send_break()
            self.write_all(client, waiter, b"after")
            self.assert_pty_gets(b"beforeafter")
            # A pty sends no break but takes its time: the bytes after it wait for its end.
            self.assertGreaterEqual(time.monotonic() - asked, 0.25)
        finally:
            client.close_s()
        self.stop_relay()
        head = CONTROL + " T=127.0.0.1      ("
        breaks = [line[line.index(")") + 1:] for line in self.relay.log_lines()
                  if line.startswith(head) and "BREAK" in line]
        self.assertEqual(breaks, ["BREAK=250ms"])

    @staticmethod
    def write_all(client, waiter, data):
        """Writes `data` to the gensio `client`, serving its events meanwhile, within the patience."""
        left = data
        deadline = time.monotonic() + PATIENCE
        while left and time.monotonic() < deadline:
            left = left[client.write(left, None):]
            waiter.service(10)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quillon", default=os.environ.get("QUILLON_BIN", "quillon"))
    parser.add_argument("tests", nargs="*", help="Class.test_name, as unittest names them")
    args = parser.parse_args()
    global QUILLON
    QUILLON = os.path.abspath(args.quillon)
    loader = unittest.TestLoader()
    module = sys.modules[__name__]
    suite = loader.loadTestsFromNames(args.tests, module) if args.tests else loader.loadTestsFromModule(module)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    if not result.wasSuccessful():
        return 1
    if result.testsRun and len(result.skipped) == result.testsRun:
        for test, reason in result.skipped:
            print("SKIPPED %s: %s" % (test.id(), reason))
        return 77
    return 0


if __name__ == "__main__":
    sys.exit(main())
