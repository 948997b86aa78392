"""Hostile conditions around every command: files read at start-up and state files that are no regular files or
too large, passwords in proxy addresses, control bytes in text from outside, closed standard descriptors and a
standard error nobody reads. Runs against small loopback peers of its own."""
import http.server
import json
import os
import re
import stat
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kube  # noqa: E402
from support.core import ORVANE_BIN, ScratchDir, run_orvane, serve_http, tool_env  # noqa: E402

# A peer's text meant to take over the terminal: a screen clear, a title change, a clipboard write (OSC 52), and a
# forged result line after a line break.
FORGED = "boom\x1b[2J\x1b]0;owned\x07\x1b]52;c;aGk=\x07\r\n[OK] forged"
FORGED_SHOWN = r"boom\x1b[2J\x1b]0;owned\x07\x1b]52;c;aGk=\x07\r\n[OK] forged"

# A proxy the tool cannot use, with a password that must never be printed.
SECRET_PROXY = "http://user:s3cret-pw@127.0.0.1:99999"

# Closes the three standard descriptors, then runs the rest of the command line in the same process.
CLOSE_STANDARD_FDS = ("bash", "-c", 'exec 0<&- 1>&- 2>&-; exec "$@"', "bash")


class Peer(http.server.BaseHTTPRequestHandler):
    """Answers as an IPFS node (/api/v0/...) that fails with a text body, as an API server that refuses with a
    Status, and as a web server (/ok). /fds records what the requesting tool has on its descriptors 0 to 2."""
    protocol_version = "HTTP/1.1"
    requests = []
    tool_pid = None
    fds_seen = []

    def log_message(self, *args):
        pass

    def answer(self, code, ctype, body):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def handle_any(self):
        Peer.requests.append(self.path)
        if self.path.startswith("/api/v0/"):
            self.answer(500, "text/plain", FORGED.encode())
        elif self.path.startswith("/apis/") or self.path.startswith("/api/"):
            status = {"kind": "Status", "apiVersion": "v1", "status": "Failure", "message": FORGED,
                      "reason": "Forbidden", "code": 403}
            self.answer(403, "application/json", json.dumps(status).encode())
        elif self.path == "/fds":
            deadline = time.monotonic() + 10
            while Peer.tool_pid is None and time.monotonic() < deadline:
                time.sleep(0.01)
            Peer.fds_seen.append([os.readlink("/proc/%d/fd/%d" % (Peer.tool_pid, fd)) for fd in range(3)])
            self.answer(200, "text/plain", b"ok")
        else:
            self.answer(200, "text/plain", b"ok")

    do_GET = do_POST = handle_any


def kubeconfig(server, user=None, cluster=None):
    return kube.kubeconfig(server, cluster, user or {"token": "t"})


class HostileTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.peer = serve_http(Peer)
        cls.base = "http://127.0.0.1:%d" % cls.peer.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.peer.stop()

    def setUp(self):
        self.scratch = ScratchDir()
        self.cfg = self.scratch.join("cfg")
        os.makedirs(self.cfg)
        self.state = os.path.join(self.cfg, "url-check.json")
        self.kubeconfig = self.write("kubeconfig", kubeconfig(self.base))

    def tearDown(self):
        self.scratch.cleanup()

    def write(self, name, text):
        path = self.scratch.join(name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def run_tool(self, *args, env=None, timeout=20, **kw):
        e = {"ORVANE_CONFIG_DIR": self.cfg, "HOME": self.scratch.path}
        e.update(env or {})
        return run_orvane(list(args), env=e, timeout=timeout, **kw)

    def assert_plain_lines(self, run):
        """Every byte the tool wrote is printable: a line feed ends each line, nothing else below 0x20 or DEL."""
        self.assertIsNone(re.search(rb"[\x00-\x09\x0b-\x1f\x7f]", run.raw_stderr), run.raw_stderr)


class StartUpAndStateFiles(HostileTest):
    def test_node_files_that_are_no_small_regular_files_do_not_hold_or_break_the_run(self):
        # Each used to hang the run, end it in an allocation failure, or be echoed whole into an error line.
        big = "/ip4/127.0.0.1/tcp/" + "9" * (10 << 20)
        cases = [
            ("api", "fifo"),
            ("gateway", "fifo"),
            ("api", "/dev/zero"),
            ("gateway", "/dev/zero"),
            ("api", big),  # larger than an address file may be: not read at all
            ("api", "/ip4/127.0.0.1/tcp/" + "9" * 3000),  # read, and named by a short prefix
        ]
        for name, what in cases:
            with self.subTest(name=name, what=what[:40]):
                repo = self.scratch.join("repo-%s-%d" % (name, len(what)))
                os.makedirs(repo)
                path = os.path.join(repo, name)
                if what == "fifo":
                    os.mkfifo(path)
                elif what.startswith("/dev/"):
                    os.symlink(what, path)
                else:
                    with open(path, "w") as f:
                        f.write(what)
                env = {"IPFS_PATH": repo}
                run = self.run_tool("version", env=env)
                self.assertEqual((run.rc, len(run.lines)), (0, 1), run.lines)
                run = self.run_tool("ipfs", "key", "list", env=env)
                self.assertEqual((run.rc, len(run.lines)), (1, 1), run.lines)
                self.assertLess(len(run.raw_stderr), 600)
                self.assertTrue(run.lines[0].startswith("failed to parse multiaddr "), run.lines)

    def test_a_state_file_that_is_no_regular_file_gives_one_line_at_once(self):
        # A FIFO used to hold the run for ever, a link to an endless device to read until the memory ran out.
        for kind, make, is_it in (("fifo", os.mkfifo, stat.S_ISFIFO),
                                  ("device", lambda p: os.symlink("/dev/zero", p), stat.S_ISLNK)):
            with self.subTest(kind=kind):
                if os.path.lexists(self.state):
                    os.remove(self.state)
                make(self.state)
                for args in (["url-check", "list"], ["url-check"], ["url-check", "add", "http://a/"]):
                    run = self.run_tool(*args)
                    self.assertEqual((run.rc, run.lines), (1, ["open %s: not a regular file" % self.state]), args)
                self.assertTrue(is_it(os.lstat(self.state).st_mode))  # left as it was

    def test_a_public_key_file_that_is_no_small_regular_file_gives_one_line_at_once(self):
        # The copy reads ~/.ssh/id_rsa.pub before it asks anything of the cluster.
        ssh = self.scratch.join(".ssh")
        os.makedirs(ssh)
        with open(os.path.join(ssh, "id_rsa"), "w") as f:
            f.write("private")
        public = os.path.join(ssh, "id_rsa.pub")
        cases = [
            ("fifo", os.mkfifo, "open %s: not a regular file"),
            ("endless device", lambda p: os.symlink("/dev/zero", p), "open %s: not a regular file"),
            ("too large", lambda p: self.write(".ssh/id_rsa.pub", "ssh-rsa " + "A" * (64 << 10)),
             "read %s: File too large"),
        ]
        for title, make, line in cases:
            with self.subTest(title):
                if os.path.lexists(public):
                    os.remove(public)
                make(public)
                run = self.run_tool("k8s", "pvc", "rsync", "ns", "claim", "./here", ":/there",
                                    env={"KUBECONFIG": self.kubeconfig})
                self.assertEqual((run.rc, run.lines), (1, [line % public]))


class PasswordsAndControlBytes(HostileTest):
    def test_proxy_passwords_are_never_printed(self):
        kube_proxy = self.write("kube-proxy", kubeconfig(self.base, cluster={"proxy-url": SECRET_PROXY}))
        cases = [
            ("url-check", ["url-check", self.base + "/ok"], {"HTTP_PROXY": SECRET_PROXY}),
            ("ipfs", ["ipfs", "key", "list"],
             {"IPFS_API": "/ip4/127.0.0.1/tcp/%d" % self.peer.server_address[1], "HTTP_PROXY": SECRET_PROXY}),
            ("k8s proxy-url", ["k8s", "find", "urls"], {"KUBECONFIG": kube_proxy}),
            ("k8s environment", ["k8s", "find", "urls"], {"KUBECONFIG": self.kubeconfig, "HTTP_PROXY": SECRET_PROXY}),
        ]
        for title, args, env in cases:
            with self.subTest(title):
                run = self.run_tool(*args, env=env)
                self.assertEqual(len(run.lines), 1, run.lines)
                self.assertNotIn("s3cret", run.stderr)
                self.assertIn("'http://user:xxxxx@127.0.0.1:99999'", run.lines[0])

    def test_a_proxy_value_with_a_line_break_stays_on_its_line(self):
        run = self.run_tool("url-check", self.base + "/ok", env={"HTTP_PROXY": "http://127.0.0.1:99999\r\n[OK] x"})
        self.assertEqual(run.rc, 0)
        self.assertEqual(len(run.lines), 1, run.lines)
        self.assertTrue(run.lines[0].endswith(r"'http://127.0.0.1:99999\r\n[OK] x'"), run.lines)
        self.assert_plain_lines(run)

    def test_text_from_outside_is_shown_escaped_on_one_line(self):
        with open(self.state, "w") as f:
            json.dump({"urls": ["http://127.0.0.1:1/" + FORGED]}, f)
        shown_url = "http://127.0.0.1:1/" + FORGED_SHOWN
        cases = [
            ("saved URL, listed", ["url-check", "list"], {}, 0, [shown_url]),
            ("saved URL, checked", ["url-check"], {}, 0, None),
            ("IPFS node's error body", ["ipfs", "key", "list"],
             {"IPFS_API": "/ip4/127.0.0.1/tcp/%d" % self.peer.server_address[1]}, 1, None),
            ("API server's Status message", ["k8s", "find", "urls"], {"KUBECONFIG": self.kubeconfig}, 1, [FORGED_SHOWN]),
        ]
        for title, args, env, rc, lines in cases:
            with self.subTest(title):
                run = self.run_tool(*args, env=env)
                self.assertEqual((run.rc, len(run.lines)), (rc, 1), run.lines)
                if lines is not None:
                    self.assertEqual(run.lines, lines)
                self.assertIn(FORGED_SHOWN, run.lines[0])
                self.assert_plain_lines(run)


class StandardDescriptors(HostileTest):
    def test_closed_standard_descriptors_are_taken_by_nothing_of_the_tool(self):
        # While the check's request is open, fds 0 to 2 of the tool are /dev/null, not its socket or a file.
        Peer.tool_pid, Peer.fds_seen = None, []
        proc = subprocess.Popen([*CLOSE_STANDARD_FDS, ORVANE_BIN, "url-check", self.base + "/fds"],
                                env=tool_env({"ORVANE_CONFIG_DIR": self.cfg}), stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        Peer.tool_pid = proc.pid
        self.assertEqual(proc.wait(timeout=30), 0)
        self.assertEqual(Peer.fds_seen, [["/dev/null"] * 3])
        # A state file written with the descriptors closed holds the record and nothing else.
        urls = ["http://a/%d" % i for i in range(20)]
        run = self.run_tool("url-check", "add", *urls, wrapper=CLOSE_STANDARD_FDS)
        self.assertEqual(run, (0, "", []))
        with open(self.state) as f:
            self.assertEqual(json.load(f), {"urls": urls})

    def run_with_unread_stderr(self, *args, env=None):
        """A run whose standard error is a pipe that nobody reads any more."""
        r, w = os.pipe()
        os.close(r)
        try:
            e = {"ORVANE_CONFIG_DIR": self.cfg}
            e.update(env or {})
            return subprocess.run([ORVANE_BIN, *args], env=tool_env(e), stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=w, timeout=30).returncode
        finally:
            os.close(w)

    def test_a_standard_error_nobody_reads_stops_the_lines_not_the_run(self):
        # The run goes on to its end: every URL is checked, and the exit status is the usual one.
        Peer.requests = []
        urls = [self.base + "/ok?%d" % i for i in range(3)]
        self.assertEqual(self.run_with_unread_stderr("url-check", *urls), 0)
        self.assertEqual(Peer.requests, ["/ok?%d" % i for i in range(3)])
        self.assertEqual(self.run_with_unread_stderr(), 1)  # the usage lines go to the error sink
        self.assertEqual(self.run_with_unread_stderr("url-check", "add", "u"), 0)
        with open(self.state) as f:
            self.assertEqual(json.load(f), {"urls": ["u"]})

    def test_a_program_the_tool_starts_gets_sigpipe_at_its_default(self):
        record = self.scratch.join("sigign")
        plugin = self.write("plugin.sh", "#!/bin/sh\ngrep SigIgn /proc/self/status > '%s'\nprintf '%%s' '%s'\n" % (
            record, json.dumps({"apiVersion": "client.authentication.k8s.io/v1", "kind": "ExecCredential",
                                "status": {"token": "t"}})))
        os.chmod(plugin, 0o755)
        config = self.write("kube-exec", kubeconfig(self.base, user={"exec": {
            "apiVersion": "client.authentication.k8s.io/v1", "command": plugin, "interactiveMode": "Never"}}))
        run = self.run_tool("k8s", "find", "urls", env={"KUBECONFIG": config})
        self.assertEqual(run.rc, 1, run.lines)  # the peer refuses the listing
        with open(record) as f:
            ignored = int(f.read().split()[1], 16)
        self.assertEqual(ignored & (1 << (13 - 1)), 0, hex(ignored))  # SIGPIPE is signal 13


if __name__ == "__main__":
    unittest.main(verbosity=2)
