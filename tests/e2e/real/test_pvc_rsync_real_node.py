"""k8s pvc rsync on a real single-node cluster (kubenode.py): the scheduler places the copy pod, the kubelet pulls
its image from the local registry on every start and runs it with containerd and runc in its own network
namespace on the node's bridge, sshd on the pod's port 22, the claim bound by the controller manager to a
hostPath volume. Copies in and out, a pod left from an earlier run found on the node where an application mounts
the claim, a ConfigMap change reaching a running pod, an image that cannot be pulled, one that exits at once,
Ctrl-C during the copy, and kubectl's port-forward in both modes to the same sshd."""
import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kubenode  # noqa: E402
from support import kubereal as kr  # noqa: E402
from support import pvc  # noqa: E402
from support.core import ORVANE_BIN, free_port, run_orvane  # noqa: E402

CLAIM = "claim"
POD = "orvane-pvc-rsync-" + CLAIM
CM = "orvane-pvc-authorized-keys"
PULL_HINT = "(set ORVANE_PVC_RSYNC_IMAGE to an image the cluster can pull)"

NODE = None


def setUpModule():
    global NODE
    if kubenode.missing_requirements() or pvc.missing_requirements():  # loudly: these tests must not skip
        raise RuntimeError(kubenode.missing_requirements() or pvc.missing_requirements())
    NODE = kubenode.Node()


def tearDownModule():
    if NODE is not None:
        NODE.stop()


