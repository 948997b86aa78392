"""Shared helpers of the Kubernetes end-to-end tests: builds the fake API server (Go, GOPATH mode),
makes the cluster's throw-away PKI, starts the fake, writes kubeconfig files and runs the tool against them."""
import fcntl
import glob
import json
import os
import subprocess
import tempfile

from . import core
from .core import BUILD_DIR, SOURCE_DIR, TestPki

FAKE_SRC = os.path.join(SOURCE_DIR, "tests", "peers", "fakekube")
PEERS_SRC = os.path.join(SOURCE_DIR, "tests", "peers")


def go_env():
    env = dict(os.environ)
    env.update(GO111MODULE="off", GOPATH=os.path.join(BUILD_DIR, "gopath") + ":/usr/share/gocode",
               GOCACHE=os.path.join(BUILD_DIR, "go-cache"), GOFLAGS="")
    return env


def build_fakekube():
    """Builds the fake into the build folder once (several test processes may ask at the same time)."""
    binary = os.path.join(BUILD_DIR, "fakekube")
    os.makedirs(BUILD_DIR, exist_ok=True)
    with open(os.path.join(BUILD_DIR, "fakekube.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        # The fake imports orvane/peers/spdyserver/portforward from the GOPATH in the build folder.
        link = os.path.join(BUILD_DIR, "gopath", "src", "orvane", "peers")
        if not os.path.exists(link):
            os.makedirs(os.path.dirname(link), exist_ok=True)
            os.symlink(PEERS_SRC, link)
        sources = glob.glob(os.path.join(FAKE_SRC, "*.go")) + glob.glob(os.path.join(PEERS_SRC, "spdyserver", "portforward", "*.go")) \
            + glob.glob(os.path.join(PEERS_SRC, "podsandbox", "*.go"))
        if not os.path.exists(binary) or max(os.path.getmtime(s) for s in sources) > os.path.getmtime(binary):
            subprocess.run(["go", "build", "-o", binary, "."], cwd=FAKE_SRC, env=go_env(), check=True)
    return binary


class Pki(TestPki):
    """A cluster CA with a server certificate for 127.0.0.1, one for the name kubernetes.test only, a
    client CA with a client certificate (CN alice-cert), and an unrelated CA."""

    def __init__(self, folder):
        super().__init__(folder)
        for ca in ("ca", "client-ca", "other-ca"):
            self.ca(ca)
        self.server("server", names=("IP:127.0.0.1", "DNS:localhost"), cn="kube-apiserver")
        self.server("named", names=("DNS:kubernetes.test",), cn="kube-apiserver")
        self.client("client", "/CN=alice-cert", ca="client-ca")


TOKEN = "tok-4a1f-secret-alice"
BOB_TOKEN = "tok-bob-secret-9911"
BASIC = ("admin", "basic-secret-pw")


class FakeKube:
    """One running fake API server. config: the fake's JSON config (credentials default to TOKEN for
    alice, BOB_TOKEN for bob who is forbidden, and BASIC)."""

    def __init__(self, pki, workdir, config=None, cert="server", plain=False, wrapper=()):
        """wrapper: a command that execs the fake's command line given as its arguments."""
        self.pki, self.workdir = pki, workdir
        cfg = {"tokens": {TOKEN: "alice", BOB_TOKEN: "bob"}, "basic": {BASIC[0]: BASIC[1]}, "forbidden": ["bob"],
               "namespaces": ["default"]}
        cfg.update(config or {})
        fd, self.config_path = tempfile.mkstemp(suffix=".json", dir=workdir)
        with os.fdopen(fd, "w") as f:
            json.dump(cfg, f)
        fd, self.log_path = tempfile.mkstemp(suffix=".jsonl", dir=workdir)
        os.close(fd)
        args = [build_fakekube(), "-config", self.config_path, "-log", self.log_path]
        if plain:
            args.append("-plain-http")
        else:
            args += ["-cert", pki.path(cert + ".crt"), "-key", pki.path(cert + ".key"),
                     "-client-ca", pki.path("client-ca.crt")]
        self.proc = subprocess.Popen([*wrapper, *args], stdout=subprocess.PIPE, text=True)
        line = core.read_line(self.proc).strip()
        if not line.startswith("LISTENING "):
            self.proc.kill()
            raise RuntimeError("fakekube did not start: %r" % line)
        self.address = line.split()[1]
        self.url = ("http://" if plain else "https://") + self.address

    def requests(self):
        with open(self.log_path) as f:
            return [json.loads(line) for line in f if line.strip()]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=10)
        self.proc.stdout.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def kubeconfig(server, cluster=None, user=None, context_extra=None, current="test", **top):
    """A kubeconfig as JSON (a YAML subset) with one context "test" -> cluster "c", user "u"."""
    ctx = {"cluster": "c", "user": "u"}
    ctx.update(context_extra or {})
    cl = {"server": server}
    cl.update(cluster or {})
    doc = {"apiVersion": "v1", "kind": "Config", "current-context": current,
           "clusters": [{"name": "c", "cluster": cl}], "contexts": [{"name": "test", "context": ctx}],
           "users": [{"name": "u", "user": user if user is not None else {"token": TOKEN}}]}
    doc.update(top)
    return json.dumps(doc, indent=1)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def run_with_kubeconfig(args, kubeconfig_path, workdir, env=None, timeout=120):
    """A run of the tool with the kubeconfig kubeconfig_path, workdir as its home and workdir/config as its
    configuration folder; gives a ToolRun."""
    e = {"KUBECONFIG": kubeconfig_path, "HOME": workdir, "ORVANE_CONFIG_DIR": os.path.join(workdir, "config")}
    e.update(env or {})
    return core.run_orvane(args, env=e, timeout=timeout)
