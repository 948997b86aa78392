"""Shared pieces of the `k8s pvc rsync` end-to-end tests: a fake API server whose copy pods run as
containers of the copy pod's image, built by scripts/build-pod-image.sh (its own sshd and rsync, in mount and
PID namespaces of their own, the claim at /data), an SSH key pair, and runs of the tool in a mount namespace
where that key is root's own (ssh finds its identity through /root)."""
import fcntl
import hashlib
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.request

import kubefake

NS = "default"
CLAIM = "claim"
POD = "orvane-pvc-rsync-" + CLAIM
CM = "orvane-pvc-authorized-keys"
IMAGE_DIR = os.path.join(kubefake.BUILD_DIR, "pod-image")
SSH_WARNING = "Warning: Permanently added"


def missing_requirements():
    """Why these tests cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root (unshare --mount)"
    for tool in ("unshare", "nsenter", "ip", "rsync", "ssh", "ssh-keygen", "go", "debootstrap", "umoci"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    return None


def pod_image():
    """The copy pod's image, built once into the build folder (the script keeps it until its inputs change)
    and unpacked once per archive: gives (OCI layout folder, unpacked root filesystem)."""
    os.makedirs(IMAGE_DIR, exist_ok=True)
    with open(os.path.join(kubefake.BUILD_DIR, "pod-image.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        archive = subprocess.run(["bash", os.path.join(kubefake.SOURCE_DIR, "scripts", "build-pod-image.sh"), IMAGE_DIR],
                                 stdout=subprocess.PIPE, text=True, check=True).stdout.strip()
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

    def run(self, args, home=None, env=None, inner_env=(), timeout=240):
        """Runs the tool with the test key as root's key (in its own mount namespace, /root bound to the
        scratch home); gives (exit status, stdout, stderr lines)."""
        e = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") and k != "KUBECONFIG"}
        e.update(KUBECONFIG=self.kubeconfig, ORVANE_CONFIG_DIR=os.path.join(self.scratch, "config"))
        e.update(env or {})
        if home is not None:  # a run that stops before ssh: no namespace needed
            e["HOME"] = home
            argv = [kubefake.ORVANE_BIN, *args]
        else:
            argv = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    'mount --bind "$1" /root && shift && exec env HOME=/root "$@"', "sh", self.ws.home,
                    *inner_env, kubefake.ORVANE_BIN, *args]
        p = subprocess.run(self.enter + argv, env=e, stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)
        return p.returncode, p.stdout, p.stderr.splitlines()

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
        count = proc.stdout.readline().strip()
        if count != str(last - first + 1):
            proc.kill()
            raise RuntimeError("could not hold the ports: %r" % count)
        return proc

    def stop(self):
        self.fake.stop()


def tool_lines(lines):
    """The tool's own lines: stderr without ssh's notes about known hosts."""
    return [l for l in lines if not l.startswith(SSH_WARNING)]


def write_tree(root, files):
    for rel, data in files.items():
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)


def read_tree(root):
    out = {}
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


class PvcTestCase(unittest.TestCase):
    """One workspace (keys, CA) per test class; each test gets its own fake cluster, stopped after it."""

    @classmethod
    def setUpClass(cls):
        cls.ws = Workspace()

    @classmethod
    def tearDownClass(cls):
        cls.ws.cleanup()

    def cluster(self, name, **kw):
        c = Cluster(self.ws, name, **kw)
        self.addCleanup(c.stop)
        return c
