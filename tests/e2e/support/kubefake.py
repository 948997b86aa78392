"""Shared helpers of the Kubernetes end-to-end tests against the fake API server (tests/peers/fakekube):
makes the cluster's throw-away PKI, starts the fake, writes kubeconfig files and runs the tool against them."""
import json
import os
import subprocess
import tempfile

from . import core, gopeers, kube
from .core import SOURCE_DIR, write_file as write  # noqa: F401 (SOURCE_DIR, for the benchmarks)
from .kube import ClusterPki as Pki, run_with_kubeconfig  # noqa: F401 (the tests' names for them)


def build_fakekube():
    """The fake's binary, built by the one builder of the Go test peers (support.gopeers) when missing or stale."""
    return gopeers.build(["fakekube"])["fakekube"]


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


def kubeconfig(server, cluster=None, user=None, **kw):
    """kube.kubeconfig with alice's token as the user when none is given ({} for no credentials)."""
    return kube.kubeconfig(server, cluster, {"token": TOKEN} if user is None else user, **kw)
