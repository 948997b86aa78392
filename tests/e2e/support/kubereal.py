"""A real Kubernetes control plane for the end-to-end tests: etcd, kube-apiserver and kubectl built from their Go modules
(tests/peers/kube, versions pinned in its go.mod), and the node agent of tests/peers/kube/nodeagent, which
registers a Node on loopback, binds and runs the copy pods and serves the kubelet's port-forward endpoint.

The node agent runs each copy pod as a container of the copy pod's built image (tests/peers/podsandbox, shared
with the fake API server through a replace in the module's go.mod).

The peers are built by the one builder of the Go test peers (support.gopeers). Every process is started here and
stopped by its process id; everything listens on 127.0.0.1 only."""
import ctypes
import json
import os
import shutil
import signal
import ssl
import subprocess
import tempfile
import time
import urllib.error
import urllib.request

from . import core, gopeers
from .core import ORVANE_BIN, free_port, write_file  # noqa: F401 (ORVANE_BIN)
from .kube import ClusterPki, kubeconfig, tool_env  # noqa: F401 (tool_env: the tests' name for it)

BIN = os.path.join(gopeers.PEERS_DIR, "kube")
KUBECTL = gopeers.path("kubectl")  # built with the server, from the same pinned module
KUBE_PEERS = ("etcd", "kube-apiserver", "kubectl", "nodeagent")
# The real node's side (support.kubenode): kubelet, scheduler and controller manager.
NODE_PEERS = ("kubelet", "kube-scheduler", "kube-controller-manager")

ADMIN_TOKEN = "admin-token-0c1d2e3f4a5b"
NODE = "node-a"


def build_peers():
    """Builds etcd, kube-apiserver, kubectl and the node agent unless they are current (support.gopeers); gives
    their folder. Fails loudly."""
    gopeers.build(KUBE_PEERS)
    return BIN


def Pki(folder):
    """The cluster's PKI (kube.ClusterPki) with what the control plane and its one node need."""
    return ClusterPki(folder, node=NODE)


def die_with_parent():
    """In a started peer: killed when the test process ends, however it ends (a time limit's kill included)."""
    ctypes.CDLL(None).prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def _wait_ready(url, ca, token, what, proc, log, timeout=120):
    ctx = ssl.create_default_context(cafile=ca) if ca else None
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            break
        try:
            req = urllib.request.Request(url, headers={"Authorization": "Bearer " + token} if token else {})
            with urllib.request.urlopen(req, context=ctx, timeout=5) as r:
                if r.status == 200:
                    return
        except (urllib.error.URLError, OSError) as e:
            last = e
        time.sleep(0.2)
    with open(log, errors="replace") as f:
        tail = f.read()[-3000:]
    raise RuntimeError("%s did not become ready (%s):\n%s" % (what, last, tail))


def _stop(proc, timeout=15):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def write(path, text, mode=0o600):
    """core.write_file, private to the user unless mode says otherwise."""
    return write_file(path, text, mode)


