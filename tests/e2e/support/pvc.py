"""Shared pieces of the `k8s pvc rsync` end-to-end tests: a fake API server whose copy pods run as
containers of the copy pod's image, built by scripts/build-pod-image.sh (its own sshd and rsync, in mount and
PID namespaces of their own, the claim at /data), an SSH key pair, and runs of the tool in a mount namespace
where that key is root's own (ssh finds its identity through /root)."""
import fcntl
import hashlib
import json
import os
import re
import shutil
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.request

from . import kubefake
from .core import BUILD_DIR, ORVANE_BIN, SOURCE_DIR, read_line, run_orvane, tool_env, write_tree  # noqa: F401 (write_tree)

NS = "default"
CLAIM = "claim"
POD = "orvane-pvc-rsync-" + CLAIM
CM = "orvane-pvc-authorized-keys"
IMAGE_DIR = os.path.join(BUILD_DIR, "pod-image")
SSH_WARNING = "Warning: Permanently added"


def missing_requirements():
    """Why these tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (unshare --mount)"
    for tool in ("unshare", "nsenter", "ip", "rsync", "ssh", "ssh-keygen", "go", "debootstrap", "umoci"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    return None


def _build_pod_image_archive():
    return subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "build-pod-image.sh"), IMAGE_DIR],
                          stdout=subprocess.PIPE, text=True, check=True).stdout.strip()


def pod_image_archive():
    """The copy pod's image archive, built once into the build folder (the script keeps it until its inputs
    change)."""
    os.makedirs(IMAGE_DIR, exist_ok=True)
    with open(os.path.join(BUILD_DIR, "pod-image.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _build_pod_image_archive()


def pod_image():
    """The copy pod's image (pod_image_archive) unpacked once per archive: gives (OCI layout folder, unpacked
    root filesystem)."""
    os.makedirs(IMAGE_DIR, exist_ok=True)
    with open(os.path.join(BUILD_DIR, "pod-image.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        archive = _build_pod_image_archive()
        h = hashlib.sha256()
        with open(archive, "rb") as f:
            for chunk in iter(lambda: f.read(1 << 20), b""):
                h.update(chunk)
        unpacked = os.path.join(IMAGE_DIR, "unpacked-" + h.hexdigest()[:16])
        layout, bundle = os.path.join(unpacked, "layout"), os.path.join(unpacked, "bundle")
        if not os.path.exists(os.path.join(unpacked, "done")):
            for old in os.listdir(IMAGE_DIR):
                if old.startswith("unpacked-"):
                    shutil.rmtree(os.path.join(IMAGE_DIR, old))
            os.makedirs(layout)
            subprocess.run(["tar", "-xf", archive, "-C", layout], check=True)
            subprocess.run(["umoci", "unpack", "--image", layout + ":latest", bundle], check=True,
                           stdout=subprocess.DEVNULL)
            open(os.path.join(unpacked, "done"), "w").close()
        return layout, os.path.join(bundle, "rootfs")


class Workspace:
    """A scratch folder with a CA, an SSH key pair in home/.ssh, and a kubeconfig per fake."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="orvane-pvc-")
        os.makedirs(self.path("pki"))
        self.pki = kubefake.Pki(self.path("pki"))
        self.home = self.path("home")
        os.makedirs(os.path.join(self.home, ".ssh"), mode=0o700)
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "orvane-test",
                        "-f", os.path.join(self.home, ".ssh", "id_rsa")], check=True)
        with open(os.path.join(self.home, ".ssh", "id_rsa.pub")) as f:
            self.public_key = f.read()
        # a key pair the user no longer has, for a copy pod left over from an earlier run
        old = self.path("old_id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "old-key", "-f", old], check=True)
        with open(old + ".pub") as f:
            self.old_public_key = f.read()

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def as_root(self, home=None, inner_env=()):
        """The command that runs the command line given after it with home (default: this workspace's, with the
        test key pair) as /root, in a mount namespace of its own (ssh finds its identity under /root); unshare and
        sh exec the next program, so the command keeps the process that was started."""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /root && shift && exec env HOME=/root "$@"', "sh", home or self.home, *inner_env]

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class Cluster:
    """One fake API server with a pod runner; claims live in <scratch>/claims/<name>."""

    def __init__(self, ws, name, config=None, pods=None, own_network=False):
        """own_network: the fake, its pods and the tool's runs share a network namespace of their own
        (only its loopback), so that a test may take ports there without touching anybody else."""
        self.ws = ws
        self.scratch = ws.path(name)
        os.makedirs(self.scratch)
        layout, rootfs = pod_image()
        cfg = {"podRunner": {"image": {"layout": layout, "tag": "latest", "rootfs": rootfs},
                             "scratchDir": self.scratch, "pods": pods or {}}}
        cfg.update(config or {})
        wrapper = ["unshare", "--net", "sh", "-c", 'ip link set lo up && exec "$@"', "sh"] if own_network else []
        self.fake = kubefake.FakeKube(ws.pki, self.scratch, cfg, wrapper=wrapper)
        self.enter = ["nsenter", "--net=/proc/%d/ns/net" % self.fake.proc.pid] if own_network else []
        self.kubeconfig = kubefake.write(os.path.join(self.scratch, "kubeconfig"), kubefake.kubeconfig(
            self.fake.url, cluster={"certificate-authority-data": ws.pki.b64("ca.crt")}))

    def claim(self, name=CLAIM):
        d = os.path.join(self.scratch, "claims", name)
        os.makedirs(d, exist_ok=True)
        return d

    def pod_dir(self, name=POD):
        return os.path.join(self.scratch, "pods", NS + "_" + name)

    def get(self, path):
        """GET on the fake's API: (status, decoded JSON)."""
        ctx = ssl.create_default_context(cafile=self.ws.pki.path("ca.crt"))
        req = urllib.request.Request(self.fake.url + path, headers={"Authorization": "Bearer " + kubefake.TOKEN})
        try:
            with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
                return r.status, json.load(r)
        except urllib.error.HTTPError as e:
            return e.code, json.load(e)

    def exists(self, resource, name, ns=NS):
        return self.get("/api/v1/namespaces/%s/%s/%s" % (ns, resource, name))[0] == 200

    def requests(self, method=None, path_suffix=""):
        return [r for r in self.fake.requests()
                if (method is None or r["method"] == method) and r["path"].endswith(path_suffix)]

    def run(self, args, home=None, env=None, inner_env=(), timeout=240, cwd=None):
        """Runs the tool with the test key as root's key (in its own mount namespace, /root bound to the
        scratch home), in the folder cwd; gives a ToolRun, which unpacks as (exit status, stdout, stderr lines)."""
        return run_orvane(args, env=self._env(env), timeout=timeout, cwd=cwd,
                          wrapper=self.enter + self._wrapper(home, inner_env))

    def start(self, args, home=None, env=None, inner_env=()):
        """Starts the tool as run() does, in a process group of its own (as a terminal's foreground job);
        gives a RunningTool."""
        argv = [*self.enter, *self._wrapper(home, inner_env), ORVANE_BIN, *args]
        return RunningTool(subprocess.Popen(argv, env=tool_env(self._env(env)), stdin=subprocess.DEVNULL,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                            process_group=0))

    def _env(self, env):
        e = {"KUBECONFIG": self.kubeconfig, "ORVANE_CONFIG_DIR": os.path.join(self.scratch, "config")}
        e.update(env or {})
        return e

    def _wrapper(self, home, inner_env):
        """The command that runs the tool's command line given after it."""
        if home is not None:  # a run that stops before ssh: no namespace needed
            return ["env", "HOME=" + home]
        return self.ws.as_root(inner_env=inner_env)

    def hold_ports(self, first, last):
        """A process that holds every port from first to last on 127.0.0.1 in the fake's network; stop it
        with .stdin.close() and .wait()."""
        code = ("import resource, socket, sys\n"
                "soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)\n"
                "resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))\n"
                "held = []\n"
                "for p in range(%d, %d):\n"
                "    s = socket.socket(); s.bind(('127.0.0.1', p)); s.listen(1); held.append(s)\n"
                "print(len(held), flush=True)\n"
                "sys.stdin.read()\n") % (first, last + 1)
        proc = subprocess.Popen(self.enter + [sys.executable, "-c", code], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        count = read_line(proc).strip()
        if count != str(last - first + 1):
            proc.kill()
            raise RuntimeError("could not hold the ports: %r" % count)
        return proc

    def stop(self):
        self.fake.stop()


class RunningTool:
    """A tool started in its own process group; its standard error is read line by line as it comes."""

    def __init__(self, proc):
        self.proc = proc
        self.pid = proc.pid
        self.lines = []
        self.out = ""
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()
        self._out_reader = threading.Thread(target=self._read_out, daemon=True)
        self._out_reader.start()

    def _read_out(self):
        self.out = self.proc.stdout.read()

    def _read(self):
        for line in self.proc.stderr:
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_line(self, prefix, timeout=120):
        """Waits until a line that begins with prefix has come; gives it."""
        with self._cond:
            found = self._cond.wait_for(lambda: any(l.startswith(prefix) for l in self.lines) or
                                        not self._reader.is_alive(), timeout)
            hits = [l for l in self.lines if l.startswith(prefix)]
            if not found or not hits:
                raise AssertionError("no line %r; lines: %r" % (prefix, self.lines))
            return hits[0]

    def finish(self, timeout=120):
        """Waits for the end; gives (exit status, stdout, stderr lines)."""
        self.proc.wait(timeout=timeout)
        self._reader.join(timeout)
        self._out_reader.join(timeout)
        self.proc.stdout.close()
        self.proc.stderr.close()
        return self.proc.returncode, self.out, list(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()


def wait_for(condition, what, timeout=120):
    """Polls condition until it holds (a state that will come, not a moment to guess)."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(0.02)


def success_lines(ns, port, node_line="No pod found with the PVC mounted. Will use any node", pod_line="created",
                  cm_created=True):
    """The lines of a copy that went well in namespace ns through local port port."""
    lines = ["ConfigMap: %s %s created" % (ns, CM)] if cm_created else []
    return lines + [node_line, "Pod: %s %s %s" % (ns, POD, pod_line), "Pod: %s %s is running" % (ns, POD),
                    "Waiting 5 seconds for the openssh server to be ready",
                    "Port forwarding started: localhost:%s -> 22" % port,
                    "Pod: %s %s deleted" % (ns, POD), "ConfigMap: %s %s deleted" % (ns, CM)]


def started_port(lines):
    """The local port of the line "Port forwarding started: ..." among lines, or None."""
    for l in lines:
        m = re.match(r"Port forwarding started: localhost:(\d+) -> 22$", l)
        if m:
            return m.group(1)
    return None


def tool_lines(lines):
    """The tool's own lines: stderr without ssh's notes about known hosts."""
    return [l for l in lines if not l.startswith(SSH_WARNING)]


def read_tree(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


class WorkspaceTestCase(unittest.TestCase):
    """One workspace (keys, CA) per test class."""

    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()

    @classmethod
    def tearDownClass(cls):
        cls.ws.cleanup()


class PvcTestCase(WorkspaceTestCase):
    """WorkspaceTestCase where each test gets its own fake cluster, stopped after it."""

    def cluster(self, name, **kw):
        c = Cluster(self.ws, name, **kw)
        self.addCleanup(c.stop)
        return c
