"""The k8s commands of the Windows build under Wine against the real control plane (etcd, kube-apiserver with
RBAC, the node agent that runs copy pods from the built image):

- k8s find urls with a client certificate (files named by Windows paths), a token, and an exec credential
  plugin that is a Windows program;
- k8s pvc rsync up to the rsync step: a Linux rsync cannot be the child of a Windows program under Wine, so a
  Windows stand-in named rsync.exe, found on the search path, records its argument vector and reads the copy
  pod's SSH banner through the forwarded port; the pod and the ConfigMap are deleted afterwards;
- Ctrl-C (SIGINT to the Wine process, which Wine hands to the console handler) during the pod wait and during
  the stand-in's run: the pod and the ConfigMap are deleted all the same."""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))  # the support package
from support import wine as ws  # noqa: E402
from support import kubereal as kr  # noqa: E402
from support import pvc  # noqa: E402

READER_TOKEN = "reader-token-9c8d7e6f"
PLUGIN_TOKEN = "plugin-token-1f2e3d4c"
COPIER_TOKEN = "copier-token-5a6b7c8d"
SLOW_IMAGE = "registry.test/ops/pvc-rsync-slow:latest"
CLAIM = "claim"
POD = "orvane-pvc-rsync-" + CLAIM
CM = "orvane-pvc-authorized-keys"
WAITING = "Waiting 5 seconds for the openssh server to be ready"

CP = None


def setUpModule():
    global CP
    ws.require_wine()
    if pvc.missing_requirements():  # loudly: the suite must not pass without these tests
        raise RuntimeError(pvc.missing_requirements())
    CP = kr.ControlPlane(
        tokens={READER_TOKEN: ("reader", ["ingress-readers"]), PLUGIN_TOKEN: ("plugin-user", ["ingress-readers"]),
                COPIER_TOKEN: ("copier", [])},
        image=pvc.pod_image(),
        agent_config={"images": {SLOW_IMAGE: {"pendingSeconds": 3600, "waitingReason": "ContainerCreating"}}})
    CP.grant_ingress_list(groups=["ingress-readers"], users=["cert-user"])


def tearDownModule():
    if CP is not None:
        CP.stop()


def ingress(ns, name, *hosts):
    return {"apiVersion": "networking.k8s.io/v1", "kind": "Ingress", "metadata": {"namespace": ns, "name": name},
            "spec": {"rules": [{"host": h, "http": {"paths": [{"path": "/", "pathType": "Prefix", "backend": {
                "service": {"name": "web", "port": {"number": 80}}}}]}} for h in hosts]}}


def kubeconfig_text(cluster, user):
    return json.dumps({"apiVersion": "v1", "kind": "Config", "current-context": "test",
                       "clusters": [{"name": "c", "cluster": cluster}], "users": [{"name": "u", "user": user}],
                       "contexts": [{"name": "test", "context": {"cluster": "c", "user": "u"}}]})


