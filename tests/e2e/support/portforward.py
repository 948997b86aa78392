"""Shared pieces of the port-forward end-to-end tests: a test CA and server certificate, a TCP echo
target, the SPDY test server (tests/peers/spdyserver) and the forwarder's test driver."""
import json
import os
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

# free_port is not used here: the benchmarks take it from this module.
from . import gopeers, kube
from .core import BUILD_DIR, SERVER_DEADLINE, LoopbackServer, TestPki, free_port, read_line, write_file  # noqa: F401

DRIVER = os.path.join(BUILD_DIR, "tests", "portforward_driver")
TOKEN = "test-token-1234"


def make_tls(folder):
    """A CA and a server certificate for 127.0.0.1, ::1 and localhost: (CA path, certificate path, key path)."""
    pki = TestPki(folder)
    ca = pki.ca("ca", "/CN=orvane test CA")
    return (ca, *pki.server("srv"))


class EchoServer(LoopbackServer):
    """A TCP target on 127.0.0.1 that sends back what it receives and ends its side after the client's end."""

    def handle(self, c):
        while True:
            d = c.recv(262144)
            if not d:
                break
            c.sendall(d)
        c.shutdown(socket.SHUT_WR)


class SpdyServer:
    """The SPDY test server, started for the test and stopped by close()."""

    def __init__(self, folder, targets, extra=()):
        self.folder = folder
        if not os.path.exists(os.path.join(folder, "srv.crt")):
            make_tls(folder)
        self.ca = os.path.join(folder, "ca.crt")
        cert, key = os.path.join(folder, "srv.crt"), os.path.join(folder, "srv.key")
        port_file = os.path.join(folder, "port-%d" % time.monotonic_ns())
        args = [gopeers.build(["spdyserver"])["spdyserver"], "-cert", cert, "-key", key, "-token", TOKEN, "-port-file", port_file, *extra]
        for pod_port, addr in targets.items():
            args += ["-target", "%d=%s" % (pod_port, addr)]
        self.log = open(os.path.join(folder, "spdyserver.log"), "ab")
        self.proc = subprocess.Popen(args, stdout=self.log, stderr=self.log)
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("spdyserver did not start")
            time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read())
        self.url = "https://127.0.0.1:%d" % self.port

    def request(self, path, method="GET"):
        ctx = ssl.create_default_context(cafile=self.ca)
        req = urllib.request.Request(self.url + path, method=method, headers={"Authorization": "Bearer " + TOKEN})
        with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
            return r.read().decode()

    def stats(self):
        return json.loads(self.request("/debug/stats"))

    def drop(self, mode):
        return int(self.request("/debug/drop?mode=" + mode, method="POST"))

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        self.log.close()


class Driver:
    """The forwarder's test driver; its standard error is collected line by line."""

    def __init__(self, server_url, ca, pod, local_port, remote_port=22, token=TOKEN, namespace="ns", extra=(),
                 env=None):
        args = [DRIVER, "--server", server_url, "--namespace", namespace, "--pod", pod,
                "--local-port", str(local_port), "--remote-port", str(remote_port), *extra]
        if ca:
            args += ["--ca", ca]
        if token:
            args += ["--token", token]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=dict(os.environ, **(env or {})))
        self.lines = []
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            with self._cond:
                self.lines.append(raw.decode().rstrip("\n"))
                self._cond.notify_all()

    def wait_line(self, prefix, timeout=30):
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    if line.startswith(prefix):
                        return line
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and not self._reader.is_alive()):
                    return None
                self._cond.wait(min(left, 0.2))

    def started_port(self, timeout=30):
        line = self.wait_line("Port forwarding started: ", timeout)
        if line is None:
            return None
        return int(line.split("localhost:")[1].split(" ")[0])

    def command(self, text):
        """Sends a command and waits until the driver says it has taken effect."""
        self.proc.stdin.write((text + "\n").encode())
        self.proc.stdin.flush()
        deadline = time.monotonic() + SERVER_DEADLINE
        while True:
            line = read_line(self.proc, max(deadline - time.monotonic(), 0)).decode()
            if not line or line.strip() == "done " + text:
                return

    def finish(self, timeout=30):
        """Waits for the driver's end: its exit status and every line it wrote."""
        rc = self.proc.wait(timeout=timeout)
        self._reader.join(timeout=5)
        self._close_pipes()
        return rc, list(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._reader.join(timeout=5)
        self._close_pipes()

    def _close_pipes(self):
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass


class SpdyServerCase(unittest.TestCase):
    """Tests against one SPDY test server for the class, its port 22 relayed to an echo server (and its port 23 to
    a closed port when closed_port_23)."""
    closed_port_23 = False

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempdir()
        cls.echo = EchoServer()
        targets = {22: cls.echo.addr}
        if cls.closed_port_23:
            targets[23] = "127.0.0.1:%d" % free_port()
        cls.server = SpdyServer(cls.tmp.name, targets)

    @classmethod
    def tearDownClass(cls):
        cls.server.close()
        cls.echo.close()
        cls.tmp.cleanup()


def roundtrip(port, payload, host="127.0.0.1", family=socket.AF_INET, timeout=60):
    """Sends payload while reading concurrently, ends the sending side, and gives all bytes read up to EOF."""
    c = socket.socket(family, socket.SOCK_STREAM)
    c.settimeout(timeout)
    c.connect((host, port))
    got = []

    def reader():
        while True:
            d = c.recv(262144)
            if not d:
                return
            got.append(d)

    t = threading.Thread(target=reader)
    t.start()
    c.sendall(payload)
    c.shutdown(socket.SHUT_WR)
    t.join(timeout)
    c.close()
    return b"".join(got)


def tempdir():
    return tempfile.TemporaryDirectory(prefix="orvane-pf-")


KUBECTL = kube.KUBECTL


def kubeconfig(folder, server):
    """A kubeconfig in folder for the SPDY test server (its CA, the test token, namespace ns)."""
    return write_file(os.path.join(folder, "kubeconfig"), kube.kubeconfig(
        server.url, {"certificate-authority": server.ca}, {"token": TOKEN}, context_extra={"namespace": "ns"}))


class KubectlPortForward:
    """kubectl port-forward from local_port to remote_port of a pod, in WebSocket or SPDY mode, until stop();
    ready is set once it listens, output holds its lines."""

    def __init__(self, kubeconfig_path, pod, local_port, remote_port=22, namespace=None, websockets=False,
                 kubectl=None):
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env["KUBECTL_PORT_FORWARD_WEBSOCKETS"] = "true" if websockets else "false"
        self.proc = subprocess.Popen(
            [kubectl or KUBECTL, "--kubeconfig", kubeconfig_path, *(["-n", namespace] if namespace else []),
             "port-forward", "pod/" + pod, "%d:%d" % (local_port, remote_port)],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = []
        self.ready = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode().rstrip("\n")
            self.output.append(line)
            if line.startswith("Forwarding from 127.0.0.1:"):
                self.ready.set()

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()
