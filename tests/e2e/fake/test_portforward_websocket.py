"""The port forward over a WebSocket connection to the SPDY test server, the fallback to the SPDY upgrade, and the
faults of the WebSocket connection that only a test server produces."""
import os
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kube  # noqa: E402
from support import portforward as pf  # noqa: E402
from support.core import free_port  # noqa: E402

SPDY_ONLY = {"ORVANE_PORT_FORWARD_WEBSOCKETS": "False"}


def transfer(port, payload, timeout=30):
    """Sends payload while reading, and gives what came back before the connection ended (or was reset)."""
    c = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    got = []

    def reader():
        try:
            while True:
                d = c.recv(262144)
                if not d:
                    return
                got.append(d)
        except OSError:
            pass

    t = threading.Thread(target=reader)
    t.start()
    try:
        c.sendall(payload)
        c.shutdown(socket.SHUT_WR)
    except OSError:
        pass
    t.join(timeout)
    c.close()
    return b"".join(got)


class PortForwardWebSocket(pf.SpdyServerCase):
    def forward(self, pod, env=None):
        d = pf.Driver(self.server.url, self.server.ca, pod, free_port(), env=env)
        self.addCleanup(d.kill)
        port = d.started_port()
        self.assertIsNotNone(port, d.lines)
        return d, port

    def test_bytes_go_over_either_protocol(self):
        payload = os.urandom(700000)
        cases = [  # name, pod, environment, WebSocket sessions it opens
            ("websocket", "pod-a", None, 1),
            ("messages in fragments", "wsfrag-a", None, 1),
            ("a server that pings", "wsping-a", None, 1),
            ("spdy forced", "pod-a", SPDY_ONLY, 0),
            ("websocket refused by status: silent fallback", "wsoff-a", None, 0),
        ]
        for name, pod, env, ws in cases:
            with self.subTest(name):
                before = self.server.stats()
                d, port = self.forward(pod, env)
                if pod.startswith("wsping"):
                    time.sleep(0.3)  # pings while the session is idle, too
                self.assertEqual(transfer(port, payload), payload)
                after = self.server.stats()
                self.assertEqual(d.lines, ["Port forwarding started: localhost:%d -> 22" % port])
                self.assertEqual(after["webSocketSessions"] - before["webSocketSessions"], ws)
                self.assertEqual(after["sessions"] - before["sessions"], 1)
                if pod.startswith("wsping"):
                    pings, pongs = after["pings"] - before["pings"], after["pongs"] - before["pongs"]
                    self.assertGreaterEqual(pings, 5)
                    self.assertGreaterEqual(pongs, pings - 2)  # the last pings may still be on their way
                    self.assertLessEqual(pongs, pings)

    def test_a_101_that_does_not_agree_falls_back_with_one_line(self):
        cases = [
            ("wsaccept-a", "the server's Sec-WebSocket-Accept does not answer the key"),
            ("wsproto-a", 'the server did not agree to the protocol SPDY/3.1+portforward.k8s.io '
                          '(it chose "SPDY/3.1+v9.portforward.k8s.io")'),
        ]
        for pod, why in cases:
            with self.subTest(pod):
                d, port = self.forward(pod)
                self.assertEqual(transfer(port, b"over spdy"), b"over spdy")
                self.assertEqual(d.lines, ["Port forwarding falls back to SPDY: unable to upgrade connection: " + why,
                                           "Port forwarding started: localhost:%d -> 22" % port])

    def test_a_close_or_a_broken_frame_mid_copy_ends_the_forward(self):
        cases = [
            ("wsclose-a", "websocket: the server closed the connection (1011: the tunnel's fault: close)"),
            ("wsbig-a", "websocket: a message is larger than 67108864 bytes"),
        ]
        for pod, why in cases:
            with self.subTest(pod):
                d, port = self.forward(pod)
                got = transfer(port, os.urandom(1 << 20))
                self.assertLess(len(got), 1 << 20)
                rc, lines = d.finish(timeout=30)
                self.assertEqual(rc, 1)
                self.assertEqual(lines, ["Port forwarding started: localhost:%d -> 22" % port,
                                         "Port forwarding error: lost connection to pod: " + why])

    def test_kubectl_in_websocket_mode_forwards_through_the_test_server(self):
        # the test server's tunnel is what a real client speaks
        kube.ensure_kubectl()
        port = free_port()
        before = self.server.stats()
        k = pf.KubectlPortForward(pf.kubeconfig(self.tmp.name, self.server), "pod-a", port, websockets=True)
        try:
            self.assertTrue(k.ready.wait(60), k.output)
            payload = os.urandom(300000)
            self.assertEqual(transfer(port, payload), payload)
            after = self.server.stats()
            self.assertEqual(after["webSocketSessions"] - before["webSocketSessions"], 1)
            self.assertEqual(after["sessions"] - before["sessions"], 1)
        finally:
            k.stop()


if __name__ == "__main__":
    unittest.main()
