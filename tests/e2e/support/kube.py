"""What the tests against the fake API server and against the real control plane share: kubeconfig files, the
tool's environment and runs with one, and the cluster's throw-away PKI."""
import json
import os

from . import core, gopeers
from .core import TestPki, openssl

# kubectl as the tests build it, from the control plane's pinned module (never one on the search path, so that
# every machine runs the same client); ensure_kubectl() builds it when it is missing or stale.
KUBECTL = gopeers.path("kubectl")


def ensure_kubectl():
    """Builds the pinned kubectl unless it is current (support.gopeers); gives its path. Fails loudly."""
    gopeers.build(["kubectl"])
    return KUBECTL


def kubeconfig(server, cluster=None, user=None, context_extra=None, current="test", **top):
    """A kubeconfig as JSON (a YAML subset) with one context "test" -> cluster "c", user "u" (user: that user's
    entry, default none; cluster, context_extra: more fields of the cluster and the context; top: more top-level
    fields)."""
    ctx = {"cluster": "c", "user": "u"}
    ctx.update(context_extra or {})
    cl = {"server": server}
    cl.update(cluster or {})
    doc = {"apiVersion": "v1", "kind": "Config", "current-context": current,
           "clusters": [{"name": "c", "cluster": cl}], "contexts": [{"name": "test", "context": ctx}],
           "users": [{"name": "u", "user": user or {}}]}
    doc.update(top)
    return json.dumps(doc, indent=1)


def tool_env(kubeconfig_path, home, extra=None):
    """The tool's environment with the kubeconfig kubeconfig_path, home as its home and home/config as its
    configuration folder, then extra."""
    e = {"KUBECONFIG": kubeconfig_path, "HOME": home, "ORVANE_CONFIG_DIR": os.path.join(home, "config")}
    e.update(extra or {})
    return core.tool_env(e)


def run_with_kubeconfig(args, kubeconfig_path, home, env=None, timeout=120):
    """A run of the tool in tool_env(kubeconfig_path, home, env); gives a ToolRun."""
    return core.run_orvane(args, env=tool_env(kubeconfig_path, home, env), timeout=timeout)


class ClusterPki(TestPki):
    """A cluster CA with a server certificate for 127.0.0.1 ("server"), one for the name kubernetes.test only
    ("named"), a client CA with a client certificate (CN alice-cert, "client"), and an unrelated CA ("other-ca").
    node: also what a control plane with that node needs: the node's serving certificate ("kubelet"), the API
    server's client certificate towards it, an admin client certificate ("admin") and the service account key pair
    ("sa")."""

    def __init__(self, folder, node=None):
        super().__init__(folder)
        for ca in ("ca", "client-ca", "other-ca"):
            self.ca(ca)
        self.server("server", names=("IP:127.0.0.1", "DNS:localhost"), cn="kube-apiserver")
        self.server("named", names=("DNS:kubernetes.test",), cn="kube-apiserver")
        self.client("client", "/CN=alice-cert", ca="client-ca")
        if node is not None:
            self.server("kubelet", names=("IP:127.0.0.1",), cn=node)
            self.client("apiserver-kubelet-client", "/O=system:masters/CN=kube-apiserver-kubelet-client")
            self.client("admin", "/O=system:masters/CN=admin")
            openssl("genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", "sa.key", cwd=folder)
            openssl("pkey", "-in", "sa.key", "-pubout", "-out", "sa.pub", cwd=folder)