class ControlPlane:
    """etcd, kube-apiserver (RBAC, the default admission plugins) and one node agent, in a scratch folder.

    tokens: extra static tokens, {token: (user, [groups])}. agent_config: the node agent's JSON config.
    image: (OCI layout folder, unpacked root filesystem) of the copy pod's image (pvc.pod_image()), which
    the node agent runs copy pods from; without it copy pods fail to start. feature_gates: the API server's
    --feature-gates value. The API server writes an audit log of the port-forward requests (portforwards()).
    extra_args: more arguments for "etcd" and "kube-apiserver", {name: [argument, ...]} (the benchmarks raise
    limits with them). node_agent=False: etcd and the API server only, for the real node of kubenode.py."""

    def __init__(self, tokens=None, agent_config=None, image=None, feature_gates=None, extra_args=None,
                 node_agent=True):
        build_peers()
        self.node_agent = node_agent
        self.image = image
        self.feature_gates = feature_gates
        self.extra_args = extra_args or {}
        self.dir = tempfile.mkdtemp(prefix="orvane-kube-")
        self.pki = Pki(self.path("pki"))
        self.procs = []
        try:
            self._start(tokens or {}, agent_config or {})
        except BaseException:
            self.stop()
            raise

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def _spawn(self, name, argv, stdout=None):
        log = open(self.path(name + ".log"), "w")
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout or log, stderr=log,
                                preexec_fn=die_with_parent,
                                env={k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")})
        log.close()
        self.procs.append(proc)
        return proc

    def _start(self, tokens, agent_config):
        etcd_client, etcd_peer = free_port(), free_port()
        self.etcd = self._spawn("etcd", [
            os.path.join(BIN, "etcd"), "--name", "default", "--data-dir", self.path("etcd"),
            "--listen-client-urls", "http://127.0.0.1:%d" % etcd_client,
            "--advertise-client-urls", "http://127.0.0.1:%d" % etcd_client,
            "--listen-peer-urls", "http://127.0.0.1:%d" % etcd_peer,
            "--initial-advertise-peer-urls", "http://127.0.0.1:%d" % etcd_peer,
            "--initial-cluster", "default=http://127.0.0.1:%d" % etcd_peer,
            "--unsafe-no-fsync", "--log-level", "warn", *self.extra_args.get("etcd", [])])
        _wait_ready("http://127.0.0.1:%d/health" % etcd_client, None, None, "etcd", self.etcd, self.path("etcd.log"))

        rows = {ADMIN_TOKEN: ("admin", ["system:masters"])}
        rows.update(tokens)
        with open(self.path("tokens.csv"), "w") as f:
            for i, (token, (user, groups)) in enumerate(rows.items()):
                f.write('%s,%s,uid-%d,"%s"\n' % (token, user, i, ",".join(groups)))
        self.port = free_port()
        self.url = "https://127.0.0.1:%d" % self.port
        write(self.path("audit-policy.json"), json.dumps({
            "apiVersion": "audit.k8s.io/v1", "kind": "Policy", "omitStages": ["ResponseStarted", "ResponseComplete"],
            "rules": [{"level": "Metadata", "resources": [{"group": "", "resources": ["pods/portforward"]}]},
                      {"level": "None"}]}))
        pki = self.pki.path
        self.apiserver = self._spawn("kube-apiserver", [
            os.path.join(BIN, "kube-apiserver"),
            "--etcd-servers", "http://127.0.0.1:%d" % etcd_client,
            "--bind-address", "127.0.0.1", "--advertise-address", "127.0.0.1", "--secure-port", str(self.port),
            "--cert-dir", self.path("apiserver-certs"),
            "--tls-cert-file", pki("server.crt"), "--tls-private-key-file", pki("server.key"),
            "--tls-sni-cert-key", pki("named.crt") + "," + pki("named.key") + ":kubernetes.test",
            "--client-ca-file", pki("ca.crt"), "--token-auth-file", self.path("tokens.csv"),
            "--service-account-key-file", pki("sa.pub"), "--service-account-signing-key-file", pki("sa.key"),
            "--service-account-issuer", "https://kubernetes.default.svc.cluster.local",
            "--service-cluster-ip-range", "10.96.0.0/16",
            "--authorization-mode", "Node,RBAC", "--enable-admission-plugins", "NodeRestriction",
            "--kubelet-certificate-authority", pki("ca.crt"),
            "--kubelet-client-certificate", pki("apiserver-kubelet-client.crt"),
            "--kubelet-client-key", pki("apiserver-kubelet-client.key"),
            "--kubelet-preferred-address-types", "InternalIP",
            "--audit-policy-file", self.path("audit-policy.json"), "--audit-log-path", self.path("audit.log"),
            "--audit-log-mode", "blocking",
            *(["--feature-gates", self.feature_gates] if self.feature_gates else []),
            "--profiling=false", "--v=0", *self.extra_args.get("kube-apiserver", [])])
        _wait_ready(self.url + "/readyz", pki("ca.crt"), ADMIN_TOKEN, "kube-apiserver", self.apiserver,
                    self.path("kube-apiserver.log"), timeout=180)
        self.admin_kubeconfig = write(self.path("admin.kubeconfig"), kubeconfig(
            self.url, {"certificate-authority": pki("ca.crt")},
            {"client-certificate": pki("admin.crt"), "client-key": pki("admin.key")}))
        if not self.node_agent:  # a real node (kubenode.py) brings the controllers and the kubelet
            return
        # A default cluster's controllers give every namespace its "default" service account; pods need it.
        self.create_namespace("default")

        self.scratch = self.path("node")
        os.makedirs(self.scratch)
        write(self.path("agent.json"), json.dumps(agent_config))
        self.agent = self._spawn("nodeagent", [
            os.path.join(BIN, "nodeagent"), "-kubeconfig", self.admin_kubeconfig, "-node-name", NODE,
            "-tls-cert", pki("kubelet.crt"), "-tls-key", pki("kubelet.key"), "-client-ca", pki("ca.crt"),
            "-scratch", self.scratch, "-config", self.path("agent.json"),
            *(["-image-layout", self.image[0], "-image-tag", "latest", "-image-rootfs", self.image[1]]
              if self.image else [])],
            stdout=subprocess.PIPE)
        line = core.read_line(self.agent).decode().strip()
        if not line.startswith("READY "):
            with open(self.path("nodeagent.log"), errors="replace") as f:
                raise RuntimeError("node agent did not start: %r\n%s" % (line, f.read()[-3000:]))

    def portforwards(self, user_agent_prefix):
        """The port-forward requests that reached the API server from clients whose User-Agent begins with the
        prefix, as (verb, namespace, pod) in order: "get" for the WebSocket tunnel, "create" for the SPDY
        upgrade."""
        if not os.path.exists(self.path("audit.log")):
            return []
        with open(self.path("audit.log")) as f:
            events = [json.loads(line) for line in f if line.strip()]
        return [(e["verb"], e["objectRef"].get("namespace"), e["objectRef"].get("name")) for e in events
                if e.get("objectRef", {}).get("subresource") == "portforward"
                and e.get("userAgent", "").startswith(user_agent_prefix)]

    def kubectl(self, *args, input=None, kubeconfig=None, check=True, env=None):
        e = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        e.update(env or {})
        p = subprocess.run([KUBECTL, "--kubeconfig", kubeconfig or self.admin_kubeconfig, *args],
                           input=input, capture_output=True, text=True, env=e, timeout=120)
        if check and p.returncode != 0:
            raise RuntimeError("kubectl %s failed: %s" % (" ".join(args), p.stderr))
        return p

    def apply(self, *objects, force=False):
        """kubectl apply of the objects (dicts); fails on a warning from the server. force: take over fields
        that another manager (the tool) set."""
        doc = json.dumps({"apiVersion": "v1", "kind": "List", "items": list(objects)})
        p = self.kubectl("apply", "--server-side", "--field-manager=orvane-tests", "-f", "-",
                         *(["--force-conflicts"] if force else []), input=doc)
        if "Warning:" in p.stderr:
            raise RuntimeError("the server warned: " + p.stderr)
        return p

    def grant_ingress_list(self, groups=(), users=()):
        """A ClusterRole "ingress-reader" that may list Ingresses in every namespace, bound to the groups and users."""
        rbac = "rbac.authorization.k8s.io"
        subjects = [{"apiGroup": rbac, "kind": "Group", "name": g} for g in groups]
        subjects += [{"apiGroup": rbac, "kind": "User", "name": u} for u in users]
        self.apply(
            {"apiVersion": rbac + "/v1", "kind": "ClusterRole", "metadata": {"name": "ingress-reader"},
             "rules": [{"apiGroups": ["networking.k8s.io"], "resources": ["ingresses"], "verbs": ["list"]}]},
            {"apiVersion": rbac + "/v1", "kind": "ClusterRoleBinding", "metadata": {"name": "ingress-readers"},
             "roleRef": {"apiGroup": rbac, "kind": "ClusterRole", "name": "ingress-reader"}, "subjects": subjects})

    def create_namespace(self, name):
        if name != "default":
            self.apply({"apiVersion": "v1", "kind": "Namespace", "metadata": {"name": name}})
        self.apply({"apiVersion": "v1", "kind": "ServiceAccount", "metadata": {"namespace": name, "name": "default"}})

    def get(self, resource, name, ns="default"):
        """The object as JSON, or None when it does not exist."""
        p = self.kubectl("get", resource, name, "-n", ns, "-o", "json", "--ignore-not-found", check=True)
        return json.loads(p.stdout) if p.stdout.strip() else None

    def exists(self, resource, name, ns="default"):
        return self.get(resource, name, ns) is not None

    def claim(self, name, ns="default"):
        """The folder of a claim as the node agent mounts it at /data."""
        d = os.path.join(self.scratch, "claims", ns, name)
        os.makedirs(d, exist_ok=True)
        return d

    def user_kubeconfig(self, name, user, ca="ca.crt", cluster_extra=None, server=None):
        cluster = {"certificate-authority-data": self.pki.b64(ca)} if ca else {}
        cluster.update(cluster_extra or {})
        return write(self.path(name + ".kubeconfig"), kubeconfig(server or self.url, cluster, user))

    def cert_user(self, name, groups=()):
        """A client certificate for a user: (cert path, key path)."""
        subject = "".join("/O=" + g for g in groups) + "/CN=" + name
        return self.pki.leaf("user-" + name, subject)

    def stop(self):
        for proc in reversed(self.procs):
            _stop(proc)
        for proc in self.procs:
            if proc.stdout:
                proc.stdout.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def api_warnings(lines):
    """The API server's warnings that the tool showed among its standard error lines (ssh's note about known
    hosts, which also begins with "Warning:", left out)."""
    return [l for l in lines if l.startswith("Warning: ") and not l.startswith("Warning: Permanently added")]