class WineFindUrls(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="orvane-wine-k8s-")
        for ns in ("shop", "blog"):
            CP.create_namespace(ns)
        CP.apply(ingress("shop", "web", "shop.example.test", "*.shop.example.test"),
                 ingress("blog", "blog", "a.example.test", "b.example.test"),
                 ingress("blog", "dup", "shop.example.test"))

    @classmethod
    def tearDownClass(cls):
        for ns in ("shop", "blog"):
            CP.kubectl("delete", "ingress", "--all", "-n", ns)
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_find(self, name, user, env=None):
        path = os.path.join(self.dir, name + ".kubeconfig")
        with open(path, "w") as f:
            f.write(kubeconfig_text({"server": CP.url, "certificate-authority": ws.winpath(CP.pki.path("ca.crt"))},
                                    user))
        e = {"KUBECONFIG": ws.winpath(path), "ORVANE_CONFIG_DIR": ws.winpath(os.path.join(self.dir, "config"))}
        e.update(env or {})
        return ws.run_exe(["k8s", "find", "urls"], env=e)

    def test_every_kind_of_credentials(self):
        expected = ["http://*.shop.example.test", "https://*.shop.example.test", "http://a.example.test",
                    "https://a.example.test", "http://b.example.test", "https://b.example.test",
                    "http://shop.example.test", "https://shop.example.test",
                    "http://shop.example.test", "https://shop.example.test"]  # in two ingresses: listed twice
        cert, key = CP.cert_user("cert-user")
        info = os.path.join(self.dir, "exec-info.json")
        plugin = ws.standin("cred_plugin")
        cases = [
            ("client certificate", {"client-certificate": ws.winpath(cert), "client-key": ws.winpath(key)}),
            ("token", {"token": READER_TOKEN}),
            ("exec plugin", {"exec": {"apiVersion": "client.authentication.k8s.io/v1", "command": ws.winpath(plugin),
                                      "args": [PLUGIN_TOKEN], "interactiveMode": "Never",
                                      "env": [{"name": "PLUGIN_INFO", "value": ws.winpath(info)}]}}),
        ]
        for name, user in cases:
            with self.subTest(credentials=name):
                rc, out, lines = self.run_find(name.replace(" ", "-"), user)
                self.assertEqual((rc, out), (0, ""), lines)
                # the plugin's own standard error passes through as it wrote it (CR LF: C's text mode)
                self.assertEqual([l for l in lines if l != "plugin note on stderr\r"], expected)
        with open(info) as f:
            sent = json.load(f)
        self.assertEqual((sent["kind"], sent["apiVersion"]), ("ExecCredential", "client.authentication.k8s.io/v1"))
        # a token the server does not know: one line, the server's own refusal
        rc, _, lines = self.run_find("unknown", {"token": "nobody-knows-this"})
        self.assertEqual(rc, 1)
        self.assertEqual(len(lines), 1, lines)
        self.assertIn("Unauthorized", lines[0])