class RealNodePvcRsync(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ws = pvc.Workspace()

    @classmethod
    def tearDownClass(cls):
        cls.ws.cleanup()

    def wrapper(self):
        """Runs the tool with the workspace's home, which holds the test key pair, as /root (ssh's identity)."""
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                'mount --bind "$1" /root && shift && exec env HOME=/root "$@"', "sh", self.ws.home]

    def env(self, image=None):
        return kr.tool_env(NODE.cp.admin_kubeconfig, self.ws.home, {"ORVANE_PVC_RSYNC_IMAGE": image or NODE.image})

    def run_tool(self, args, image=None, timeout=240):
        run = run_orvane(args, env=self.env(image), timeout=timeout, wrapper=self.wrapper())
        self.assertEqual(kr.api_warnings(run.lines), [])
        return run.rc, run.stdout, pvc.tool_lines(run.lines)

    def assert_success(self, ns, rc, lines, **kw):
        port = pvc.started_port(lines)
        self.assertIsNotNone(port, lines)
        if lines != pvc.success_lines(ns, port, **kw):
            self.show_pod(ns)
        self.assertEqual(lines, pvc.success_lines(ns, port, **kw))
        self.assertEqual(rc, 0, lines)

    def show_pod(self, ns):
        """What the node says of the copy pod, for a run that went wrong."""
        for args in (["get", "events", "-n", ns, "-o", "custom-columns=TIME:.lastTimestamp,REASON:.reason,"
                      "OBJECT:.involvedObject.name,MESSAGE:.message"], ["logs", "--timestamps", "-n", ns, POD]):
            p = NODE.cp.kubectl(*args, check=False)
            print("kubectl %s:\n%s%s" % (" ".join(args[:1]), p.stdout, p.stderr), file=sys.stderr)

    def gone(self, ns, resource=("pod", POD)):
        """The kubelet confirms a deleted pod once its containers stopped."""
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if not NODE.cp.exists(*resource, ns):
                return True
            time.sleep(0.2)
        return False

    def pulls(self, ns):
        """How often the kubelet pulled the copy pod's image in the namespace (its events say so)."""
        p = NODE.cp.kubectl("get", "events", "-n", ns, "-o", "jsonpath={range .items[*]}{.reason} {.count}{'\\n'}{end}")
        return sum(int(c or 1) for r, _, c in (l.partition(" ") for l in p.stdout.splitlines()) if r == "Pulled")

    def wait_running(self, ns, name):
        NODE.cp.kubectl("wait", "--for=jsonpath={.status.phase}=Running", "pod/" + name, "-n", ns, "--timeout=90s")

    def test_copy_in_and_out_of_a_claim(self):
        ns = NODE.namespace("copy")
        claim = NODE.claim(ns, CLAIM)
        local = self.ws.path("copy-src")
        tree = {"a.txt": b"alpha\n", "sub/b.bin": os.urandom(3 << 20), "sub/deep/empty": b""}
        pvc.write_tree(local, tree)
        pvc.write_tree(claim, {"stale.txt": b"old", "sub/old.bin": b"x"})

        rc, out, lines = self.run_tool(["k8s", "pvc", "rsync", ns, CLAIM, local + "/", ":/"])
        self.assert_success(ns, rc, lines)
        self.assertEqual(pvc.read_tree(claim), tree)  # bytes copied, --delete removed the rest
        self.assertIn("sub/b.bin", out)
        self.assertTrue(self.gone(ns))
        self.assertFalse(NODE.cp.exists("configmap", CM, ns))

        back = self.ws.path("copy-back")
        pvc.write_tree(back, {"sub/extra": b"removed by --delete"})
        rc, out, lines = self.run_tool(["k8s", "pvc", "rsync", ns, CLAIM, ":/sub/", back + "/"])
        self.assert_success(ns, rc, lines)
        self.assertEqual(pvc.read_tree(back), {"b.bin": tree["sub/b.bin"], "deep/empty": b""})
        self.assertTrue(self.gone(ns))
        # "imagePullPolicy: Always": each of the two pods pulled the image from the registry
        self.assertEqual(self.pulls(ns), 2)

    def test_pod_left_over_on_the_node_of_an_application_and_its_keys_refreshed(self):
        ns = NODE.namespace("leftover")
        claim = NODE.claim(ns, CLAIM)
        # an application mounts the claim; the scheduler put it on the node
        NODE.cp.apply({"apiVersion": "v1", "kind": "Pod", "metadata": {"namespace": ns, "name": "app"},
                       "spec": {"containers": [{"name": "app", "image": "%s/%s" % (NODE.registry, kubenode.PAUSE_NAME),
                                                "volumeMounts": [{"name": "d", "mountPath": "/d"}]}],
                                "volumes": [{"name": "d", "persistentVolumeClaim": {"claimName": CLAIM}}]}})
        self.wait_running(ns, "app")
        # both paths on the claim: rsync refuses, the ConfigMap and the pod stay
        rc, _, lines = self.run_tool(["k8s", "pvc", "rsync", ns, CLAIM, ":/a", ":/b"])
        self.assertEqual(rc, 1)
        self.assertEqual(lines[:2], ["ConfigMap: %s %s created" % (ns, CM), "The PVC is mounted on node: " + NODE.node])
        self.assertTrue(lines[-1].startswith("Failed to run rsync: "), lines)
        pod = NODE.cp.get("pod", POD, ns)
        self.assertEqual(pod["spec"]["nodeSelector"], {"kubernetes.io/hostname": NODE.node})
        self.assertEqual((pod["spec"]["nodeName"], pod["status"]["phase"]), (NODE.node, "Running"))

        # the ConfigMap now holds a key the user no longer has: the kubelet's projection follows, through the
        # ..data link that sshd's key command reads
        NODE.cp.apply({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"namespace": ns, "name": CM},
                       "data": {"authorized_keys": self.ws.old_public_key}}, force=True)

        def seen_in_pod():
            return NODE.cp.kubectl("exec", "-n", ns, POD, "--", "cat", "/config/authorized_keys").stdout
        deadline = time.monotonic() + 60
        while seen_in_pod() != self.ws.old_public_key:
            self.assertLess(time.monotonic(), deadline, "the pod's /config was not refreshed")
            time.sleep(0.5)
        link = NODE.cp.kubectl("exec", "-n", ns, POD, "--", "readlink", "/config/authorized_keys").stdout.strip()
        self.assertEqual(link, "..data/authorized_keys")
        # the next run takes both over; its key reaches the running pod in time for the login, and it copies
        src = self.ws.path("leftover-src")
        pvc.write_tree(src, {"f": b"data"})
        rc, _, lines = self.run_tool(["k8s", "pvc", "rsync", ns, CLAIM, src + "/", ":/"])
        self.assert_success(ns, rc, lines, cm_created=False, pod_line="already exists",
                            node_line="The PVC is mounted on node: " + NODE.node)
        self.assertEqual(pvc.read_tree(claim), {"f": b"data"})

    def test_an_image_the_registry_does_not_have(self):
        """The kubelet's ErrImagePull / ImagePullBackOff ends the wait after about 30 seconds with one line; the
        pod and the ConfigMap stay."""
        ns = NODE.namespace("unpullable")
        NODE.claim(ns, CLAIM)
        started = time.monotonic()
        rc, _, lines = self.run_tool(["k8s", "pvc", "rsync", ns, CLAIM, ":/", self.ws.path("unpullable-out")],
                                     image=NODE.missing_image)
        waited = time.monotonic() - started
        self.assertEqual(rc, 1, lines)
        self.assertRegex(lines[-1], r'^Pod: %s %s cannot pull image "%s": (ErrImagePull|ImagePullBackOff): .*%s$'
                         % (ns, POD, re.escape(NODE.missing_image), re.escape(PULL_HINT)))
        self.assertIn("not found", lines[-1])
        self.assertEqual(len(lines), 4, lines)
        self.assertTrue(25 < waited < 90, waited)
        self.assertTrue(NODE.cp.exists("configmap", CM, ns) and NODE.cp.exists("pod", POD, ns))

    def test_an_image_whose_entrypoint_exits_at_once(self):
        """restartPolicy Always: the kubelet restarts the container (CrashLoopBackOff) and the pod's phase is
        Running all the while. The run ends with one failure line in bounded time; the pod and ConfigMap stay."""
        ns = NODE.namespace("exits")
        NODE.claim(ns, CLAIM)
        started = time.monotonic()
        rc, _, lines = self.run_tool(["k8s", "pvc", "rsync", ns, CLAIM, ":/", self.ws.path("exits-out")],
                                     image=NODE.exiting)
        waited = time.monotonic() - started
        # The wait ends on the phase, as it was built to: the pod "is running", the forward starts, and ssh finds
        # nothing on port 22 (the forward's stream to it is closed), so rsync fails within seconds.
        self.assertEqual(rc, 1, lines)
        self.assertLess(waited, 60)
        self.assertIn("Pod: %s %s is running" % (ns, POD), lines)
        # (ssh or rsync's protocol notices, depending on when the stream closes: 255 or 12)
        self.assertRegex(lines[-1], r"^Failed to run rsync: exit status (255|12)$")
        # meanwhile the kubelet keeps restarting the container, and the pod stays Running
        deadline = time.monotonic() + 60
        while True:
            pod = NODE.cp.get("pod", POD, ns)
            [status] = pod["status"]["containerStatuses"]
            if status["restartCount"] >= 1 and status["state"].get("waiting", {}).get("reason") == "CrashLoopBackOff":
                break
            self.assertLess(time.monotonic(), deadline, status)
            time.sleep(0.5)
        self.assertEqual(pod["status"]["phase"], "Running")
        self.assertTrue(NODE.cp.exists("configmap", CM, ns))

    def test_ctrl_c_during_the_copy(self):
        ns = NODE.namespace("interrupt")
        claim = NODE.claim(ns, CLAIM)
        src = self.ws.path("interrupt-src")
        pvc.write_tree(src, {"big": os.urandom(256 << 20)})
        proc = subprocess.Popen([*self.wrapper(), ORVANE_BIN, "k8s", "pvc", "rsync", ns, CLAIM, src + "/", ":/"],
                                env=self.env(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True, process_group=0)
        tool = pvc.RunningTool(proc)
        self.addCleanup(tool.kill)
        tool.wait_line("Port forwarding started", timeout=180)
        # the copy is under way once rsync has begun writing its temporary file in the claim
        pvc.wait_for(lambda: any(n.startswith(".big.") for n in os.listdir(claim)), "rsync's file in the claim")
        os.killpg(tool.pid, signal.SIGINT)  # what a terminal's Ctrl-C does
        rc, _, lines = tool.finish(timeout=120)
        own = pvc.tool_lines(lines)
        self.assertEqual(rc, -signal.SIGINT, lines)
        self.assertEqual(own[-3:], ["Pod: %s %s deleted" % (ns, POD), "ConfigMap: %s %s deleted" % (ns, CM),
                                    "Interrupted by SIGINT"], lines)
        self.assertTrue(self.gone(ns))
        self.assertFalse(NODE.cp.exists("configmap", CM, ns))
        self.assertNotIn("big", os.listdir(claim))

    def test_kubectl_port_forward_in_both_modes_and_the_pods_own_address(self):
        """The chain user -> API server -> kubelet -> containerd -> the pod's network namespace -> sshd on port 22,
        with kubectl's SPDY and WebSocket port forwards, and straight to the pod's address on the bridge."""
        ns = NODE.namespace("kubectl")
        claim = NODE.claim(ns, CLAIM)
        NODE.cp.apply({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"namespace": ns, "name": CM},
                       "data": {"authorized_keys": self.ws.public_key}},
                      {"apiVersion": "v1", "kind": "Pod", "metadata": {"namespace": ns, "name": POD},
                       "spec": {"containers": [{"name": "ssh", "image": NODE.image, "imagePullPolicy": "Always",
                                                "ports": [{"name": "ssh", "containerPort": 22}],
                                                "volumeMounts": [{"name": "ssh", "mountPath": "/config"},
                                                                 {"name": "data", "mountPath": "/data"}]}],
                                "volumes": [{"name": "ssh", "configMap": {"name": CM}},
                                            {"name": "data", "persistentVolumeClaim": {"claimName": CLAIM}}]}})
        self.wait_running(ns, POD)
        ip = NODE.pod_ip(ns, POD)
        self.assertTrue(ip.startswith(kubenode.SUBNET + ".") and ip != kubenode.NODE_IP, ip)
        key = os.path.join(self.ws.home, ".ssh", "id_rsa")

        def copy_through(port, name):
            pvc.write_tree(self.ws.path("pf-" + name), {name: name.encode()})
            subprocess.run(["rsync", "-rt", "-e", "ssh -i %s -p %d -o StrictHostKeyChecking=no -o "
                            "UserKnownHostsFile=/dev/null -o LogLevel=ERROR -l root" % (key, port),
                            self.ws.path("pf-" + name) + "/", "%s:/data/" % ("127.0.0.1" if name != "direct" else ip)],
                           check=True, capture_output=True, timeout=120)
            self.assertEqual(pvc.read_tree(claim).get(name), name.encode())

        # sshd listens on the pod's own address, port 22, on the bridge
        deadline = time.monotonic() + 30
        while True:
            try:
                with socket.create_connection((ip, 22), timeout=5) as c:
                    self.assertTrue(c.recv(64).startswith(b"SSH-2.0-"))
                break
            except OSError:
                self.assertLess(time.monotonic(), deadline)
                time.sleep(0.2)
        copy_through(22, "direct")
        for mode in ("false", "true"):
            with self.subTest(websockets=mode):
                port = free_port()
                env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
                env["KUBECTL_PORT_FORWARD_WEBSOCKETS"] = mode
                pf = subprocess.Popen([kr.KUBECTL, "--kubeconfig", NODE.cp.admin_kubeconfig, "port-forward", "-n", ns,
                                       "pod/" + POD, "%d:22" % port], env=env, stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True)
                try:
                    self.assertIn("Forwarding from 127.0.0.1:%d -> 22" % port, pf.stdout.readline())
                    with socket.create_connection(("127.0.0.1", port), timeout=20) as c:
                        self.assertTrue(c.recv(64).startswith(b"SSH-2.0-"))
                    copy_through(port, "ws-" + mode)
                finally:
                    pf.terminate()
                    _, err = pf.communicate(timeout=20)
                self.assertNotIn("error", err.lower(), err)


if __name__ == "__main__":
    unittest.main()
