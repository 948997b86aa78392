"""What every end-to-end test shares: where the source, the build and the tool are; a test PKI made with openssl
(CAs, server and client certificates); free loopback ports; runs of the tool (its environment, a time limit, its
output); and loopback test servers whose every blocking wait has a deadline, so that a test whose peer stops
answering fails instead of hanging."""
import base64
import http.server
import os
import ssl
import shutil
import socket
import subprocess
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.environ.get("ORVANE_SOURCE_DIR") or os.path.join(HERE, "..", "..", ".."))
BUILD_DIR = os.path.abspath(os.environ.get("ORVANE_BUILD_DIR") or os.path.join(SOURCE_DIR, "build"))
ORVANE_BIN = os.path.abspath(os.environ.get("ORVANE_BIN") or os.path.join(BUILD_DIR, "orvane"))

# How long a test server waits on a peer (a connection to come, bytes to arrive, a held request to be let go)
# before it gives up on it. Longer than any single step of a test; short enough that ctest's limit is not hit.
SERVER_DEADLINE = 120

# Variables of the test's own environment that would send the tool elsewhere: every proxy variable, the IPFS
# node's address and repository, the kubeconfig.
_STEERING = ("IPFS_API", "IPFS_PATH", "KUBECONFIG")


def tool_env(env=None):
    """The environment of a run of the tool: the test's own without the variables that would steer it, then env."""
    e = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and k not in _STEERING}
    e.update(env or {})
    return e


class ToolRun(tuple):
    """A finished run of the tool, as the tuple (rc, stdout, lines). rc (also returncode); stdout and stderr as
    text (UTF-8, bytes that do not decode kept as surrogate escapes, line ends as written); lines: stderr split at
    each line feed; raw_stderr: the bytes."""

    def __new__(cls, returncode, stdout, stderr):
        out = stdout.decode("utf-8", "surrogateescape")
        text = stderr.decode("utf-8", "surrogateescape")
        lines = text.split("\n")
        if lines[-1] == "":
            lines.pop()
        run = super().__new__(cls, (returncode, out, lines))
        run.rc = run.returncode = returncode
        run.stdout, run.stderr, run.lines, run.raw_stderr = out, text, lines, stderr
        return run


def run_orvane(args, env=None, timeout=120, cwd=None, user=None, wrapper=()):
    """Runs the tool with tool_env(env), standard input empty, within timeout seconds (as another user when user
    is given; wrapper: a command that execs the rest of its arguments, the tool's command line); gives a ToolRun."""
    proc = subprocess.run([*wrapper, ORVANE_BIN, *args], env=tool_env(env), cwd=cwd, timeout=timeout,
                          stdin=subprocess.DEVNULL, capture_output=True, user=user)
    return ToolRun(proc.returncode, proc.stdout, proc.stderr)


def as_shown(text):
    """text as the tool writes it into a line: line feed, carriage return and tab as \\n, \\r and \\t, the other C0
    controls and DEL as \\xNN, the C1 controls as \\u00NN, and bytes that are not UTF-8 (surrogate escapes in text
    decoded with "surrogateescape") as \\xNN; everything else unchanged."""
    out = []
    for ch in text:
        code = ord(ch)
        if ch in "\n\r\t":
            out.append({"\n": "\\n", "\r": "\\r", "\t": "\\t"}[ch])
        elif code < 0x20 or code == 0x7F:
            out.append("\\x%02x" % code)
        elif 0x80 <= code <= 0x9F:
            out.append("\\u%04x" % code)
        elif 0xDC80 <= code <= 0xDCFF:
            out.append("\\x%02x" % (code - 0xDC00))
        else:
            out.append(ch)
    return "".join(out)


