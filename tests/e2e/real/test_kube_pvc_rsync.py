"""k8s pvc rsync through a real API server and the node agent: the objects the tool builds pass the server's
validation and admission without warnings, the user's known_hosts stay untouched, the RBAC rights the README lists
are exactly enough, a pod whose phase is Failed ends the wait (a real kubelet restarts the container instead),
and the wait shows a status line on a terminal only (the node agent holds the pod Pending for a set time).
The copies, the node search, pulls and kubectl's port-forward run on the real node: test_pvc_rsync_real_node.py."""
import os
import pty
import re
import select
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kubereal as kr  # noqa: E402
from support import pvc  # noqa: E402
from support.pvc import CLAIM, CM, POD  # noqa: E402,F401
from support.core import ORVANE_BIN, run_orvane  # noqa: E402

SLOW_IMAGE = "registry.test/ops/pvc-rsync-slow:latest"
FAILING_IMAGE = "registry.test/ops/pvc-rsync-broken:latest"
COPIER_TOKEN = "copier-token-77aa88bb"

CP = None


def setUpModule():
    global CP
    if pvc.missing_requirements():  # loudly: the suite must not pass without these tests
        raise RuntimeError(pvc.missing_requirements())
    CP = kr.ControlPlane(tokens={COPIER_TOKEN: ("copier", [])}, image=pvc.pod_image(), agent_config={"images": {
        SLOW_IMAGE: {"pendingSeconds": 3, "waitingReason": "ContainerCreating"},
        FAILING_IMAGE: {"command": ["/bin/false"]}}})


def tearDownModule():
    if CP is not None:
        CP.stop()


# What the README asks for in the namespace.
RIGHTS = [("", "configmaps", "create"), ("", "configmaps", "update"), ("", "configmaps", "delete"),
          ("", "pods", "list"), ("", "pods", "get"), ("", "pods", "create"), ("", "pods", "delete"),
          ("", "pods/portforward", "create")]


