"""The one builder of the Go test peers. Every peer is a package of a Go module under tests/peers/ (versions pinned
by its go.mod and go.sum; a module of this tree comes in through a replace to its folder), built the same way: module
mode, -mod=readonly, no cgo, -trimpath, into ORVANE_PEERS_DIR (default <build>/peers), with the Go caches in
ORVANE_GO_CACHE (default <peers>/go), so that several build folders share one set.

Freshness: a peer is rebuilt when the digest in <output>.stamp differs from its inputs' digest: the Go version, the
build flags, the row, and the files of inputs(): its module's go.mod and go.sum, and, when the package is the
module's own, the Go files of its folder and of every package of this tree they import (the module's own, or one
its go.mod replaces with a folder here), and so on. So a changed Go file rebuilds the peers that compile it and no
other; a changed go.mod or go.sum rebuilds every peer of that module.

    python3 -m support.gopeers [name ...]   (from tests/e2e) builds every peer (or the named ones) now, so that
                                            no test's time limit covers a cold build (scripts/test.sh does this)."""
import fcntl
import hashlib
import os
import re
import shutil
import subprocess
import sys
import time
from collections import namedtuple

from .core import BUILD_DIR, SOURCE_DIR

PEERS_SRC = os.path.join(SOURCE_DIR, "tests", "peers")
PEERS_DIR = os.path.abspath(os.environ.get("ORVANE_PEERS_DIR") or os.path.join(BUILD_DIR, "peers"))
GO_CACHE = os.path.abspath(os.environ.get("ORVANE_GO_CACHE") or os.path.join(PEERS_DIR, "go"))

BUILD_FLAGS = ("-trimpath",)
GO_FLAGS = "-modcacherw -mod=readonly -buildvcs=false"

# One row per binary: name, module folder under tests/peers, package (import path, or ./folder inside the module),
# output path under the peers folder.
Peer = namedtuple("Peer", "name module package output")
PEERS = [
    Peer("spdyserver", "spdyserver", ".", "spdyserver"),
    Peer("fakekube", "fakekube", ".", "fakekube"),
    Peer("etcd", "kube", "./etcd", "kube/etcd"),
    Peer("kube-apiserver", "kube", "k8s.io/kubernetes/cmd/kube-apiserver", "kube/kube-apiserver"),
    Peer("kubectl", "kube", "k8s.io/kubernetes/cmd/kubectl", "kube/kubectl"),
    Peer("nodeagent", "kube", "./nodeagent", "kube/nodeagent"),
    Peer("kubelet", "kube", "k8s.io/kubernetes/cmd/kubelet", "kube/kubelet"),
    Peer("kube-scheduler", "kube", "k8s.io/kubernetes/cmd/kube-scheduler", "kube/kube-scheduler"),
    Peer("kube-controller-manager", "kube", "k8s.io/kubernetes/cmd/kube-controller-manager",
         "kube/kube-controller-manager"),
    Peer("ipfs", "ipfs", "github.com/ipfs/kubo/cmd/ipfs", "ipfs/ipfs"),
]
BY_NAME = {p.name: p for p in PEERS}


def go_env():
    """The environment of every go command of the builder: the test's own without proxy variables (GOPROXY kept),
    the shared caches, module mode."""
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy") or k == "GOPROXY"}
    env.update(GOMODCACHE=os.path.join(GO_CACHE, "mod"), GOCACHE=os.path.join(GO_CACHE, "build"),
               GOPATH=os.path.join(GO_CACHE, "gopath"), GOFLAGS=GO_FLAGS, GO111MODULE="on", CGO_ENABLED="0")
    return env


def path(name):
    """The binary of the peer name (built or not)."""
    return os.path.join(PEERS_DIR, BY_NAME[name].output)


def _read(path):
    with open(path) as f:
        return f.read()


def _local_modules(module_dir):
    """{module path: folder} of the module in module_dir and of the modules its go.mod replaces with folders of
    this tree."""
    text = _read(os.path.join(module_dir, "go.mod"))
    found = {re.search(r"^module\s+(\S+)", text, re.M).group(1): module_dir}
    found.update({m.group(1): os.path.normpath(os.path.join(module_dir, m.group(2)))
                  for m in re.finditer(r"^\s*(?:replace\s+)?(\S+)\s+=>\s+(\.\.?/\S*)\s*$", text, re.M)})
    return found


