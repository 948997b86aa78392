"""End-to-end tests of the url-check family against local HTTP(S) servers and a real forward proxy."""
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import time
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support.core import ScratchDir, TestPki, free_port, run_orvane, serve_http  # noqa: E402


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    seen = []  # (path, headers) of every request

    def log_message(self, *args):
        pass

    def reply(self, code, headers=(), body=b""):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if body:
            try:
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError):
                pass

    def do_GET(self):  # noqa: N802
        Handler.seen.append((self.path, dict(self.headers)))
        if self.path in ("/a%20b", "http://xn--ncode-cta3g.example/x%20y"):  # escaped space, ASCII host
            self.reply(200)
            return
        parts = self.path.strip("/").split("/")
        kind = parts[0]
        if kind == "badloc":  # /badloc/<n>: a redirect whose Location cannot be parsed
            self.reply(302, [("Location", BAD_LOCATIONS[int(parts[1])])])
        elif kind == "hugeloc":
            try:
                self.reply(302, [("Location", "/" + "x" * 2000000)])
            except (BrokenPipeError, ConnectionResetError):
                self.close_connection = True
        elif kind == "status":
            self.reply(int(parts[1]), body=b"x")
        elif kind == "chain":  # /chain/<n>: n redirects, then 200
            n = int(parts[1])
            if n == 0:
                self.reply(200, body=b"done")
            else:
                self.reply(302, [("Location", "/chain/%d" % (n - 1))])
        elif kind == "noloc":
            self.reply(int(parts[1]))
        elif kind == "to":  # /to/<scheme>: redirect to another scheme
            self.reply(301, [("Location", {"ftp": "ftp://127.0.0.1/x", "file": "file:///etc/passwd"}[parts[1]])])
        elif kind == "big":
            self.send_response(200)
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
            try:
                chunk = b"y" * 65536
                for _ in range(1 << 14):
                    self.wfile.write(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
        elif kind == "hang":
            time.sleep(75)
        elif kind == "headonly":  # /headonly/<code>: the head, then a body that never comes
            self.send_response(int(parts[1]))
            if len(parts) > 2:
                self.send_header("Location", "/" + "/".join(parts[2:]))
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.flush()
            if parts[-1] == "close":
                self.close_connection = True
                return
            time.sleep(75)
        else:
            self.reply(404)


BAD_LOCATIONS = ["http://[::1", "http://a b/", "http://127.0.0.1:99999/", "http:///"]


def serve(https_context=None):
    return serve_http(Handler, https_context)


class UrlCheckTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = ScratchDir()
        pki = TestPki(cls.scratch.path)
        cls.ca = pki.ca("ca")
        pki.ca("other")  # a server whose CA the tool does not trust, which it must refuse
        cls.http = serve()
        cls.https = serve(pki.server_context("server"))
        cls.stranger = serve(pki.server_context("stranger", ca="other"))
        cls.base = "http://127.0.0.1:%d" % cls.http.server_address[1]
        cls.sbase = "https://localhost:%d" % cls.https.server_address[1]
        cls.env = {"SSL_CERT_FILE": cls.ca, "ORVANE_CONFIG_DIR": cls.scratch.join("cfg")}

    @classmethod
    def tearDownClass(cls):
        for s in (cls.http, cls.https, cls.stranger):
            s.stop()
        cls.scratch.cleanup()

    def check(self, *urls, env=None):
        e = dict(self.env)
        e.update(env or {})
        return run_orvane(["url-check"] + list(urls), env=e)

    def test_statuses_redirects_and_schemes(self):
        b, s = self.base, self.sbase
        closed = "http://127.0.0.1:%d/" % free_port()
        cases = [
            (b + "/status/200", "[OK] {u}"),
            (b + "/status/404", "[ERROR] {u} - Status code: 404"),
            (b + "/status/201", "[ERROR] {u} - Status code: 201"),
            (b + "/status/204", "[ERROR] {u} - Status code: 204"),
            (b + "/noloc/303", "[ERROR] {u} - Status code: 303"),
            (b + "/noloc/301", "[OK] {u}"),
            (b + "/noloc/308", "[OK] {u}"),
            (b + "/chain/9", "[OK] {u}"),  # ten requests in a row
            (b + "/chain/10", '[ERROR] {u} - Get "%s/chain/0": stopped after 10 redirects' % b),
            (s + "/status/200", "[OK] {u}"),
            (s + "/chain/3", "[OK] {u}"),
            (b + "/big", "[OK] {u}"),  # the body is never read
            ("127.0.0.1:1/x", '[ERROR] {u} - Get "{u}": unsupported protocol scheme ""'),
            ("localhost:1/x", '[ERROR] {u} - Get "{u}": unsupported protocol scheme "localhost"'),
            ("example.invalid", '[ERROR] {u} - Get "{u}": unsupported protocol scheme ""'),
            ("ftp://127.0.0.1/x", '[ERROR] {u} - Get "{u}": unsupported protocol scheme "ftp"'),
            ("file:///etc/passwd", '[ERROR] {u} - Get "{u}": unsupported protocol scheme "file"'),
            (b + "/to/ftp", '[ERROR] {u} - Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp"'),
            (b + "/to/file", '[ERROR] {u} - Get "file:///etc/passwd": unsupported protocol scheme "file"'),
        ]
        rc, out, lines = self.check(*[u for u, _ in cases])
        self.assertEqual(rc, 0, lines)
        self.assertEqual(out, "")
        self.assertEqual(len(lines), len(cases), lines)
        for (url, want), got in zip(cases, lines):
            self.assertEqual(got, want.format(u=url))
        # transport failures name the URL and a cause; later URLs are still checked
        rc, _, lines = self.check(closed, "https://127.0.0.1:%d/" % self.stranger.server_address[1],
                                  b + "/status/200")
        self.assertEqual(rc, 0)
        self.assertTrue(lines[0].startswith('[ERROR] %s - Get "%s": ' % (closed, closed)), lines[0])
        self.assertTrue(lines[1].startswith("[ERROR] https://127.0.0.1:"), lines[1])
        self.assertIn("certificate", lines[1].lower())
        self.assertEqual(lines[2], "[OK] %s/status/200" % b)

    def test_a_location_that_cannot_be_parsed_is_a_client_error(self):
        urls = [self.base + "/badloc/%d" % i for i in range(len(BAD_LOCATIONS))]
        rc, _, lines = self.check(*urls)
        self.assertEqual((rc, len(lines)), (0, len(urls)), lines)
        reasons = ["Bad IPv6 address", "Bad hostname", "Port number was not a decimal number between 0 and 65535",
                   "No host part in the URL"]
        for url, loc, reason, line in zip(urls, BAD_LOCATIONS, reasons, lines):
            self.assertEqual(line, '[ERROR] %s - Get "%s": failed to parse Location header "%s": %s'
                             % (url, url, loc, reason))

    def test_what_is_too_large_is_named(self):
        # a URL longer than an argument may be: from the saved list
        long_url = self.base + "/" + "a" * (1100 * 1024)
        cfg = self.scratch.join("long")
        os.makedirs(cfg, exist_ok=True)
        with open(os.path.join(cfg, "url-check.json"), "w") as f:
            json.dump({"urls": [self.base + "/hugeloc", long_url]}, f)
        rc, _, lines = self.check(env={"ORVANE_CONFIG_DIR": cfg})
        self.assertEqual(rc, 0)
        self.assertEqual(lines[0], '[ERROR] %s/hugeloc - Get "%s/hugeloc": a header line of the response is longer '
                         'than 100 KiB' % (self.base, self.base))
        self.assertTrue(lines[1].endswith('": the request is too large to send: the URL is %d bytes long'
                                          % len(long_url)), lines[1][-120:])

    def test_international_host_and_space_in_the_path_are_sent_as_a_browser_would(self):
        # the host goes out in its ASCII form (the proxy sees it), the space escaped; lines name the URL as given
        Handler.seen.clear()
        idn = "http://\u00fcn\u00efcode.example/x y"
        rc, _, lines = self.check(idn, env={"HTTP_PROXY": self.base})
        self.assertEqual((rc, lines), (0, ["[OK] " + idn]))
        rc, _, lines = self.check(self.base + "/a b")
        self.assertEqual((rc, lines), (0, ["[OK] %s/a b" % self.base]))
        self.assertEqual([p for p, _ in Handler.seen], ["http://xn--ncode-cta3g.example/x%20y", "/a%20b"])

    def test_status_is_taken_from_the_head_alone(self):
        # a body that is slow to come or shorter than announced does not decide the check
        b = self.base
        urls = [b + "/headonly/200", b + "/headonly/404", b + "/headonly/302/status/200",
                b + "/headonly/200/close"]
        start = time.monotonic()
        rc, _, lines = self.check(*urls)
        self.assertLess(time.monotonic() - start, 30)
        self.assertEqual(rc, 0)
        self.assertEqual(lines, ["[OK] " + urls[0], "[ERROR] %s - Status code: 404" % urls[1], "[OK] " + urls[2],
                                 "[OK] " + urls[3]])

    def test_requests_carry_no_cookies_and_no_extra_headers(self):
        Handler.seen.clear()
        self.check(self.base + "/status/200")
        path, headers = Handler.seen[-1]
        self.assertEqual(path, "/status/200")
        self.assertNotIn("Cookie", headers)
        self.assertEqual(sorted(k.lower() for k in headers), ["accept", "host", "user-agent"])

    def test_tls_handshake_limit(self):
        # a server that accepts the connection but never answers the TLS handshake
        lsock = socket.socket()
        lsock.bind(("127.0.0.1", 0))
        lsock.listen(4)
        url = "https://127.0.0.1:%d/" % lsock.getsockname()[1]
        start = time.monotonic()
        rc, _, lines = self.check(url)
        took = time.monotonic() - start
        lsock.close()
        self.assertEqual(rc, 0)
        self.assertEqual(lines, ['[ERROR] %s - Get "%s": TLS handshake timeout' % (url, url)])
        self.assertLess(took, 30)

    def test_overall_limit(self):
        url = self.base + "/hang"
        rc, _, lines = self.check(url, self.base + "/status/200")
        self.assertEqual(rc, 0)
        self.assertEqual(len(lines), 2, lines)
        self.assertTrue(lines[0].startswith('[ERROR] %s - Get "%s": ' % (url, url)), lines[0])
        self.assertIn("timed out", lines[0])
        self.assertEqual(lines[1], "[OK] %s/status/200" % self.base)


class ProxyTest(unittest.TestCase):
    """A real forward proxy (tinyproxy) reached through the proxy variables."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = ScratchDir()
        cls.server = serve()
        cls.port = free_port()
        conf = cls.scratch.join("tinyproxy.conf")
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\nMaxClients 20\n"
                    "LogFile \"%s\"\nLogLevel Info\nDisableViaHeader No\n"
                    % (cls.port, cls.scratch.join("tinyproxy.log")))
            if os.getuid() == 0:
                f.write("User nobody\nGroup nogroup\n")
        os.chmod(cls.scratch.path, 0o777)
        cls.proxy = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.proxy.terminate()
        cls.proxy.wait()
        cls.server.stop()
        cls.scratch.cleanup()

    def via_proxy(self, env):
        Handler.seen.clear()
        url = "http://127.0.0.1:%d/status/200" % self.server.server_address[1]
        rc, _, lines = run_orvane(["url-check", url], env=env)
        self.assertEqual((rc, lines), (0, ["[OK] " + url]))
        return "Via" in Handler.seen[-1][1]

    def test_proxy_variables(self):
        proxy = "http://127.0.0.1:%d" % self.port
        self.assertTrue(self.via_proxy({"HTTP_PROXY": proxy}))
        self.assertTrue(self.via_proxy({"http_proxy": "127.0.0.1:%d" % self.port}))
        self.assertFalse(self.via_proxy({"HTTP_PROXY": proxy, "NO_PROXY": "127.0.0.1"}))
        self.assertFalse(self.via_proxy({"HTTP_PROXY": proxy, "no_proxy": "127.0.0.0/8"}))
        self.assertFalse(self.via_proxy({"HTTPS_PROXY": proxy}))  # only https URLs use it
        self.assertFalse(self.via_proxy({}))

    def test_https_goes_through_a_connect_tunnel(self):
        scratch = ScratchDir()
        try:
            pki = TestPki(scratch.path)
            ca = pki.ca("ca")
            server = serve(pki.server_context("server"))
            url = "https://localhost:%d/status/200" % server.server_address[1]
            proxy = "http://127.0.0.1:%d" % self.port
            rc, _, lines = run_orvane(["url-check", url], env={"HTTPS_PROXY": proxy, "SSL_CERT_FILE": ca})
            self.assertEqual((rc, lines), (0, ["[OK] " + url]))
            with open(self.scratch.join("tinyproxy.log")) as f:
                self.assertIn("CONNECT localhost:%d" % server.server_address[1], f.read())
            server.stop()
        finally:
            scratch.cleanup()

    def test_dead_proxy_is_a_client_error(self):
        url = "http://127.0.0.1:%d/status/200" % self.server.server_address[1]
        rc, _, lines = run_orvane(["url-check", url], env={"HTTP_PROXY": "http://127.0.0.1:%d" % free_port()})
        self.assertEqual(rc, 0)
        self.assertTrue(lines[0].startswith('[ERROR] %s - Get "%s": ' % (url, url)), lines)


class UrlListTest(unittest.TestCase):
    def setUp(self):
        self.scratch = ScratchDir()
        self.cfg = self.scratch.join("cfg", "nested")
        self.env = {"ORVANE_CONFIG_DIR": self.cfg}
        self.file = os.path.join(self.cfg, "url-check.json")

    def tearDown(self):
        self.scratch.cleanup()

    def run_cmd(self, *args):
        return run_orvane(list(args), env=self.env)

    def content(self):
        with open(self.file, "rb") as f:
            return f.read()

    def put(self, data):
        os.makedirs(self.cfg, exist_ok=True)
        with open(self.file, "wb") as f:
            f.write(data)

    def test_add_list_remove_on_disk(self):
        self.assertEqual(self.run_cmd("url-check", "list"), (0, "", []))
        self.assertFalse(os.path.exists(self.cfg))  # listing creates nothing
        self.assertEqual(self.run_cmd("url-check", "add", "a", "http://x/?q=1&r=<2>", "a"), (0, "", []))
        self.assertEqual(self.content(),
                         b'{\n  "urls": [\n    "a",\n    "http://x/?q=1\\u0026r=\\u003c2\\u003e"\n  ]\n}\n')
        self.assertEqual(self.run_cmd("url-check", "add", "a"), (0, "", []))
        self.assertEqual(self.run_cmd("url-check", "list"), (0, "", ["a", "http://x/?q=1&r=<2>"]))
        self.assertEqual(self.run_cmd("url-check", "remove", "nope", "a"), (0, "", []))
        self.assertEqual(self.content(), b'{\n  "urls": [\n    "http://x/?q=1\\u0026r=\\u003c2\\u003e"\n  ]\n}\n')
        self.assertEqual(self.run_cmd("url-check", "remove", "http://x/?q=1&r=<2>"), (0, "", []))
        self.assertEqual(self.content(), b'{\n  "urls": []\n}\n')

    def test_remove_edges(self):
        self.assertEqual(self.run_cmd("url-check", "remove"), (0, "", []))
        self.assertEqual(self.content(), b'{\n  "urls": []\n}\n')  # created, with an empty list
        self.put(b"{}")
        self.assertEqual(self.run_cmd("url-check", "remove", "x"), (0, "", []))
        self.assertEqual(self.content(), b'{\n  "urls": null\n}\n')
        self.put(b'{"urls": ["a", "b", "a"]}')
        self.run_cmd("url-check", "remove", "a")
        self.assertEqual(self.run_cmd("url-check", "list"), (0, "", ["b", "a"]))

    def test_broken_files_give_one_line_and_are_never_overwritten(self):
        cases = [b"", b"{", b'{"urls": "x"}', b"\x00\xff\xfe binary \x01", b'{"urls": [' + b'"u",' * 200000]
        for data in cases:
            self.put(data)
            rc, _, lines = self.run_cmd("url-check", "list")
            self.assertEqual((rc, len(lines)), (1, 1), (data[:20], lines))
            self.assertIn(self.file, lines[0])
            rc, _, lines = self.run_cmd("url-check")
            self.assertEqual((rc, len(lines)), (1, 1))
            rc, _, lines = self.run_cmd("url-check", "add", "new")
            self.assertEqual(rc, 1)
            self.assertEqual(len(lines), 2, lines)
            self.assertIn("left unchanged", lines[1])
            self.assertEqual(self.content(), data)

    def test_unreadable_file_stops_the_command(self):
        os.makedirs(self.file)  # a folder where the file should be: it cannot be read
        rc, _, lines = self.run_cmd("url-check")
        self.assertEqual((rc, len(lines)), (1, 1), lines)
        rc, _, lines = self.run_cmd("url-check", "add", "x")
        self.assertEqual((rc, len(lines)), (1, 1), lines)

    def test_trailing_text_and_other_letter_case(self):
        self.put(b'{"URLS": ["a"]}\n{"urls": ["b"]} trailing')
        self.assertEqual(self.run_cmd("url-check", "list"), (0, "", ["a"]))

    def test_concurrent_adds_lose_nothing(self):
        def add(i):
            return self.run_cmd("url-check", "add", "u%d" % i)
        with ThreadPoolExecutor(max_workers=8) as pool:
            results = list(pool.map(add, range(40)))
        self.assertTrue(all(r == (0, "", []) for r in results), results)
        saved = json.loads(self.content())["urls"]
        self.assertEqual(sorted(saved), sorted("u%d" % i for i in range(40)))


    def add_concurrently(self, count):
        def add(i):
            return self.run_cmd("url-check", "add", "u%d" % i)
        with ThreadPoolExecutor(max_workers=count) as pool:
            results = list(pool.map(add, range(count)))
        self.assertTrue(all(r == (0, "", []) for r in results), results)
        self.assertEqual(sorted(json.loads(self.content())["urls"]), sorted("u%d" % i for i in range(count)))

    def test_concurrent_adds_need_no_lock_file(self):
        # Whatever stands where a lock file could be (a folder, a file nobody may open), the runs take
        # turns on the configuration folder itself.
        os.makedirs(self.cfg)
        os.makedirs(self.file + ".lock")
        self.add_concurrently(20)
        os.rmdir(self.file + ".lock")
        os.remove(self.file)
        with open(self.file + ".lock", "w"):
            pass
        os.chmod(self.file + ".lock", 0)
        os.chmod(self.scratch.path, 0o755)
        shutil.chown(self.scratch.join("cfg"), "nobody")
        shutil.chown(self.cfg, "nobody")
        def add(i):
            return run_orvane(["url-check", "add", "n%d" % i], env=self.env, user="nobody")
        with ThreadPoolExecutor(max_workers=20) as pool:
            results = list(pool.map(add, range(20)))
        self.assertTrue(all(r == (0, "", []) for r in results), results)
        self.assertEqual(sorted(json.loads(self.content())["urls"]), sorted("n%d" % i for i in range(20)))

    def test_a_file_the_user_may_not_write_is_left_alone(self):
        os.chmod(self.scratch.path, 0o755)
        self.put(b'{"urls": ["a"]}')
        shutil.chown(self.scratch.join("cfg"), "nobody")
        shutil.chown(self.cfg, "nobody")
        shutil.chown(self.file, "nobody")
        os.chmod(self.file, 0o444)
        rc, _, lines = run_orvane(["url-check", "add", "http://c/"], env=self.env, user="nobody")
        self.assertEqual((rc, lines), (1, ["open %s: Permission denied" % self.file]))
        self.assertEqual(self.content(), b'{"urls": ["a"]}')
        self.assertEqual(os.stat(self.file).st_mode & 0o777, 0o444)

    def test_a_configuration_folder_that_is_a_file(self):
        os.makedirs(os.path.dirname(self.cfg))
        with open(self.cfg, "w") as f:
            f.write("x")
        self.assertEqual(self.run_cmd("url-check", "list"),
                         (1, "", ["open %s: Not a directory" % self.file]))
        self.assertEqual(self.run_cmd("url-check", "add", "a"), (1, "", ["lock %s: Not a directory" % self.cfg]))


class StartupTest(unittest.TestCase):
    def test_usage_version_and_exit_status(self):
        rc, out, lines = run_orvane([])
        self.assertEqual((rc, out, len(lines)), (1, "", 15))
        self.assertEqual(lines[-1], "orvane version")
        rc, _, lines = run_orvane(["version", "extra"])
        self.assertEqual((rc, len(lines)), (0, 1))
        self.assertRegex(lines[0], r"^(No version|.+-[0-9a-f]{7})$")
        rc, _, lines = run_orvane(["--help"])
        self.assertEqual((rc, len(lines)), (1, 15))
        rc, _, lines = run_orvane(["url-check", "add"])
        self.assertEqual((rc, len(lines)), (1, 7))
        self.assertIn("orvane url-check k8s", lines)


if __name__ == "__main__":
    unittest.main(verbosity=2)