class WinePvcRsync(unittest.TestCase):
    """One copy pod at a time in the namespace of the test."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="orvane-wine-pvc-")
        # The Windows user's key pair, where the tool looks for it: the .ssh folder of the home folder.
        cls.ssh_dir = os.path.join(ws.windows_home(), ".ssh")
        os.makedirs(cls.ssh_dir, exist_ok=True)
        for f in ("id_rsa", "id_rsa.pub"):
            if os.path.exists(os.path.join(cls.ssh_dir, f)):
                os.remove(os.path.join(cls.ssh_dir, f))
        subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-C", "orvane-wine-test",
                        "-f", os.path.join(cls.ssh_dir, "id_rsa")], check=True)
        with open(os.path.join(cls.ssh_dir, "id_rsa.pub")) as f:
            cls.public_key = f.read()
        # rsync.exe in a folder of its own, put on the search path through Wine's WINEPATH
        cls.bin = os.path.join(cls.dir, "bin")
        os.makedirs(cls.bin)
        shutil.copy(ws.standin("rsync"), os.path.join(cls.bin, "rsync.exe"))
        # The administrator's kubeconfig with its certificate files named by Windows paths (a Linux absolute
        # path is relative on Windows: the tool would take it from the kubeconfig's folder).
        cls.kubeconfig = CP.user_kubeconfig("wine-admin", {"client-certificate": ws.winpath(CP.pki.path("admin.crt")),
                                                           "client-key": ws.winpath(CP.pki.path("admin.key"))})

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def setUp(self):
        self.ns = "wine-%d" % (int(time.time() * 1000) % 10000000)
        CP.create_namespace(self.ns)
        CP.claim(CLAIM, self.ns)
        self.record = os.path.join(self.dir, self.ns + ".record")

    def env(self, **extra):
        e = {"KUBECONFIG": ws.winpath(self.kubeconfig), "WINEPATH": ws.winpath(self.bin),
             "STANDIN_RECORD": ws.winpath(self.record),
             "ORVANE_CONFIG_DIR": ws.winpath(os.path.join(self.dir, "config"))}
        e.update(extra)
        return e

    def read_record(self):
        out = {"arg": []}
        with open(self.record, encoding="utf-8") as f:
            for line in f.read().splitlines():
                key, _, value = line.partition(" ")
                if key == "arg":
                    out["arg"].append(value)
                else:
                    out[key] = value
        return out

    def assert_cleaned_up(self):
        pvc.wait_for(lambda: not CP.exists("configmap", CM, self.ns), "the ConfigMap's removal")
        pod = CP.get("pod", POD, self.ns)
        # the removal is not awaited: gone, or on its way out
        self.assertTrue(pod is None or pod["metadata"].get("deletionTimestamp"), pod)

    def test_up_to_rsync_through_the_forwarded_port(self):
        local = os.path.join(self.dir, "src") + os.sep
        run = ws.run_exe(["k8s", "pvc", "rsync", self.ns, CLAIM, ws.winpath(local), ":/sub/"], env=self.env(),
                         timeout=300)
        self.assertEqual(run.rc, 0, run.lines)
        port = None
        for line in run.lines:
            m = re.match(r"Port forwarding started: localhost:(\d+) -> 22$", line)
            if m:
                port = m.group(1)
        self.assertIsNotNone(port, run.lines)
        self.assertEqual(run.lines, [
            "ConfigMap: %s %s created" % (self.ns, CM), "No pod found with the PVC mounted. Will use any node",
            "Pod: %s %s created" % (self.ns, POD), "Pod: %s %s is running" % (self.ns, POD), WAITING,
            "Port forwarding started: localhost:%s -> 22" % port,
            "Pod: %s %s deleted" % (self.ns, POD), "ConfigMap: %s %s deleted" % (self.ns, CM)])
        rec = self.read_record()
        self.assertEqual(rec["argc"], "7", rec)
        self.assertEqual(rec["arg"][:3] + rec["arg"][4:], ["--compress-level=9", "--delete", "-zrtve", "--",
                                                           ws.winpath(local), "127.0.0.1:/data/sub/"])
        self.assertRegex(rec["arg"][3], r"^ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=\S+ -p %s -l root$"
                         % port)
        # the SSH server of the copy pod answered through the tool's forward
        self.assertTrue(rec["banner"].startswith("SSH-2.0-OpenSSH"), rec)
        self.assertIn("done", rec)
        self.assert_cleaned_up()

    def test_a_failing_rsync_is_reported_and_leaves_the_objects(self):
        run = ws.run_exe(["k8s", "pvc", "rsync", self.ns, CLAIM, ":/", ws.winpath(self.dir)],
                         env=self.env(STANDIN_EXIT="23"), timeout=300)
        self.assertEqual(run.rc, 1, run.lines)
        self.assertEqual(run.lines[-1], "Failed to run rsync: exit status 23")
        self.assertTrue(CP.exists("configmap", CM, self.ns))
        self.assertTrue(CP.exists("pod", POD, self.ns))

    def interrupt_when(self, tool, ready, what):
        """Sends SIGINT to the Wine process once ready() holds; gives (rc, stderr lines)."""
        lines = []

        def read():
            for raw in tool.stderr:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        pvc.wait_for(lambda: ready(lines) or tool.poll() is not None, what, timeout=240)
        self.assertIsNone(tool.poll(), lines)
        tool.send_signal(signal.SIGINT)
        rc = tool.wait(timeout=120)
        reader.join(30)
        return rc, lines

    def test_ctrl_c_during_the_wait_and_during_rsync_deletes_the_pod_and_the_config_map(self):
        cases = [
            ("pod wait", [SLOW_IMAGE], lambda lines: "Pod: %s %s already exists" % (self.ns, POD) in lines),
            ("rsync", [], lambda lines: os.path.exists(self.record) and "sleeping" in open(self.record).read()),
        ]
        for name, image, ready in cases:
            with self.subTest(interrupted=name):
                self.setUp()
                env = self.env(STANDIN_SLEEP="300")
                if image:  # a copy pod that stays Pending, made first: the tool goes on with it and waits
                    CP.apply({"apiVersion": "v1", "kind": "Pod", "metadata": {"namespace": self.ns, "name": POD},
                              "spec": {"containers": [{"name": "c", "image": image[0]}]}})
                tool = ws.start_exe(["k8s", "pvc", "rsync", self.ns, CLAIM, ":/", ws.winpath(self.dir)], env=env)
                self.addCleanup(lambda t=tool: t.poll() is None and t.kill())
                rc, lines = self.interrupt_when(tool, ready, "the run to reach the " + name)
                # STATUS_CONTROL_C_EXIT (0xC000013A), of which a Linux parent sees the low byte through Wine
                self.assertEqual(rc, 0xC000013A & 0xFF, lines)
                self.assertEqual(lines[-3:], ["Pod: %s %s deleted" % (self.ns, POD),
                                              "ConfigMap: %s %s deleted" % (self.ns, CM), "Interrupted by SIGINT"])
                self.assertFalse([l for l in lines if l.startswith(("Port forwarding error", "Failed"))], lines)
                self.assert_cleaned_up()


if __name__ == "__main__":
    unittest.main()