def _imports(go_file):
    """The import paths of a Go file."""
    text = _read(go_file)
    found = re.findall(r'^import\s+(?:[\w.]+\s+)?"([^"]+)"', text, re.M)
    for block in re.findall(r"^import\s*\((.*?)^\)", text, re.M | re.S):
        found += re.findall(r'^\s*(?:[\w.]+\s+)?"([^"]+)"', block, re.M)
    return found


def _module_files(folder):
    return [os.path.join(folder, n) for n in ("go.mod", "go.sum") if os.path.exists(os.path.join(folder, n))]


def inputs(peer):
    """The files a peer is built from, as the freshness rule counts them: its module's go.mod and go.sum; when the
    package is the module's own, the Go files of its folder and of every package of this tree that they import,
    and so on (with the go.mod and go.sum of each other module of this tree that this reaches)."""
    module_dir = os.path.join(PEERS_SRC, peer.module)
    local = _local_modules(module_dir)
    files = _module_files(module_dir)
    pending = [os.path.join(module_dir, peer.package)] if peer.package.startswith(".") else []
    seen = set()
    while pending:
        folder = os.path.normpath(pending.pop())
        if folder in seen:
            continue
        seen.add(folder)
        go_files = sorted(os.path.join(folder, n) for n in os.listdir(folder)
                          if n.endswith(".go") and not n.endswith("_test.go"))
        files += go_files
        for path in sorted({i for g in go_files for i in _imports(g)}):
            for mod, mod_dir in local.items():
                if path == mod or path.startswith(mod + "/"):
                    pending.append(os.path.join(mod_dir, path[len(mod) + 1:]))
                    files += [f for f in _module_files(mod_dir) if f not in files]
    return sorted(files)


def digest(peer, go_version):
    h = hashlib.sha256("\0".join((go_version, GO_FLAGS, *BUILD_FLAGS, *peer)).encode())
    for p in inputs(peer):
        with open(p, "rb") as f:
            data = f.read()
        h.update(b"%s\0%d\0" % (os.path.relpath(p, PEERS_SRC).encode(), len(data)) + data)
    return h.hexdigest()


def _write_atomically(target, data):
    tmp = target + ".tmp"
    with open(tmp, "w") as f:
        f.write(data)
    os.replace(tmp, target)


def build(names=None, log=sys.stderr):
    """Builds the peers named (default: every one) whose stamps are stale; gives {name: binary}. Fails loudly (no
    Go, a failed build). Test processes that ask at the same time wait for one another."""
    peers = [BY_NAME[n] for n in names] if names else PEERS
    if shutil.which("go") is None:
        raise RuntimeError("the Go toolchain (go) is needed to build the test peers")
    go_version = subprocess.run(["go", "version"], capture_output=True, text=True, check=True).stdout.strip()
    os.makedirs(PEERS_DIR, exist_ok=True)
    with open(os.path.join(PEERS_DIR, ".build.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        for peer in peers:
            binary = path(peer.name)
            stamp = binary + ".stamp"
            wanted = digest(peer, go_version)
            try:
                with open(stamp) as f:
                    if f.read() == wanted and os.access(binary, os.X_OK):
                        continue
            except FileNotFoundError:
                pass
            os.makedirs(os.path.dirname(binary), exist_ok=True)
            started = time.monotonic()
            # A new file replaces the old one, so a running peer keeps its binary and a linked copy is not changed.
            p = subprocess.run(["go", "build", *BUILD_FLAGS, "-o", binary + ".new", peer.package],
                               cwd=os.path.join(PEERS_SRC, peer.module), env=go_env(), capture_output=True, text=True)
            if p.returncode != 0:
                raise RuntimeError("building the test peer %s failed:\n%s" % (peer.name, p.stderr[-4000:]))
            os.replace(binary + ".new", binary)
            _write_atomically(stamp, wanted)
            log.write("built the test peer %s in %.0f s\n" % (peer.name, time.monotonic() - started))
            log.flush()
    return {peer.name: path(peer.name) for peer in peers}


if __name__ == "__main__":
    unknown = [n for n in sys.argv[1:] if n not in BY_NAME]
    if unknown:
        sys.exit("unknown peer %s; the peers: %s" % (", ".join(unknown), " ".join(BY_NAME)))
    t0 = time.monotonic()
    build(sys.argv[1:] or None)
    sys.stderr.write("test peers ready in %s (%.0f s)\n" % (PEERS_DIR, time.monotonic() - t0))
