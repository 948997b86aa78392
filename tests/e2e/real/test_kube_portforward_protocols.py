"""The port forward through a real API server, whose audit log tells the two protocols apart (the WebSocket tunnel
is a "get" of pods/portforward, the SPDY upgrade a "create"): k8s pvc rsync copies over the WebSocket tunnel, falls
back to the SPDY upgrade on a second control plane whose API server has the tunnel switched off, and uses SPDY
alone when the setting says so, with the same bytes copied each way; kubectl's port-forward in both of its modes
and the tool's forward in both of its protocols reach the same pod; the server's warnings are shown once each."""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kubereal as kr  # noqa: E402
from support import portforward as pf  # noqa: E402
from support import pvc  # noqa: E402
from support.pvc import CLAIM, POD  # noqa: E402
from support.core import free_port, run_orvane  # noqa: E402

SPDY_ONLY = {"ORVANE_PORT_FORWARD_WEBSOCKETS": "false"}

ON = OFF = None  # the control planes with the WebSocket tunnel on (the default) and off


def setUpModule():
    global ON, OFF
    if pvc.missing_requirements():  # loudly: the suite must not pass without these tests
        raise RuntimeError(pvc.missing_requirements())
    image = pvc.pod_image()
    ON = kr.ControlPlane(image=image)
    OFF = kr.ControlPlane(image=image, feature_gates="PortForwardWebsockets=false")


def tearDownModule():
    for cp in (ON, OFF):
        if cp is not None:
            cp.stop()


class PortForwardProtocols(pvc.WorkspaceTestCase):
    maxDiff = None

    def run_tool(self, cp, args, env=None):
        run = run_orvane(args, env=kr.tool_env(cp.admin_kubeconfig, self.ws.home, env), timeout=240,
                         wrapper=self.ws.as_root())
        return run.rc, pvc.tool_lines(run.lines)

    def wait_gone(self, cp, ns):
        deadline = time.monotonic() + 30
        while cp.exists("pods", POD, ns):
            self.assertLess(time.monotonic(), deadline, "the copy pod stays")
            time.sleep(0.2)

    def copy_both_ways(self, cp, ns, env=None):
        """Copies a tree into the claim and back out; gives the port-forward requests of the two runs."""
        cp.create_namespace(ns)
        claim = cp.claim(CLAIM, ns)
        tree = {"a.txt": b"alpha\n", "big.bin": os.urandom(3 << 20), "sub/c.bin": os.urandom(70000)}
        local = self.ws.path(ns + "-src")
        pvc.write_tree(local, tree)
        before = len(cp.portforwards("orvane"))
        rc, lines = self.run_tool(cp, ["k8s", "pvc", "rsync", ns, CLAIM, local + "/", ":/"], env)
        self.assertEqual((rc, lines), (0, pvc.success_lines(ns, pvc.started_port(lines))))
        self.assertEqual(pvc.read_tree(claim), tree)
        self.wait_gone(cp, ns)  # a pod still on its way out would be taken over
        back = self.ws.path(ns + "-back")
        rc, lines = self.run_tool(cp, ["k8s", "pvc", "rsync", ns, CLAIM, ":/", back + "/"], env)
        self.assertEqual((rc, lines), (0, pvc.success_lines(ns, pvc.started_port(lines))))
        self.assertEqual(pvc.read_tree(back), tree)
        return [verb for verb, _, name in cp.portforwards("orvane")[before:] if name == POD]

    def test_copies_over_the_websocket_tunnel(self):
        self.assertEqual(self.copy_both_ways(ON, "tunnel"), ["get", "get"])

    def test_falls_back_to_spdy_where_the_server_has_no_tunnel(self):
        # one refused WebSocket request, then the SPDY upgrade on a new connection, for each run; no line says so
        self.assertEqual(self.copy_both_ways(OFF, "fallback"), ["get", "create", "get", "create"])

    def test_the_setting_asks_for_spdy_alone(self):
        self.assertEqual(self.copy_both_ways(ON, "spdy", SPDY_ONLY), ["create", "create"])

    def test_warnings_of_the_server_are_shown_once_each(self):
        ns = "warned"
        ON.create_namespace(ns)
        ON.claim(CLAIM, ns)
        text = "objects of this namespace are watched"
        policy = {"apiVersion": "admissionregistration.k8s.io/v1", "kind": "ValidatingAdmissionPolicy",
                  "metadata": {"name": "watched"},
                  "spec": {"failurePolicy": "Fail",
                           "matchConstraints": {"resourceRules": [{
                               "apiGroups": [""], "apiVersions": ["v1"], "operations": ["CREATE", "UPDATE"],
                               "resources": ["configmaps", "pods"]}]},
                           "validations": [{"expression": "false", "message": text}]}}
        binding = {"apiVersion": "admissionregistration.k8s.io/v1", "kind": "ValidatingAdmissionPolicyBinding",
                   "metadata": {"name": "watched"},
                   "spec": {"policyName": "watched", "validationActions": ["Warn"],
                            "matchResources": {"namespaceSelector": {"matchLabels": {
                                "kubernetes.io/metadata.name": ns}}}}}
        ON.apply(policy, binding)
        src = self.ws.path("warned-src")
        pvc.write_tree(src, {"f": b"warned"})
        deadline = time.monotonic() + 60
        while True:  # the policy takes effect a moment after it is stored
            rc, lines = self.run_tool(ON, ["k8s", "pvc", "rsync", ns, CLAIM, src + "/", ":/"])
            if kr.api_warnings(lines) or time.monotonic() > deadline:
                break
            time.sleep(1)
        self.assertEqual(rc, 0, lines)
        # the ConfigMap's create and the Pod's create both warned: one line
        self.assertEqual(kr.api_warnings(lines), ["Warning: Validation failed for ValidatingAdmissionPolicy 'watched' "
                                                  "with binding 'watched': " + text])
        self.assertEqual([l for l in lines if not l.startswith("Warning: ")], pvc.success_lines(ns, pvc.started_port(lines)))


