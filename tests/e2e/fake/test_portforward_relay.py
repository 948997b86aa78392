"""The port forward relays local connections to the pod's port through the SPDY test server."""
import hashlib
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import portforward as pf  # noqa: E402
from support.core import free_port  # noqa: E402


def failed_connection(port, payload):
    """Connects, sends payload, and gives what came back before the forward ended the connection. The forward
    resets a connection that failed on the server's side as soon as the server says so, which may come before
    connect() has returned here (a busy machine wakes this thread late), so a reset at any step is that end."""
    c = socket.socket()
    c.settimeout(10)
    got = b""
    try:
        c.connect(("127.0.0.1", port))
        if payload:
            c.sendall(payload)
        while True:
            d = c.recv(100)
            if not d:
                break
            got += d
    except (ConnectionResetError, BrokenPipeError):
        pass
    finally:
        c.close()
    return got


class PortForwardRelay(pf.SpdyServerCase):
    closed_port_23 = True  # pod port 22 reaches the echo target; pod port 23 reaches a closed port

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver = pf.Driver(cls.server.url, cls.server.ca, "pod-a", free_port())
        cls.port = cls.driver.started_port()
        assert cls.port is not None, cls.driver.lines

    @classmethod
    def tearDownClass(cls):
        cls.driver.kill()
        super().tearDownClass()

    def test_bytes_both_ways_with_half_close(self):
        # The reply arrives in full after our side ended its sending, and the connection then ends.
        for payload in (b"x", b"hello\n" * 1000, bytes(range(256)) * 300):
            self.assertEqual(pf.roundtrip(self.port, payload), payload)

    def test_large_transfer(self):
        payload = os.urandom(64 << 20)
        got = pf.roundtrip(self.port, payload, timeout=120)
        self.assertEqual(len(got), len(payload))
        self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(payload).digest())

    def test_many_concurrent_connections(self):
        results = {}

        def one(i):
            payload = (b"%05d" % i) * 20000 + os.urandom(i * 997)
            results[i] = pf.roundtrip(self.port, payload) == payload

        threads = [threading.Thread(target=one, args=(i,)) for i in range(40)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(120)
        self.assertEqual(len(results), 40)
        self.assertTrue(all(results.values()), results)

    def test_ipv6_listener(self):
        if not socket.has_ipv6:
            self.skipTest("no IPv6")
        try:
            got = pf.roundtrip(self.port, b"over ::1", host="::1", family=socket.AF_INET6)
        except OSError as e:
            self.skipTest("::1 not available: %s" % e)
        self.assertEqual(got, b"over ::1")

    def test_error_stream_fails_only_that_connection(self):
        # The server cannot reach pod port 23: its text on the error stream ends that connection, and
        # neither sink gets a line; the forward goes on serving other connections.
        other = pf.Driver(self.server.url, self.server.ca, "pod-a", free_port(), remote_port=23)
        try:
            port = other.started_port()
            self.assertIsNotNone(port, other.lines)
            # The first with bytes to send, the second without: no byte comes back on either.
            for payload in (b"hello", b""):
                self.assertEqual(failed_connection(port, payload), b"")
            time.sleep(0.5)
            self.assertIsNone(other.proc.poll())
            self.assertEqual(other.lines, ["Port forwarding started: localhost:%d -> 23" % port])
            # The session itself stays up: a later connection still reaches the server as a new pair.
            pairs = self.server.stats()["pairs"]
            self.assertEqual(failed_connection(port, b"again"), b"")
            self.assertEqual(self.server.stats()["pairs"], pairs + 1)
            other.command("stop")
            rc, lines = other.finish()
            self.assertEqual(rc, 0)
            self.assertEqual(len(lines), 1, lines)
        finally:
            other.kill()

    def test_pairs_and_no_extra_lines(self):
        before = self.server.stats()["pairs"]
        for _ in range(3):
            self.assertEqual(pf.roundtrip(self.port, b"ping"), b"ping")
        self.assertEqual(self.server.stats()["pairs"], before + 3)
        self.assertEqual(self.server.stats()["badPairs"], 0)
        # Only the start line: nothing per connection.
        self.assertEqual(self.driver.lines, ["Port forwarding started: localhost:%d -> 22" % self.port])


if __name__ == "__main__":
    unittest.main()