class KubePvcRsync(pvc.WorkspaceTestCase):
    def setUp(self):
        self.warned = []  # the API server's warnings shown by the runs of the test

    def tearDown(self):
        self.assertEqual(self.warned, [], "the API server warned")

    def namespace(self, name):
        CP.create_namespace(name)
        return name

    def kubeconfig(self, name="admin", user=None):
        if user is None:
            return CP.admin_kubeconfig
        return CP.user_kubeconfig(name, user)

    def argv(self, args, kubeconfig, env=None):
        """The command line and environment of a run of the tool with the test key pair as root's own (ssh finds
        its identity under /root)."""
        return [*self.wrapper(), ORVANE_BIN, *args], kr.tool_env(kubeconfig, self.ws.home, env)

    def wrapper(self, home=None):
        """The command that runs the tool with home (default: the workspace's, with the test key pair) as /root."""
        return self.ws.as_root(home)

    def run_tool(self, args, kubeconfig=None, env=None, timeout=240, home=None):
        run = run_orvane(args, env=kr.tool_env(kubeconfig or CP.admin_kubeconfig, self.ws.home, env),
                         timeout=timeout, wrapper=self.wrapper(home))
        self.warned += kr.api_warnings(run.lines)
        return run.rc, run.stdout, pvc.tool_lines(run.lines)

    def assert_success(self, ns, rc, lines, **kw):
        port = pvc.started_port(lines)
        self.assertIsNotNone(port, lines)
        self.assertEqual(lines, pvc.success_lines(ns, port, **kw))
        self.assertEqual(rc, 0, lines)

    def gone(self, resource, name, ns):
        """Deleted objects go as soon as the node confirms; wait a little for the pod."""
        for _ in range(50):
            if not CP.exists(resource, name, ns):
                return True
            time.sleep(0.2)
        return False

    def test_the_users_known_hosts_stay_as_they_were(self):
        """ssh reaches the copy pod through the API server's authenticated connection, so the pod's fresh host key
        proves nothing: the user's known_hosts is neither read nor written, run after run. It already holds another
        key for every even port the tool may draw, which ssh would call a changed host identification."""
        ns = self.namespace("known-hosts")
        claim = CP.claim(CLAIM, ns)
        home = self.ws.path("known-hosts-home")
        os.makedirs(os.path.join(home, ".ssh"), mode=0o700)
        for name in ("id_rsa", "id_rsa.pub"):
            shutil.copy2(os.path.join(self.ws.home, ".ssh", name), os.path.join(home, ".ssh", name))
        other_key = self.ws.old_public_key.split()[1]
        known = "".join("[127.0.0.1]:%d ssh-ed25519 %s\n" % (port, other_key) for port in range(20000, 30000, 2))
        known_hosts = kr.write(os.path.join(home, ".ssh", "known_hosts"), "# the user's own\n" + known)
        with open(known_hosts, "rb") as f:
            before = f.read()
        src = self.ws.path("known-hosts-src")
        for run in range(3):
            with self.subTest(run=run):
                pvc.write_tree(src, {"run": str(run).encode()})
                rc, _, lines = self.run_tool(["k8s", "pvc", "rsync", ns, CLAIM, src + "/", ":/"], home=home)
                self.assert_success(ns, rc, lines)  # no banner about a changed identification among the lines
                self.assertEqual(pvc.read_tree(claim), {"run": str(run).encode()})
                with open(known_hosts, "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertEqual(sorted(os.listdir(os.path.join(home, ".ssh"))),
                                 ["id_rsa", "id_rsa.pub", "known_hosts"])
                self.assertTrue(self.gone("pods", POD, ns))

    def test_a_pod_that_fails(self):
        ns = self.namespace("failing")
        rc, _, lines = self.run_tool(["k8s", "pvc", "rsync", ns, CLAIM, ":/", self.ws.path("failing-out")],
                                     env={"ORVANE_PVC_RSYNC_IMAGE": FAILING_IMAGE})
        self.assertEqual(rc, 1)
        self.assertEqual(lines[-1], 'Pod: %s %s will not run: phase "Failed"' % (ns, POD))
        self.assertEqual(len(lines), 4, lines)
        self.assertTrue(CP.exists("configmaps", CM, ns) and CP.exists("pods", POD, ns))

    def test_namespace_that_does_not_exist(self):
        rc, _, lines = self.run_tool(["k8s", "pvc", "rsync", "no-such-ns", CLAIM, ":/", self.ws.path("x")])
        self.assertEqual((rc, lines), (1, ['Failed to create ConfigMap: namespaces "no-such-ns" not found']))
        self.assertFalse(CP.exists("configmaps", CM, "no-such-ns"))

    def test_waiting_shows_a_status_line_on_a_terminal_only(self):
        ns = self.namespace("status")
        CP.claim(CLAIM, ns)
        src = self.ws.path("status-src")
        pvc.write_tree(src, {"f": b"x"})
        args = ["k8s", "pvc", "rsync", ns, CLAIM, src + "/", ":/"]
        env = {"ORVANE_PVC_RSYNC_IMAGE": SLOW_IMAGE}

        # standard error is a pipe: the lines only, byte for byte
        run = run_orvane(args, env=kr.tool_env(CP.admin_kubeconfig, self.ws.home, env), timeout=240,
                         wrapper=self.wrapper())
        self.warned += kr.api_warnings(run.lines)
        self.assertEqual(run.rc, 0, run.stderr)
        own = re.sub(rb"Warning: Permanently added [^\n]*\n", b"", run.raw_stderr)  # ssh's note ends in CR LF
        self.assertNotIn(b"\r", own)
        self.assertNotIn(b"\x1b", own)
        plain = pvc.tool_lines(run.stderr.splitlines())
        self.assert_success(ns, 0, plain)
        # A run started while the pod is still being removed would find it existing: wait for the node's word.
        self.assertTrue(self.gone("pods", POD, ns))

        # standard error is a terminal: a status line that rewrites itself, erased before the next line
        master, slave = pty.openpty()
        argv, e = self.argv(args, CP.admin_kubeconfig, env)
        proc = subprocess.Popen(argv, env=e, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=slave)
        os.close(slave)
        raw = b""
        deadline = time.monotonic() + 240
        while time.monotonic() < deadline:
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:
                    break
                if not chunk:
                    break
                raw += chunk
            elif proc.poll() is not None:
                break
        os.close(master)
        self.assertEqual(proc.wait(timeout=30), 0, raw)
        text = raw.decode()
        status = re.findall(r"\r\x1b\[KPod: %s %s is Pending \(ContainerCreating\), waited (\d+) s" % (ns, POD), text)
        self.assertGreaterEqual(len(status), 2, text)
        self.assertEqual([int(s) for s in status], sorted(int(s) for s in status))
        self.assertGreaterEqual(int(status[-1]), 2)
        # without the status lines (each erased before the next line), the terminal got the same lines
        lines = re.sub(r"\r\x1b\[K[^\r\n]*(?=\r\x1b\[K)", "", text.replace("\r\n", "\n"))
        lines = lines.replace("\r\x1b[K", "").splitlines()
        port = pvc.started_port(lines)
        self.assertEqual(pvc.tool_lines(lines), pvc.success_lines(ns, port))

    def test_rbac_rights_of_the_readme(self):
        src = self.ws.path("rbac-src")
        pvc.write_tree(src, {"f": b"rbac"})
        copier = CP.user_kubeconfig("copier", {"token": COPIER_TOKEN})
        forbidden = 'is forbidden: User "copier" cannot %s resource "%s" in API group "" in the namespace "%s"'

        def grant(ns, rights):
            rules = {}
            for group, resource, verb in rights:
                rules.setdefault(resource, []).append(verb)
            CP.apply({"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "Role",
                      "metadata": {"namespace": ns, "name": "copier"},
                      "rules": [{"apiGroups": [""], "resources": [r], "verbs": v} for r, v in rules.items()]},
                     {"apiVersion": "rbac.authorization.k8s.io/v1", "kind": "RoleBinding",
                      "metadata": {"namespace": ns, "name": "copier"},
                      "roleRef": {"apiGroup": "rbac.authorization.k8s.io", "kind": "Role", "name": "copier"},
                      "subjects": [{"apiGroup": "rbac.authorization.k8s.io", "kind": "User", "name": "copier"}]})

        # all the rights: the copy succeeds
        ns = self.namespace("rbac-all")
        grant(ns, RIGHTS)
        claim = CP.claim(CLAIM, ns)
        rc, _, lines = self.run_tool(["k8s", "pvc", "rsync", ns, CLAIM, src + "/", ":/"], copier)
        self.assert_success(ns, rc, lines)
        self.assertEqual(pvc.read_tree(claim), {"f": b"rbac"})

        # each right taken away in turn: the server's own Forbidden text, and what stays
        cases = {
            ("configmaps", "create"): ("Failed to create ConfigMap: configmaps " + forbidden, set()),
            ("configmaps", "update"): ('Failed to update ConfigMap: configmaps "%s" ' % CM + forbidden, {"configmaps"}),
            ("configmaps", "delete"): ('Failed to delete ConfigMap: configmaps "%s" ' % CM + forbidden, {"configmaps"}),
            ("pods", "list"): ("pods " + forbidden, {"configmaps"}),
            ("pods", "create"): ("Failed to create Pod: pods " + forbidden, {"configmaps"}),
            ("pods", "get"): ('Failed to get Pod: pods "%s" ' % POD + forbidden, {"configmaps", "pods"}),
            ("pods", "delete"): ('Failed to delete Pod: pods "%s" ' % POD + forbidden, {"configmaps", "pods"}),
            ("pods/portforward", "create"): (None, {"configmaps", "pods"}),
        }
        for i, ((resource, verb), (expected, left)) in enumerate(cases.items()):
            with self.subTest(resource=resource, verb=verb):
                ns = self.namespace("rbac-%d" % i)
                grant(ns, [r for r in RIGHTS if r[1:] != (resource, verb)])
                CP.claim(CLAIM, ns)
                if verb == "update":  # only a ConfigMap that is there already is updated
                    CP.apply({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"namespace": ns, "name": CM},
                              "data": {"authorized_keys": "earlier key\n"}})
                rc, _, lines = self.run_tool(["k8s", "pvc", "rsync", ns, CLAIM, src + "/", ":/"], copier)
                self.assertEqual(rc, 1, lines)
                if expected is None:
                    self.assertRegex(lines[-1], r'^(Failed to forward port|Port forwarding error): .*pods "%s" is '
                                     r'forbidden: User "copier" cannot create resource "pods/portforward" in API '
                                     r'group "" in the namespace "%s"' % (POD, ns))
                else:
                    self.assertEqual(lines[-1], expected % (verb, resource, ns))
                self.assertEqual(len([l for l in lines if "forbidden" in l]), 1, lines)
                for res, name in (("configmaps", CM), ("pods", POD)):
                    if res in left:
                        self.assertTrue(CP.exists(res, name, ns), (res, lines))
                    else:
                        self.assertTrue(self.gone(res, name, ns), (res, lines))
                if verb == "update":
                    self.assertEqual(CP.get("configmap", CM, ns)["data"], {"authorized_keys": "earlier key\n"})


if __name__ == "__main__":
    unittest.main()
