"""A real single-node Kubernetes cluster for the end-to-end tests: etcd and kube-apiserver (kubereal.py), with
kube-scheduler, kube-controller-manager and the kubelet from the same pinned module (tests/peers/kube), Debian's
containerd, runc and CNI plugins, and a local TLS registry (Debian's docker-registry) that the copy pod's image
is pushed to with scripts/push-pod-image.sh and really pulled from.

The whole cluster lives in a network and a mount namespace that the test process makes for itself (enter()):
the bridge, the pods' addresses, the guard rules and every mount go with the process. Outside it the node
leaves only what the harness removes at the end: its cgroup tree, a few folders the kubelet and containerd
create at fixed places when they were not there before, and the kernel settings the kubelet changes. One
cluster runs on the machine at a time (a lock in the peers folder). Every process is started here and stopped
by its process id."""
import ctypes
import fcntl
import glob
import hashlib
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

from . import gopeers, pvc
from . import kubereal as kr
from .core import SOURCE_DIR, free_port

BRIDGE = "orvbr0"
SUBNET = "10.87.42"  # a private /24 that exists only inside the test's own network namespace
NODE_IP = SUBNET + ".1"
NODE = kr.NODE
IMAGE_NAME = "orvane/pvc-rsync:latest"
PAUSE_NAME = "pause:3.10.1"
EXITING_NAME = "orvane/exits-at-once:latest"  # the pause program with "-v": prints its version and exits
KUBELET_FLAGS_FILE = "kubelet.json"
# The kernel settings the kubelet sets when it starts (they are not per namespace): put back at the end.
KERNEL_SETTINGS = ["vm/overcommit_memory", "vm/panic_on_oom", "kernel/panic", "kernel/panic_on_oops",
                   "kernel/keys/root_maxkeys", "kernel/keys/root_maxbytes"]
# Places outside the scratch folder that containerd, the kubelet and the CNI plugins use whatever they are told;
# each is removed at the end when it was not there at the start.
FIXED_PLACES = ["/run/containerd", "/var/lib/kubelet", "/var/lib/cni", "/run/netns", "/var/run/netns",
                "/var/log/pods", "/var/log/containers", "/etc/cni", "/opt/cni", "/opt/containerd",
                "/usr/libexec/kubernetes"]
CGROUP_ROOT = "orvane-node"
NODE_LOCK = os.path.join(kr.BIN, "node.lock")

_libc = ctypes.CDLL(None, use_errno=True)
CLONE_NEWNS, CLONE_NEWNET = 0x00020000, 0x40000000
# What the machine looked like before the node started, kept while it runs: a run that was killed before its
# end is tidied up by the next one (or by
# "python3 -m support.kubenode --sweep", which scripts/test.sh runs at its end).
MACHINE_STATE = os.path.join(kr.BIN, "node-machine.json")


def missing_requirements():
    """Why the real node cannot run here, or None."""
    if os.geteuid() != 0:
        return "needs root"
    for tool in ("containerd", "containerd-shim-runc-v2", "runc", "ctr", "iptables", "ip", "docker-registry",
                 "skopeo", "umoci", "gcc", "go"):
        if shutil.which(tool) is None:
            return tool + " is not installed"
    for plugin in ("bridge", "host-local", "portmap", "loopback"):
        if not os.path.exists(os.path.join("/usr/lib/cni", plugin)):
            return "the CNI plugin %s is missing (containernetworking-plugins)" % plugin
    return None


def _run(*argv, **kw):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kw)


