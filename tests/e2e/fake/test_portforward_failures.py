"""Refused upgrades, a taken local port, and a server that drops the session."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import portforward as pf  # noqa: E402
from support.core import free_port  # noqa: E402


class PortForwardFailures(pf.SpdyServerCase):
    def run_refused(self, url, pod, token=pf.TOKEN, ca=None):
        d = pf.Driver(url, ca or self.server.ca, pod, free_port(), token=token)
        try:
            rc, lines = d.finish(timeout=60)
        finally:
            d.kill()
        return rc, lines

    def test_refusals_are_reported_once(self):
        bad_proto = pf.SpdyServer(self.tmp.name, {22: self.echo.addr}, extra=["-protocols", "v9.portforward.k8s.io"])
        closed_port = free_port()
        try:
            cases = [
                ("wrong token", self.server.url, "pod-a", "wrong", "Unauthorized"),
                ("forbidden", self.server.url, "forbidden-a", pf.TOKEN,
                 'pods "forbidden-a" is forbidden: User "test" cannot create resource "pods/portforward" in API '
                 'group "" in the namespace "ns"'),
                ("missing pod", self.server.url, "missing-a", pf.TOKEN, 'pods "missing-a" not found'),
                ("pod not running", self.server.url, "pending-a", pf.TOKEN,
                 "unable to upgrade connection: pod ns/pending-a is not running"),
                ("protocol refused", bad_proto.url, "pod-a", pf.TOKEN,
                 "unable to upgrade connection: unable to upgrade: unable to negotiate protocol: client supports "
                 "[portforward.k8s.io], server accepts [v9.portforward.k8s.io]"),
                ("protocol not agreed", self.server.url, "noproto-a", pf.TOKEN,
                 'unable to upgrade connection: the server did not agree to the protocol portforward.k8s.io '
                 '(it chose "")'),
                ("server unreachable", "https://127.0.0.1:%d" % closed_port, "pod-a", pf.TOKEN,
                 'Post "https://127.0.0.1:%d/api/v1/namespaces/ns/pods/pod-a/portforward": ' % closed_port),
            ]
            for name, url, pod, token, text in cases:
                with self.subTest(name):
                    rc, lines = self.run_refused(url, pod, token)
                    self.assertEqual(rc, 1)
                    self.assertEqual(len(lines), 1, lines)
                    self.assertTrue(lines[0].startswith("Failed to forward port: " + text), lines)
        finally:
            bad_proto.close()

    def test_untrusted_server_certificate(self):
        other = pf.tempdir()
        try:
            ca, _, _ = pf.make_tls(other.name)  # a CA that did not sign the server's certificate
            rc, lines = self.run_refused(self.server.url, "pod-a", ca=ca)
            self.assertEqual(rc, 1)
            self.assertEqual(len(lines), 1, lines)
            self.assertTrue(lines[0].startswith('Failed to forward port: Post "https://127.0.0.1:'), lines)
        finally:
            other.cleanup()

    def test_taken_port_draws_another(self):
        holder = socket.socket()
        holder.bind(("127.0.0.1", 0))
        holder.listen(1)
        taken = holder.getsockname()[1]
        d = pf.Driver(self.server.url, self.server.ca, "pod-a", taken)
        try:
            port = d.started_port()
            self.assertIsNotNone(port, d.lines)
            self.assertNotEqual(port, taken)
            self.assertTrue(20000 <= port <= 29999, port)
            self.assertEqual(d.lines, ["Port forwarding started: localhost:%d -> 22" % port])
            self.assertEqual(pf.roundtrip(port, b"reached the pod"), b"reached the pod")
        finally:
            d.kill()
            holder.close()

    def test_pings_keep_an_idle_session(self):
        # The server ends a session after 6 s without a frame; our pings every 5 s keep it open, and the
        # server's own pings are echoed.
        idle = pf.SpdyServer(self.tmp.name, {22: self.echo.addr}, extra=["-idle-timeout", "6s"])
        d = pf.Driver(idle.url, idle.ca, "pod-a", free_port())
        try:
            port = d.started_port()
            self.assertIsNotNone(port, d.lines)
            time.sleep(14)
            self.assertIsNone(d.proc.poll(), d.lines)
            self.assertEqual(pf.roundtrip(port, b"still here"), b"still here")
            self.assertEqual(idle.stats()["openSessions"], 1)
            self.assertEqual(d.lines, ["Port forwarding started: localhost:%d -> 22" % port])
        finally:
            d.kill()
            idle.close()

    def drop_while_connected(self, mode, expect_loss=False):
        d = pf.Driver(self.server.url, self.server.ca, "pod-a", free_port())
        try:
            port = d.started_port()
            self.assertIsNotNone(port, d.lines)
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
            c.sendall(b"abc")
            self.assertEqual(c.recv(3), b"abc")
            if expect_loss:
                d.command("expect-loss")
            self.assertGreaterEqual(self.server.drop(mode), 1)
            rc, lines = d.finish(timeout=30)
            # The relayed connection ends with the session.
            try:
                rest = c.recv(10)
            except ConnectionResetError:
                rest = b""
            self.assertEqual(rest, b"")
            c.close()
            return rc, lines, port
        finally:
            d.kill()

    def test_dropped_session_is_a_failure(self):
        for mode in ("reset", "close"):
            with self.subTest(mode):
                rc, lines, port = self.drop_while_connected(mode)
                self.assertEqual(rc, 1)
                self.assertEqual(lines, ["Port forwarding started: localhost:%d -> 22" % port,
                                         "Port forwarding error: lost connection to pod"])

    def test_expected_loss_is_not_reported(self):
        rc, lines, port = self.drop_while_connected("reset", expect_loss=True)
        self.assertEqual(rc, 0)
        self.assertEqual(lines, ["Port forwarding started: localhost:%d -> 22" % port])


if __name__ == "__main__":
    unittest.main()
