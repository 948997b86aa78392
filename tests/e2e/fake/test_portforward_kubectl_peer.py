"""Validates the SPDY test server with the real kubectl port-forward in SPDY mode, so that the tests
of the tool's forwarder run against a server that a real client accepts."""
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


class KubectlAgainstTheTestServer(pf.SpdyServerCase):
    closed_port_23 = True

    @classmethod
    def setUpClass(cls):
        kube.ensure_kubectl()
        super().setUpClass()
        cls.config = pf.kubeconfig(cls.tmp.name, cls.server)

    def test_kubectl_relays_through_the_server(self):
        port = free_port()
        k = pf.KubectlPortForward(self.config, "pod-a", port)
        try:
            self.assertTrue(k.ready.wait(60), k.output)
            before = self.server.stats()["pairs"]
            self.assertEqual(pf.roundtrip(port, b"hello"), b"hello")
            payload = os.urandom(8 << 20)
            self.assertEqual(pf.roundtrip(port, payload), payload)
            results = []
            threads = [threading.Thread(target=lambda i=i: results.append(
                pf.roundtrip(port, b"%d" % i * 5000) == b"%d" % i * 5000)) for i in range(8)]
            for t in threads:
                t.start()
            for t in threads:
                t.join(60)
            self.assertEqual(results, [True] * 8)
            stats = self.server.stats()
            self.assertEqual(stats["pairs"], before + 10)
            self.assertEqual(stats["badPairs"], 0)
        finally:
            k.stop()

    def test_kubectl_sees_the_error_stream(self):
        port = free_port()
        k = pf.KubectlPortForward(self.config, "pod-a", port, remote_port=23)
        try:
            self.assertTrue(k.ready.wait(60), k.output)
            c = socket.create_connection(("127.0.0.1", port), timeout=10)
            try:
                self.assertEqual(c.recv(10), b"")
            except ConnectionResetError:
                pass
            c.close()
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not any("error forwarding port 23" in l for l in k.output):
                time.sleep(0.1)
            self.assertTrue(any("error forwarding port 23 to pod ns/pod-a" in l for l in k.output), k.output)
        finally:
            k.stop()

    def test_kubectl_reports_a_refusal(self):
        k = pf.KubectlPortForward(self.config, "forbidden-a", free_port())
        try:
            k.proc.wait(timeout=60)
            k.ready.wait(1)
            time.sleep(0.2)
            self.assertNotEqual(k.proc.returncode, 0)
            self.assertTrue(any('pods "forbidden-a" is forbidden' in l for l in k.output), k.output)
        finally:
            k.stop()


if __name__ == "__main__":
    unittest.main()
