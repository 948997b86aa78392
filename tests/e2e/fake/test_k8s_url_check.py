"""url-check k8s and url-check add k8s on the fake API server: the cluster-derived list is checked or
saved; a failed discovery checks nothing and leaves url-check.json as it was."""
import http.server
import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kubefake as kf  # noqa: E402
from support.core import serve_http  # noqa: E402


class Ok(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


class UrlCheckK8sTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="orvane-k8s-url-")
        cls.pki = kf.Pki(cls.dir)
        cls.web = serve_http(Ok)
        cls.host = "127.0.0.1:%d" % cls.web.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.web.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.state = os.path.join(self.dir, "config", "url-check.json")
        if os.path.exists(self.state):
            os.remove(self.state)

    def run_tool(self, fake, args, user=None):
        path = kf.write(os.path.join(self.dir, "kubeconfig"), kf.kubeconfig(
            fake.url, cluster={"certificate-authority-data": self.pki.b64("ca.crt")}, user=user))
        return kf.run_with_kubeconfig(args, path, self.dir)

    def cluster(self, *hosts):
        rules = [{"host": h} for h in hosts]
        return kf.FakeKube(self.pki, self.dir, {"ingresses": [
            {"metadata": {"namespace": "default", "name": "web"}, "spec": {"rules": rules}}] if hosts else []})

    def saved(self):
        with open(self.state) as f:
            return json.load(f)["urls"]

    def test_check_the_cluster_urls(self):
        with self.cluster(self.host) as fake:
            result = self.run_tool(fake, ["url-check", "k8s"])
        lines = result.stderr.splitlines()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(lines), 2, result.stderr)
        self.assertEqual(lines[0], "[OK] http://%s" % self.host)
        self.assertTrue(lines[1].startswith("[ERROR] https://%s - " % self.host), lines[1])
        self.assertFalse(os.path.exists(self.state))

    def test_failed_discovery_checks_nothing(self):
        with self.cluster(self.host) as fake:
            result = self.run_tool(fake, ["url-check", "k8s"], user={"token": "unknown"})
        self.assertEqual((result.returncode, result.stderr.splitlines()), (1, ["Unauthorized"]))

    def test_add_cluster_urls(self):
        os.makedirs(os.path.dirname(self.state), exist_ok=True)
        with open(self.state, "w") as f:
            json.dump({"urls": ["https://b.test", "http://kept.test"]}, f)
        with self.cluster("b.test", "a.test") as fake:
            result = self.run_tool(fake, ["url-check", "add", "k8s"])
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(self.saved(), ["https://b.test", "http://kept.test", "http://a.test", "https://a.test",
                                        "http://b.test"])

    def test_add_from_a_cluster_without_rules_writes_the_file(self):
        with self.cluster() as fake:
            result = self.run_tool(fake, ["url-check", "add", "k8s"])
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertTrue(os.path.exists(self.state))
        self.assertEqual(self.saved(), [])

    def test_failed_discovery_leaves_the_file_alone(self):
        for title, existing in [("no file", None), ("a file", b'{"urls": ["http://x.test"]}   \n')]:
            with self.subTest(title):
                if existing is not None:
                    os.makedirs(os.path.dirname(self.state), exist_ok=True)
                    with open(self.state, "wb") as f:
                        f.write(existing)
                with self.cluster("a.test") as fake:
                    result = self.run_tool(fake, ["url-check", "add", "k8s"], user={"token": kf.BOB_TOKEN})
                self.assertEqual(result.returncode, 1)
                self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)
                self.assertIn("is forbidden", result.stderr)
                if existing is None:
                    self.assertFalse(os.path.exists(self.state))
                else:
                    with open(self.state, "rb") as f:
                        self.assertEqual(f.read(), existing)


if __name__ == "__main__":
    unittest.main()
