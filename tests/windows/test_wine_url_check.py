"""The url-check family of the Windows build under Wine: the saved list in a configuration folder given as a
Windows path (add, list, remove, on disk byte for byte as the Linux build writes it), checks against local
HTTP and HTTPS servers, and runs in parallel that share the state file and its lock."""
import http.server
import json
import os
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))  # the support package
from support import wine as ws  # noqa: E402
from support.core import ScratchDir, TestPki, free_port, serve_http  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):  # noqa: N802
        parts = self.path.strip("/").split("/")
        if parts[0] == "status":
            code, headers = int(parts[1]), []
        elif parts[0] == "chain":  # /chain/<n>: n redirects, then 200
            n = int(parts[1])
            code, headers = (200, []) if n == 0 else (302, [("Location", "/chain/%d" % (n - 1))])
        else:
            code, headers = 404, []
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", "0")
        self.end_headers()


def setUpModule():
    ws.require_wine()


class WineUrlList(unittest.TestCase):
    def setUp(self):
        self.scratch = ScratchDir()
        self.cfg = self.scratch.join("cfg", "nested")
        self.file = os.path.join(self.cfg, "url-check.json")
        self.env = {"ORVANE_CONFIG_DIR": ws.winpath(self.cfg)}

    def tearDown(self):
        self.scratch.cleanup()

    def run_cmd(self, *args):
        return ws.run_exe(list(args), env=self.env)

    def content(self):
        with open(self.file, "rb") as f:
            return f.read()

    def test_add_list_remove_on_disk(self):
        self.assertEqual(self.run_cmd("url-check", "list"), (0, "", []))
        self.assertFalse(os.path.exists(self.cfg))  # listing creates nothing
        self.assertEqual(self.run_cmd("url-check", "add", "a", "http://x/?q=1&r=<2>", "a", "ünï"), (0, "", []))
        written = self.content()
        self.assertEqual(written, b'{\n  "urls": [\n    "a",\n    "http://x/?q=1\\u0026r=\\u003c2\\u003e",\n'
                         b'    "\xc3\xbcn\xc3\xaf"\n  ]\n}\n')
        self.assertEqual(self.run_cmd("url-check", "list"), (0, "", ["a", "http://x/?q=1&r=<2>", "ünï"]))
        self.assertEqual(self.run_cmd("url-check", "remove", "nope", "a"), (0, "", []))
        self.assertEqual(self.run_cmd("url-check", "list"), (0, "", ["http://x/?q=1&r=<2>", "ünï"]))
        self.assertEqual(self.run_cmd("url-check", "remove", "http://x/?q=1&r=<2>", "ünï"), (0, "", []))
        self.assertEqual(self.content(), b'{\n  "urls": []\n}\n')
        linux = ws.run_linux(["url-check", "add", "a", "http://x/?q=1&r=<2>", "a", "ünï"],
                             env={"ORVANE_CONFIG_DIR": self.scratch.join("linux")})
        if linux is not None:  # the same bytes as the Linux build writes
            self.assertEqual(linux.rc, 0, linux.stderr)
            with open(self.scratch.join("linux", "url-check.json"), "rb") as f:
                self.assertEqual(f.read(), written)

    def test_a_broken_file_is_named_and_left_unchanged(self):
        os.makedirs(self.cfg)
        with open(self.file, "wb") as f:
            f.write(b"{")
        rc, _, lines = self.run_cmd("url-check", "add", "new")
        self.assertEqual(rc, 1)
        self.assertEqual(len(lines), 2, lines)
        self.assertIn(ws.winpath(self.file), lines[0])  # the path as the user gave it, in its Windows form
        self.assertIn("left unchanged", lines[1])
        self.assertEqual(self.content(), b"{")

    def test_parallel_runs_share_the_file_and_its_lock(self):
        # Adds and removes from many processes at once: the lock lets each read-change-write finish alone.
        self.assertEqual(self.run_cmd("url-check", "add", *["gone%d" % i for i in range(12)]), (0, "", []))

        def step(i):
            if i % 2:
                return self.run_cmd("url-check", "remove", "gone%d" % (i // 2))
            return self.run_cmd("url-check", "add", "u%d" % i)

        with ThreadPoolExecutor(max_workers=12) as pool:
            results = list(pool.map(step, range(24)))
        self.assertTrue(all(r == (0, "", []) for r in results), results)
        self.assertEqual(sorted(json.loads(self.content())["urls"]), sorted("u%d" % i for i in range(0, 24, 2)))


class WineUrlChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = ScratchDir()
        pki = TestPki(cls.scratch.path)
        cls.ca = pki.ca("ca")
        cls.http = serve_http(Handler)
        cls.https = serve_http(Handler, pki.server_context("server"))
        cls.base = "http://127.0.0.1:%d" % cls.http.server_address[1]
        cls.sbase = "https://localhost:%d" % cls.https.server_address[1]
        cls.env = {"ORVANE_CONFIG_DIR": ws.winpath(cls.scratch.join("cfg")), "SSL_CERT_FILE": ws.winpath(cls.ca)}

    @classmethod
    def tearDownClass(cls):
        for s in (cls.http, cls.https):
            s.stop()
        cls.scratch.cleanup()

    def test_checks_of_the_saved_list(self):
        b, s = self.base, self.sbase
        closed = "http://127.0.0.1:%d/" % free_port()
        cases = [
            (b + "/status/200", "[OK] {u}"),
            (b + "/status/404", "[ERROR] {u} - Status code: 404"),
            (b + "/chain/9", "[OK] {u}"),
            (b + "/chain/10", '[ERROR] {u} - Get "%s/chain/0": stopped after 10 redirects' % b),
            ("ftp://127.0.0.1/x", '[ERROR] {u} - Get "{u}": unsupported protocol scheme "ftp"'),
            (s + "/chain/2", "[OK] {u}"),
        ]
        self.assertEqual(ws.run_exe(["url-check", "add", *[u for u, _ in cases], closed], env=self.env),
                         (0, "", []))
        rc, out, lines = ws.run_exe(["url-check"], env=self.env)
        self.assertEqual((rc, out), (0, ""), lines)
        self.assertEqual(len(lines), len(cases) + 1, lines)
        for (url, want), got in zip(cases, lines):
            self.assertEqual(got, want.format(u=url))
        self.assertTrue(lines[-1].startswith('[ERROR] %s - Get "%s": ' % (closed, closed)), lines[-1])


if __name__ == "__main__":
    unittest.main()
