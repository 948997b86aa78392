"""Throughput and CPU time of a large transfer through the tool's port forward and through
kubectl port-forward (SPDY mode), against the same SPDY test server and the same local target."""
import os
import socket
import struct
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from support import kube  # noqa: E402
from support import portforward as pf  # noqa: E402
from support.measure import cpu_seconds  # noqa: E402

MIB = int(os.environ.get("BENCH_MIB", "500"))
SIZE = MIB << 20
CHUNK = 1 << 20


class Target:
    """Pod port 22: sends SIZE bytes and closes. Pod port 23: reads an 8-byte length, then that many bytes,
    then answers b"done"."""

    def __init__(self, mode):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.addr = "127.0.0.1:%d" % self.sock.getsockname()[1]
        self.mode = mode
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        block = memoryview(bytes(range(256)) * (CHUNK // 256))
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self.source if self.mode == "source" else self.sink, args=(c, block),
                             daemon=True).start()

    @staticmethod
    def source(c, block):
        try:
            left = SIZE
            while left > 0:
                n = min(left, len(block))
                c.sendall(block[:n])
                left -= n
            c.shutdown(socket.SHUT_WR)
            c.recv(1)
        except OSError:
            pass
        c.close()

    @staticmethod
    def sink(c, block):
        buf = bytearray(CHUNK)
        try:
            want = struct.unpack("!Q", c.recv(8, socket.MSG_WAITALL))[0]
            while want > 0:
                n = c.recv_into(buf, min(want, CHUNK))
                if n == 0:
                    break
                want -= n
            c.sendall(b"done")
        except OSError:
            pass
        c.close()


def download(port):
    c = socket.create_connection(("127.0.0.1", port))
    buf = bytearray(CHUNK)
    got = 0
    t0 = time.monotonic()
    while True:
        n = c.recv_into(buf)
        if n == 0:
            break
        got += n
    dt = time.monotonic() - t0
    c.close()
    return got, dt


def upload(port):
    c = socket.create_connection(("127.0.0.1", port))
    block = memoryview(bytes(range(256)) * (CHUNK // 256))
    t0 = time.monotonic()
    c.sendall(struct.pack("!Q", SIZE))
    left = SIZE
    while left > 0:
        n = min(left, CHUNK)
        c.sendall(block[:n])
        left -= n
    answer = c.recv(4, socket.MSG_WAITALL)
    dt = time.monotonic() - t0
    c.close()
    return (SIZE if answer == b"done" else 0), dt


def start_orvane(server, remote_port):
    d = pf.Driver(server.url, server.ca, "bench-pod", pf.free_port(), remote_port=remote_port)
    port = d.started_port()
    if port is None:
        raise RuntimeError("forward did not start: %s" % d.lines)
    return d.proc, port, d


def start_kubectl(server, folder, remote_port):
    kubeconfig = os.path.join(folder, "kubeconfig")
    with open(kubeconfig, "w") as f:
        f.write("apiVersion: v1\nkind: Config\nclusters:\n- name: b\n  cluster:\n    server: %s\n"
                "    certificate-authority: %s\nusers:\n- name: b\n  user:\n    token: %s\ncontexts:\n"
                "- name: b\n  context: {cluster: b, user: b, namespace: ns}\ncurrent-context: b\n"
                % (server.url, server.ca, pf.TOKEN))
    port = pf.free_port()
    env = dict(os.environ, KUBECTL_PORT_FORWARD_WEBSOCKETS="false")
    proc = subprocess.Popen([kube.KUBECTL, "--kubeconfig", kubeconfig, "port-forward", "pod/bench-pod",
                             "%d:%d" % (port, remote_port)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT)
    while True:
        line = proc.stdout.readline().decode()
        if not line:
            raise RuntimeError("kubectl port-forward did not start")
        if line.startswith("Forwarding from 127.0.0.1:"):
            break
    threading.Thread(target=lambda: proc.stdout.read(), daemon=True).start()
    return proc, port, None


def measure(name, starter, server, folder, remote_port, transfer):
    if starter == "kubectl":
        proc, port, drv = start_kubectl(server, folder, remote_port)
    else:
        proc, port, drv = start_orvane(server, remote_port)
    try:
        time.sleep(0.3)
        cpu0, srv0 = cpu_seconds(proc.pid), cpu_seconds(server.proc.pid)
        got, dt = transfer(port)
        cpu1, srv1 = cpu_seconds(proc.pid), cpu_seconds(server.proc.pid)
    finally:
        if drv:
            drv.kill()
        else:
            proc.terminate()
            proc.wait()
    ok = got == SIZE
    print("%-8s %-9s %8.1f MiB/s  %6.2f s  forwarder CPU %6.2f s  server CPU %6.2f s%s" % (
        name, starter, got / dt / (1 << 20), dt, cpu1 - cpu0, srv1 - srv0, "" if ok else "  INCOMPLETE (%d bytes)" % got))
    return ok


def main():
    kube.ensure_kubectl()
    tmp = pf.tempdir()
    source, sink = Target("source"), Target("sink")
    server = pf.SpdyServer(tmp.name, {22: source.addr, 23: sink.addr})
    print("transfer of %d MiB through the SPDY test server (TLS, loopback)" % MIB)
    ok = True
    try:
        for direction, remote_port, transfer in (("download", 22, download), ("upload", 23, upload)):
            for starter in ("orvane", "kubectl"):
                ok = measure(direction, starter, server, tmp.name, remote_port, transfer) and ok
    finally:
        server.close()
        tmp.cleanup()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