def free_port():
    """A TCP port that was free on 127.0.0.1 a moment ago (the kernel's pick)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_line(proc, timeout=SERVER_DEADLINE):
    """The next line of a started peer's standard output (a pipe); a peer that writes none within timeout seconds
    is killed, and the line is then empty."""
    timer = threading.Timer(timeout, proc.kill)
    timer.start()
    try:
        return proc.stdout.readline()
    finally:
        timer.cancel()


class ScratchDir:
    """A temp folder of its own, removed by cleanup()."""

    def __init__(self, prefix="orvane-e2e-"):
        self.path = tempfile.mkdtemp(prefix=prefix)

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def write_file(path, text, mode=0o644):
    """Writes text to path with the permissions mode; gives path."""
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def write_tree(root, tree):
    """Writes tree under root: {name: bytes} for a file, {name: {...}} for a folder; a name may hold slashes
    (its folders are made)."""
    os.makedirs(root, exist_ok=True)
    for name, value in tree.items():
        path = os.path.join(root, name)
        if isinstance(value, dict):
            write_tree(path, value)
        else:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "wb") as f:
                f.write(value)


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


LOOPBACK_NAMES = ("IP:127.0.0.1", "IP:::1", "DNS:localhost")


class TestPki:
    """Keys and certificates in one folder, made with openssl: <name>.key and <name>.crt. Every key is EC P-256;
    every certificate is valid for two days."""

    def __init__(self, folder):
        self.dir = folder
        os.makedirs(folder, exist_ok=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def read(self, name):
        with open(self.path(name), "rb") as f:
            return f.read()

    def b64(self, name):
        return base64.b64encode(self.read(name)).decode()

    def _key(self, name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key",
                cwd=self.dir)

    def ca(self, name, subject=None):
        """A self-signed CA; gives its certificate's path."""
        self._key(name)
        openssl("req", "-x509", "-new", "-key", name + ".key", "-subj", subject or "/CN=" + name, "-days", "2",
                "-out", name + ".crt", cwd=self.dir)
        return self.path(name + ".crt")

    def leaf(self, name, subject, ext="extendedKeyUsage=clientAuth", ca="ca"):
        """A certificate signed by the CA ca, with the extension lines ext; gives (certificate path, key path)."""
        self._key(name)
        openssl("req", "-new", "-key", name + ".key", "-subj", subject, "-out", name + ".csr", cwd=self.dir)
        with open(self.path(name + ".ext"), "w") as f:
            f.write(ext + "\n")
        openssl("x509", "-req", "-in", name + ".csr", "-CA", ca + ".crt", "-CAkey", ca + ".key", "-CAcreateserial",
                "-days", "2", "-extfile", name + ".ext", "-out", name + ".crt", cwd=self.dir)
        return self.path(name + ".crt"), self.path(name + ".key")

    def server(self, name, ca="ca", names=LOOPBACK_NAMES, cn="localhost"):
        """A server certificate for the subject alternative names names; gives (certificate path, key path)."""
        return self.leaf(name, "/CN=" + cn, "subjectAltName=%s\nextendedKeyUsage=serverAuth" % ",".join(names), ca)

    def server_context(self, name, ca="ca"):
        """A TLS server context holding the server certificate of server(name, ca)."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*self.server(name, ca=ca))
        return ctx

    def client(self, name, subject, ca="ca"):
        """A client certificate; gives (certificate path, key path)."""
        return self.leaf(name, subject, "extendedKeyUsage=clientAuth", ca)


class LoopbackServer:
    """A TCP server on 127.0.0.1 that hands each connection to handle(connection) on a thread of its own. The
    accepting thread wakes at least every second to see whether it is stopped; every connection has
    SERVER_DEADLINE as its socket time limit, so a read from a peer that went quiet ends with an error."""

    def __init__(self, backlog=128):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(backlog)
        self.sock.settimeout(1)
        self.port = self.sock.getsockname()[1]
        self.addr = "127.0.0.1:%d" % self.port
        self.accepted = 0
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def handle(self, connection):
        raise NotImplementedError

    def _accept(self):
        while not self._stopping.is_set():
            try:
                c, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            c.settimeout(SERVER_DEADLINE)
            self.accepted += 1
            threading.Thread(target=self._handle, args=(c,), daemon=True).start()

    def _handle(self, c):
        with c:
            try:
                self.handle(c)
            except OSError:  # a peer that goes away or goes quiet ends its connection only
                pass

    def close(self):
        self._stopping.set()
        self.sock.close()
        self._thread.join(SERVER_DEADLINE)


class _DeadlineHttpServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    tls_context = None

    def get_request(self):
        c, addr = self.socket.accept()
        c.settimeout(SERVER_DEADLINE)
        return c, addr

    def process_request_thread(self, request, client_address):
        # The TLS handshake runs on the connection's own thread, under its time limit, not in the accepting loop.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except OSError:
                self.shutdown_request(request)
                return
        super().process_request_thread(request, client_address)

    def stop(self):
        self.shutdown()
        self.server_close()


def serve_http(handler, tls_context=None):
    """An HTTP (or, with an ssl server context, HTTPS) server on 127.0.0.1:<free port> with handler (a
    BaseHTTPRequestHandler class), served by a thread per connection; every connection has SERVER_DEADLINE as its
    socket time limit. stop() ends it."""
    server = _DeadlineHttpServer(("127.0.0.1", 0), handler)
    server.tls_context = tls_context
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