def host_key(port):
    """The ed25519 host key of the SSH server behind the local port."""
    p = subprocess.run(["ssh-keyscan", "-t", "ed25519", "-p", str(port), "127.0.0.1"], capture_output=True,
                       text=True, timeout=60)
    keys = [l.split(None, 1)[1] for l in p.stdout.splitlines() if l and not l.startswith("#")]
    return keys[0] if keys else None


class SamePodEveryWay(unittest.TestCase):
    def test_kubectl_and_the_tool_reach_the_same_pod_in_both_modes(self):
        ns, pod = "reach", "sshd"
        ON.create_namespace(ns)
        ON.claim(CLAIM, ns)
        ON.apply({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"namespace": ns, "name": "keys"},
                  "data": {"authorized_keys": "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB0kVqnp/9JuH7pPQvGfXfZJm8PcFaU3Ae"
                                              "tHwCQUoXhB nobody\n"}},
                 {"apiVersion": "v1", "kind": "Pod", "metadata": {"namespace": ns, "name": pod},
                  "spec": {"containers": [{"name": "ssh", "image": "docker.io/orvane/pvc-rsync:latest",
                                           "volumeMounts": [{"name": "ssh", "mountPath": "/config"},
                                                            {"name": "data", "mountPath": "/data"}]}],
                           "volumes": [{"name": "ssh", "configMap": {"name": "keys"}},
                                       {"name": "data", "persistentVolumeClaim": {"claimName": CLAIM}}]}})
        deadline = time.monotonic() + 120
        while (ON.get("pods", pod, ns) or {}).get("status", {}).get("phase") != "Running":
            self.assertLess(time.monotonic(), deadline, "the pod did not start")
            time.sleep(0.5)

        keys = {}
        for websockets in (True, False):
            port = free_port()
            k = pf.KubectlPortForward(ON.admin_kubeconfig, pod, port, namespace=ns, websockets=websockets,
                                      kubectl=kr.KUBECTL)
            try:
                self.assertTrue(k.ready.wait(60), k.output)
                keys["kubectl websockets=%s" % websockets] = host_key(port)
            finally:
                k.stop()
            before = len(ON.portforwards("orvane"))
            d = pf.Driver(ON.url, ON.pki.path("ca.crt"), pod, free_port(), namespace=ns, token=kr.ADMIN_TOKEN,
                          env=None if websockets else SPDY_ONLY)
            try:
                port = d.started_port()
                self.assertIsNotNone(port, d.lines)
                keys["tool websockets=%s" % websockets] = host_key(port)
                self.assertEqual(d.lines, ["Port forwarding started: localhost:%d -> 22" % port])
            finally:
                d.kill()
            self.assertEqual([v for v, _, _ in ON.portforwards("orvane")[before:]], ["get" if websockets else "create"])
        self.assertEqual(len(set(keys.values())), 1, keys)
        self.assertIsNotNone(next(iter(keys.values())))
        kubectl = [v for v, n, p in ON.portforwards("kubectl") if (n, p) == (ns, pod)]
        self.assertEqual(kubectl, ["get", "create"])


if __name__ == "__main__":
    unittest.main()