def pause_image():
    """The pause image built from the pinned module's pause.c (a static program), as an OCI layout in the peers
    folder with two tags: the pause image, and one whose entrypoint exits at once. Built once per source."""
    env = gopeers.go_env()
    moddir = _run("go", "list", "-m", "-f", "{{.Dir}}", "k8s.io/kubernetes", cwd=os.path.join(gopeers.PEERS_SRC, "kube"), env=env).stdout.strip()
    source = os.path.join(moddir, "build", "pause", "linux", "pause.c")
    with open(source, "rb") as f:
        digest = hashlib.sha256(f.read() + _run("gcc", "--version").stdout.encode()).hexdigest()
    out = os.path.join(kr.BIN, "pause")
    layout = os.path.join(out, "layout")
    stamp = os.path.join(out, "stamp")
    with open(os.path.join(kr.BIN, ".lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(stamp) and open(stamp).read() == digest:
            return layout
        shutil.rmtree(out, ignore_errors=True)
        rootfs = os.path.join(out, "rootfs")
        os.makedirs(rootfs)
        _run("gcc", "-Os", "-Wall", "-Werror", "-static", "-DVERSION=v3.10.1-orvane", "-o",
             os.path.join(rootfs, "pause"), source)
        _run("umoci", "init", "--layout", layout)
        _run("umoci", "new", "--image", layout + ":pause")
        _run("umoci", "insert", "--image", layout + ":pause", rootfs, "/")
        _run("umoci", "config", "--image", layout + ":pause", "--os", "linux", "--architecture",
             _run("dpkg", "--print-architecture").stdout.strip(), "--config.entrypoint", "/pause")
        _run("umoci", "config", "--image", layout + ":pause", "--tag", "exits", "--config.entrypoint", "/pause",
             "--config.cmd", "-v")
        with open(stamp, "w") as f:
            f.write(digest)
        return layout


_entered = False


def enter():
    """Moves this process (and so everything it starts from now on) into a network and a mount namespace of
    its own: only its loopback, mounts private. Call while the process has one thread."""
    global _entered
    if _entered:
        return
    if _libc.unshare(CLONE_NEWNS | CLONE_NEWNET) != 0:
        raise OSError(ctypes.get_errno(), "unshare: " + os.strerror(ctypes.get_errno()))
    _run("mount", "--make-rprivate", "/")
    _run("ip", "link", "set", "lo", "up")
    _entered = True


def _read(path):
    try:
        with open(path) as f:
            return f.read().strip()
    except OSError:
        return None


class Node:
    """The cluster. .cp is the control plane (kubereal.ControlPlane: kubectl, apply, get, kubeconfigs),
    .registry the registry's host:port, .image the copy pod's image in it, .exiting an image whose entrypoint
    exits at once, .missing_image one the registry does not have."""

    def __init__(self, tokens=None):
        gopeers.build(kr.KUBE_PEERS + kr.NODE_PEERS)
        pause_layout = pause_image()
        archive = pvc.pod_image_archive()
        self._lock = open(NODE_LOCK, "w")
        fcntl.flock(self._lock, fcntl.LOCK_EX)
        sweep(locked=True)
        self.procs = []
        self.cp = None
        self.node = NODE
        self.dir = tempfile.mkdtemp(prefix="orvane-node-")
        self.cgroup = "/%s-%d" % (CGROUP_ROOT, os.getpid())
        self.found = {p: os.path.lexists(p) for p in FIXED_PLACES}
        self.kernel = {k: _read("/proc/sys/" + k) for k in KERNEL_SETTINGS}
        kr.write(MACHINE_STATE, json.dumps({"dir": self.dir, "cgroup": self.cgroup, "found": self.found,
                                            "kernel": self.kernel}))
        try:
            started = time.monotonic()
            enter()
            self._network()
            self.cp = kr.ControlPlane(tokens=tokens, node_agent=False)
            self._pki()
            self._registry(pause_layout, archive)
            self._containerd()
            self._controllers()
            self._kubelet()
            self.wait_ready()
            self.startup_seconds = time.monotonic() - started
            sys.stderr.write("real node ready in %.1f s\n" % self.startup_seconds)
        except BaseException:
            self.stop()
            raise

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _spawn(self, name, argv):
        log = open(self.path(name + ".log"), "w")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log, stderr=log, preexec_fn=kr.die_with_parent,
                                env={k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")})
        log.close()
        self.procs.append((name, proc))
        return proc

    def log(self, name, size=3000):
        with open(self.path(name + ".log"), errors="replace") as f:
            return f.read()[-size:]

    def _network(self):
        """The bridge the pods hang on, with the node's address; nothing is forwarded on or off it."""
        _run("ip", "link", "add", BRIDGE, "type", "bridge")
        _run("ip", "addr", "add", NODE_IP + "/24", "dev", BRIDGE)
        _run("ip", "link", "set", BRIDGE, "up")
        for rule in (["-i", BRIDGE, "!", "-o", BRIDGE], ["!", "-i", BRIDGE, "-o", BRIDGE]):
            _run("iptables", "-w", "-I", "FORWARD", *rule, "-j", "DROP")

    def _pki(self):
        pki = self.cp.pki
        pki.server("node-serving", names=("IP:" + NODE_IP, "IP:127.0.0.1"), cn=NODE)
        pki.server("registry", names=("IP:127.0.0.1",), cn="registry")
        pki.client("node-client", "/O=system:nodes/CN=system:node:" + NODE)

    def _wait(self, what, check, proc, log, timeout=120):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if proc is not None and proc.poll() is not None:
                break
            try:
                if check():
                    return
            except (OSError, subprocess.SubprocessError, ValueError, KeyError):
                pass
            time.sleep(0.1)
        raise RuntimeError("%s did not become ready:\n%s" % (what, self.log(log)))

    def _registry(self, pause_layout, archive):
        port = free_port()
        self.registry = "127.0.0.1:%d" % port
        pki = self.cp.pki.path
        kr.write(self.path("registry.json"), json.dumps({
            "version": 0.1, "log": {"level": "warn", "accesslog": {"disabled": True}},
            "storage": {"filesystem": {"rootdirectory": self.path("registry")}, "delete": {"enabled": True}},
            "http": {"addr": self.registry, "tls": {"certificate": pki("registry.crt"), "key": pki("registry.key")}}}))
        proc = self._spawn("registry", ["docker-registry", "serve", self.path("registry.json")])
        ctx = ssl.create_default_context(cafile=pki("ca.crt"))
        self._wait("the registry", lambda: urllib.request.urlopen("https://%s/v2/" % self.registry, context=ctx,
                                                                  timeout=5).status == 200, proc, "registry")
        env = dict(os.environ, SSL_CERT_FILE=pki("ca.crt"))  # the registry's certificate is the test CA's
        for tag, name in (("pause", PAUSE_NAME), ("exits", EXITING_NAME)):
            _run("skopeo", "copy", "--quiet", "oci:%s:%s" % (pause_layout, tag),
                 "docker://%s/%s" % (self.registry, name), env=env)
        self.image = "%s/%s" % (self.registry, IMAGE_NAME)
        self.exiting = "%s/%s" % (self.registry, EXITING_NAME)
        self.missing_image = "%s/orvane/never-pushed:latest" % self.registry
        # the project's own push script, as a user runs it against their registry
        subprocess.run(["bash", os.path.join(SOURCE_DIR, "scripts", "push-pod-image.sh"), self.image, archive],
                       env=env, check=True, capture_output=True, text=True)

    def _containerd(self):
        d = self.path("containerd")
        self.containerd_socket = os.path.join(d, "containerd.sock")
        hosts = os.path.join(d, "certs.d", self.registry)
        os.makedirs(hosts)
        # the registry, trusted through the test CA; the server line (tried after the host when an image is
        # missing) trusts it too, so that the kubelet reports the registry's "not found"
        kr.write(os.path.join(hosts, "hosts.toml"), (
            'server = "https://{r}"\nca = "{ca}"\n\n[host."https://{r}"]\n  capabilities = ["pull", "resolve"]\n'
            '  ca = "{ca}"\n').format(r=self.registry, ca=self.cp.pki.path("ca.crt")))
        os.makedirs(self.path("cni", "net.d"))
        kr.write(self.path("cni", "net.d", "10-orvane.conflist"), json.dumps({
            "cniVersion": "1.0.0", "name": "orvane-node", "plugins": [
                {"type": "bridge", "bridge": BRIDGE, "isGateway": True, "ipMasq": False, "hairpinMode": True,
                 "ipam": {"type": "host-local", "dataDir": self.path("cni", "ipam"),
                          "ranges": [[{"subnet": SUBNET + ".0/24", "gateway": NODE_IP}]]}},
                {"type": "portmap", "capabilities": {"portMappings": True}}]}))
        cri = 'plugins."io.containerd.grpc.v1.cri"'
        kr.write(self.path("containerd.toml"), "\n".join([
            "version = 2",
            'root = "%s"' % os.path.join(d, "root"), 'state = "%s"' % os.path.join(d, "state"),
            # plugins that would keep state at fixed places, or need what this machine lacks
            'disabled_plugins = ["io.containerd.internal.v1.opt", "io.containerd.snapshotter.v1.btrfs", '
            '"io.containerd.snapshotter.v1.zfs", "io.containerd.snapshotter.v1.devmapper", '
            '"io.containerd.snapshotter.v1.aufs", "io.containerd.tracing.processor.v1.otlp", '
            '"io.containerd.internal.v1.tracing"]',
            "[grpc]", '  address = "%s"' % self.containerd_socket,
            "[ttrpc]", '  address = "%s"' % os.path.join(d, "containerd.sock.ttrpc"),
            "[debug]", '  level = "warn"',
            '[plugins."io.containerd.runtime.v1.linux"]', '  runtime_root = "%s"' % os.path.join(d, "runc-v1"),
            "[%s]" % cri,
            '  sandbox_image = "%s/%s"' % (self.registry, PAUSE_NAME),
            # root here may not lower its own OOM score adjustment (no CAP_SYS_RESOURCE)
            "  restrict_oom_score_adj = true",
            '  stream_server_address = "127.0.0.1"', '  stream_server_port = "0"',
            "[%s.containerd]" % cri, '  snapshotter = "overlayfs"', '  default_runtime_name = "runc"',
            "[%s.containerd.runtimes.runc]" % cri, '  runtime_type = "io.containerd.runc.v2"',
            "[%s.containerd.runtimes.runc.options]" % cri, "  SystemdCgroup = false",
            '  Root = "%s"' % os.path.join(d, "runc"),
            "[%s.cni]" % cri, '  bin_dir = "/usr/lib/cni"', '  conf_dir = "%s"' % self.path("cni", "net.d"),
            "  max_conf_num = 1",
            "[%s.registry]" % cri, '  config_path = "%s"' % os.path.join(d, "certs.d"), ""]))
        proc = self._spawn("containerd", ["containerd", "--config", self.path("containerd.toml")])
        self._wait("containerd", lambda: self.ctr("version").returncode == 0, proc, "containerd")

    def ctr(self, *args):
        return subprocess.run(["ctr", "--address", self.containerd_socket, "--namespace", "k8s.io", *args],
                              capture_output=True, text=True, timeout=60)

    def _kubeconfig(self, name, cert):
        pki = self.cp.pki.path
        return kr.write(self.path(name + ".kubeconfig"), kr.kubeconfig(
            self.cp.url, {"certificate-authority": pki("ca.crt")},
            {"client-certificate": pki(cert + ".crt"), "client-key": pki(cert + ".key")}))

    def _controllers(self):
        pki = self.cp.pki.path
        admin = self.cp.admin_kubeconfig
        self._spawn("kube-controller-manager", [
            os.path.join(kr.BIN, "kube-controller-manager"), "--kubeconfig", admin, "--leader-elect=false",
            "--bind-address", "127.0.0.1", "--secure-port", str(free_port()),
            "--service-account-private-key-file", pki("sa.key"), "--root-ca-file", pki("ca.crt"),
            "--use-service-account-credentials=false", "--cluster-name", "orvane-test", "--v=0"])
        self._spawn("kube-scheduler", [
            os.path.join(kr.BIN, "kube-scheduler"), "--kubeconfig", admin, "--leader-elect=false",
            "--bind-address", "127.0.0.1", "--secure-port", str(free_port()), "--v=0"])

    def _cgroups(self, unified=False):
        """The node's cgroup in each hierarchy (the kubelet makes it in the cgroup v2 one itself)."""
        return [os.path.join(m, self.cgroup.lstrip("/")) for m in glob.glob("/sys/fs/cgroup/*")
                if os.path.ismount(m) and (unified or m != "/sys/fs/cgroup/unified")]

    def _kubelet(self):
        for c in self._cgroups():
            os.makedirs(c, exist_ok=True)
        pki = self.cp.pki.path
        self.kubelet_port = free_port()
        kr.write(self.path(KUBELET_FLAGS_FILE), json.dumps({
            "apiVersion": "kubelet.config.k8s.io/v1beta1", "kind": "KubeletConfiguration",
            "address": NODE_IP, "port": self.kubelet_port, "readOnlyPort": 0, "healthzPort": 0,
            "authentication": {"anonymous": {"enabled": False}, "webhook": {"enabled": False},
                               "x509": {"clientCAFile": pki("ca.crt")}},
            "authorization": {"mode": "AlwaysAllow"},
            "tlsCertFile": pki("node-serving.crt"), "tlsPrivateKeyFile": pki("node-serving.key"),
            "containerRuntimeEndpoint": "unix://" + self.containerd_socket,
            # cgroup v1 hierarchies, no systemd as PID 1, no CAP_SYS_RESOURCE, swap may be on
            "cgroupDriver": "cgroupfs", "cgroupRoot": self.cgroup, "failCgroupV1": False, "failSwapOn": False,
            "oomScoreAdj": 0,
            # no evictions on a shared test machine
            "evictionHard": {},
            "imageGCHighThresholdPercent": 100, "imageGCLowThresholdPercent": 99,
            "podLogsDir": self.path("pod-logs"),
            "resolvConf": "", "registerNode": True, "serializeImagePulls": False,
            # how soon a changed ConfigMap reaches a running pod's files (the kubelet's resync of each pod)
            "syncFrequency": "1s",
            "fileCheckFrequency": "1h", "nodeStatusUpdateFrequency": "2s", "shutdownGracePeriod": "0s"}))
        self._spawn("kubelet", [
            os.path.join(kr.BIN, "kubelet"), "--config", self.path(KUBELET_FLAGS_FILE),
            "--kubeconfig", self._kubeconfig("kubelet", "node-client"), "--hostname-override", NODE,
            "--node-ip", NODE_IP, "--root-dir", self.path("kubelet"),
            "--volume-plugin-dir", self.path("volume-plugins"), "--v=1"])

    def procs_alive(self):
        return [name for name, p in self.procs if p.poll() is None]

    def wait_ready(self, timeout=120):
        kubelet = dict(self.procs)["kubelet"]

        def ready():
            node = self.cp.get("node", NODE, ns="")
            return node and any(c["type"] == "Ready" and c["status"] == "True" for c in node["status"]["conditions"])
        self._wait("the node", ready, kubelet, "kubelet", timeout)
        self._wait("the default service account", lambda: self.cp.exists("serviceaccount", "default"),
                   dict(self.procs)["kube-controller-manager"], "kube-controller-manager", timeout)

    def namespace(self, name):
        """A namespace, once the controller manager has given it its service account and root CA ConfigMap."""
        self.cp.apply({"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": name}})
        self._wait("namespace " + name, lambda: self.cp.exists("serviceaccount", "default", name)
                   and self.cp.exists("configmap", "kube-root-ca.crt", name), None, "kube-controller-manager", 60)
        return name

    def claim(self, ns, name, volume=None):
        """A claim bound to a hostPath volume on a folder of the scratch tree; gives the folder."""
        volume = volume or "pv-%s-%s" % (ns, name)
        folder = self.path("volumes", volume)
        os.makedirs(folder)
        self.cp.apply(
            {"apiVersion": "v1", "kind": "PersistentVolume", "metadata": {"name": volume},
             "spec": {"capacity": {"storage": "1Gi"}, "accessModes": ["ReadWriteOnce"], "storageClassName": "",
                      "persistentVolumeReclaimPolicy": "Retain", "hostPath": {"path": folder, "type": "Directory"},
                      "claimRef": {"namespace": ns, "name": name}}},
            {"apiVersion": "v1", "kind": "PersistentVolumeClaim", "metadata": {"namespace": ns, "name": name},
             "spec": {"accessModes": ["ReadWriteOnce"], "storageClassName": "", "volumeName": volume,
                      "resources": {"requests": {"storage": "1Gi"}}}})
        self._wait("claim %s/%s bound" % (ns, name),
                   lambda: self.cp.get("pvc", name, ns)["status"].get("phase") == "Bound", None,
                   "kube-controller-manager", 60)
        return folder

    def pod_ip(self, ns, name):
        return self.cp.get("pod", name, ns)["status"]["podIP"]

    # -- the end ------------------------------------------------------------------------------------------------

    def _tasks(self):
        p = self.ctr("tasks", "ls", "-q")
        return p.stdout.split() if p.returncode == 0 else []

    def stop(self):
        """Stops the pods and every process by its id, and puts back what the node changed outside the scratch
        folder and the namespaces."""
        procs = dict(self.procs)
        if self.cp is not None and "kubelet" in procs and procs["kubelet"].poll() is None:
            # the kubelet takes the pods down (their networks torn down by the CNI plugins)
            self.cp.kubectl("delete", "pods", "--all", "--all-namespaces", "--grace-period=0", "--force",
                            "--wait=false", check=False)
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self._tasks():
                time.sleep(0.2)
        for name in ("kubelet", "kube-scheduler", "kube-controller-manager"):
            if name in procs:
                kr._stop(procs[name])
        if "containerd" in procs and procs["containerd"].poll() is None:
            for task in self._tasks():
                self.ctr("tasks", "kill", "--signal", "SIGKILL", task)
            for task in self._tasks():
                self.ctr("tasks", "delete", "--force", task)
            for container in self.ctr("containers", "ls", "-q").stdout.split():
                self.ctr("containers", "delete", container)
        for name, proc in reversed(self.procs):
            kr._stop(proc)
        if self.cp is not None:
            self.cp.stop()
        # the bridge and its rules live in this process's own network namespace: gone with it, or here
        for rule in (["-i", BRIDGE, "!", "-o", BRIDGE], ["!", "-i", BRIDGE, "-o", BRIDGE]):
            subprocess.run(["iptables", "-w", "-D", "FORWARD", *rule, "-j", "DROP"], capture_output=True)
        subprocess.run(["ip", "link", "del", BRIDGE], capture_output=True)
        _unmount(self.dir)
        _restore(self.dir, self.cgroup, self.found, self.kernel)
        os.remove(MACHINE_STATE)
        self._lock.close()


def _processes_naming(text):
    """The processes whose command line holds text (the shims name the node's scratch folder)."""
    found = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == os.getpid():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            continue
    return found


def _cgroup_dirs(cgroup):
    """The folders of the node's cgroup tree in every hierarchy, the deepest first."""
    dirs = []
    for top in glob.glob("/sys/fs/cgroup/*/" + cgroup.lstrip("/")):
        dirs += [d for d, _, _ in os.walk(top)]
    return sorted(dirs, key=len, reverse=True)


def _kill(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _unmount(folder):
    with open("/proc/self/mountinfo") as f:
        points = [line.split()[4] for line in f]
    for point in sorted((p for p in points if p.startswith(folder) or p.startswith(("/run/netns/", "/var/run/netns/"))),
                        key=len, reverse=True):
        subprocess.run(["umount", "-l", point], capture_output=True)


def _restore(folder, cgroup, found, kernel):
    """Ends what still runs of a node (the shims, which outlive containerd, and the containers in the node's
    cgroups), and puts back what it changed outside its namespaces."""
    for _ in range(50):
        pids = _processes_naming(folder)
        for d in _cgroup_dirs(cgroup):
            try:
                with open(os.path.join(d, "cgroup.procs")) as f:
                    pids += [int(p) for p in f.read().split()]
            except OSError:
                pass
        if not pids:
            break
        _kill(pids)
        time.sleep(0.1)
    shutil.rmtree(folder, ignore_errors=True)
    for d in _cgroup_dirs(cgroup):
        for _ in range(50):
            try:
                os.rmdir(d)
                break
            except FileNotFoundError:
                break
            except OSError:
                time.sleep(0.1)
    # the kubelet's links to the containers' logs, which point into the scratch folder
    for link in glob.glob("/var/log/containers/*"):
        if os.path.islink(link) and os.readlink(link).startswith(folder + "/"):
            os.remove(link)
    for place, was_there in found.items():
        if not was_there and os.path.lexists(place):
            subprocess.run(["umount", "-R", "-l", place], capture_output=True)
            shutil.rmtree(place, ignore_errors=True)
    for key, value in kernel.items():
        if value is not None and _read("/proc/sys/" + key) != value:
            with open("/proc/sys/" + key, "w") as f:
                f.write(value)


def sweep(locked=False):
    """Tidies up after a node whose test process was killed before its end (nothing to do after a clean end).
    Gives whether there was anything."""
    lock = None
    if not locked:
        if not os.path.isdir(kr.BIN):
            return False
        lock = open(NODE_LOCK, "w")
        fcntl.flock(lock, fcntl.LOCK_EX)
    try:
        if not os.path.exists(MACHINE_STATE):
            return False
        with open(MACHINE_STATE) as f:
            state = json.load(f)
        _restore(state["dir"], state["cgroup"], state["found"], state["kernel"])
        os.remove(MACHINE_STATE)
        sys.stderr.write("tidied up after a node that was stopped before its end (%s)\n" % state["dir"])
        return True
    finally:
        if lock is not None:
            lock.close()


if __name__ == "__main__":
    if sys.argv[1:] == ["--sweep"]:
        sweep()
        sys.exit(0)
    # A look at the cluster by hand: starts it, prints how to reach it, stops on Enter.
    node = Node()
    print("kubeconfig (inside this process's namespaces):", node.cp.admin_kubeconfig, "registry:", node.registry)
    try:
        input()
    finally:
        node.stop()
