"""k8s pvc rsync end to end: copies into and out of a claim through a real sshd "pod" (the image's start-up
script), the fake API server's port forward and the real rsync; pod reuse and the node search."""
import datetime
import json
import os
import shutil
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kubefake  # noqa: E402
from support import pvc  # noqa: E402
from support.pvc import CLAIM, CM, NS, POD  # noqa: E402

DEFAULT_IMAGE = "docker.io/orvane/pvc-rsync:latest"


def pod_object(image, node=None):
    spec = {"restartPolicy": "Always",
            "containers": [{"name": "ssh", "image": image, "imagePullPolicy": "Always",
                            "ports": [{"name": "ssh", "containerPort": 22}],
                            "volumeMounts": [{"name": "ssh", "mountPath": "/config"},
                                             {"name": "data", "mountPath": "/data"}]}],
            "volumes": [{"name": "ssh", "configMap": {"name": CM}},
                        {"name": "data", "persistentVolumeClaim": {"claimName": CLAIM}}]}
    if node is not None:
        spec["nodeSelector"] = {"kubernetes.io/hostname": node}
    return {"apiVersion": "v1", "kind": "Pod", "metadata": {"namespace": NS, "name": POD}, "spec": spec}


@unittest.skipIf(pvc.missing_requirements(), pvc.missing_requirements())
class PvcRsyncCopy(pvc.PvcTestCase):
    def assert_success(self, c, rc, lines, **kw):
        port = pvc.started_port(lines)
        self.assertIsNotNone(port, lines)
        self.assertTrue(20000 <= int(port) <= 29999, port)
        self.assertEqual(pvc.tool_lines(lines), pvc.success_lines(NS, port, **kw))
        self.assertEqual(rc, 0, lines)
        self.assertFalse(c.exists("pods", POD))
        self.assertFalse(c.exists("configmaps", CM))

    def test_copy_into_the_claim_and_back_out(self):
        c = self.cluster("inout")
        local = self.ws.path("inout-src")
        tree = {"a.txt": b"alpha\n", "sub/b.bin": os.urandom(300000), "sub/deep/empty": b""}
        pvc.write_tree(local, tree)
        pvc.write_tree(c.claim(), {"stale.txt": b"old", "sub/old.bin": b"x"})

        rc, out, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, local + "/", ":/"])
        self.assert_success(c, rc, lines)
        self.assertEqual(pvc.read_tree(c.claim()), tree)  # bytes copied, --delete removed the rest
        self.assertIn("sub/b.bin", out)  # rsync's own output is on the tool's standard output
        # ssh reached the forward's port (its known-hosts note names it)
        self.assertIn("[127.0.0.1]:%s" % pvc.started_port(lines), "\n".join(lines))

        # exactly the objects of the copy, nothing more
        [cm_post] = c.requests("POST", "/configmaps")
        self.assertEqual(json.loads(cm_post["body"]), {"apiVersion": "v1", "kind": "ConfigMap",
                                                       "metadata": {"namespace": NS, "name": CM},
                                                       "data": {"authorized_keys": self.ws.public_key}})
        [pod_post] = c.requests("POST", "/pods")
        self.assertEqual(json.loads(pod_post["body"]), pod_object(DEFAULT_IMAGE))
        # the pod is looked up once a second until it runs, not in a busy loop (the server stamps each request when
        # it gets to it, which on a loaded machine can be late for one and not the next: the bound allows for that)
        gets = [datetime.datetime.fromisoformat(r["time"][:26].rstrip("Z"))
                for r in c.requests("GET", "/pods/" + POD)]
        self.assertGreaterEqual(len(gets), 1)
        for a, b in zip(gets, gets[1:]):
            self.assertGreaterEqual((b - a).total_seconds(), 0.5)
        # the "pod" is gone with its object
        with open(os.path.join(c.pod_dir(), "pid")) as f:
            pid = int(f.read())
        self.assertFalse(os.path.exists("/proc/%d" % pid), "the pod's sshd still runs")

        # and back out, into a folder with an extra file, with another image named by the environment
        back = self.ws.path("inout-back")
        pvc.write_tree(back, {"extra": b"gone soon"})
        rc, out, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, ":/sub/", back],
                               env={"ORVANE_PVC_RSYNC_IMAGE": "registry.test/ops/pvc-rsync:7"})
        self.assert_success(c, rc, lines)
        self.assertEqual(pvc.read_tree(back), {"b.bin": tree["sub/b.bin"], "deep/empty": b""})
        self.assertEqual(json.loads(c.requests("POST", "/pods")[-1]["body"]),
                         pod_object("registry.test/ops/pvc-rsync:7"))

    def test_left_over_pod_is_reused_and_the_node_search_skips_it(self):
        def pod(name, node, claim):
            return {"metadata": {"namespace": NS, "name": name},
                    "spec": {"nodeName": node, "containers": [{"name": "app", "image": "app"}],
                             "volumes": [{"name": "v", "persistentVolumeClaim": {"claimName": claim}}]},
                    "status": {"phase": "Running"}}
        left_over = pod_object("left-over:latest", node="node-9")
        left_over["spec"]["nodeName"] = "node-9"
        left_over.pop("apiVersion"), left_over.pop("kind")
        c = self.cluster("reuse", config={
            "pods": [pod("app-1", "node-1", CLAIM), pod("app-2", "node-x", "other"), pod("app-3", "node-2", CLAIM),
                     left_over],
            # the left-over pod started with a key the user no longer has: the run replaces the ConfigMap
            # and the reused pod must admit the current key
            "configmaps": [{"metadata": {"namespace": NS, "name": CM},
                            "data": {"authorized_keys": self.ws.old_public_key}}]})
        local = self.ws.path("reuse-src")
        pvc.write_tree(local, {"f": b"reused pod"})

        rc, _, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, local + "/", ":"])
        self.assert_success(c, rc, lines, node_line="The PVC is mounted on node: node-2", pod_line="already exists",
                            cm_created=False)
        self.assertEqual(pvc.read_tree(c.claim()), {"f": b"reused pod"})
        # the ConfigMap was replaced with the current key; the create asked for the last match's node
        [put] = c.requests("PUT", "/configmaps/" + CM)
        self.assertEqual(json.loads(put["body"])["data"], {"authorized_keys": self.ws.public_key})
        [pod_post] = c.requests("POST", "/pods")
        self.assertEqual(pod_post["status"], 409)
        self.assertEqual(json.loads(pod_post["body"]), pod_object(DEFAULT_IMAGE, node="node-2"))

    def test_paths_that_look_like_options_stay_paths(self):
        """The two paths follow "--", so rsync takes neither as an option: "--rsh=..." runs no command (it names
        a local file, which is missing, so rsync fails and the pod and ConfigMap stay), and a folder named
        "-n2024" is copied, not turned into a dry run."""
        c = self.cluster("dashes")
        work = self.ws.path("dashes-work")
        pvc.write_tree(os.path.join(work, "-n2024"), {"f.txt": b"dash"})
        # rsync as the tool starts it: its arguments noted, then the real program
        bin_dir = self.ws.path("dashes-bin")
        os.makedirs(bin_dir)
        argv_file = self.ws.path("dashes-argv")
        kubefake.write(os.path.join(bin_dir, "rsync"),
                       "#!/usr/bin/python3\nimport json, os, sys\n"
                       "json.dump(sys.argv[1:], open(os.environ['ARGV_OUT'], 'w'))\n"
                       "os.execv(%r, ['rsync'] + sys.argv[1:])\n" % shutil.which("rsync"), 0o755)
        inner_env = ["PATH=%s:%s" % (bin_dir, os.environ["PATH"]), "ARGV_OUT=" + argv_file]

        marker = self.ws.path("dashes-marker")
        rsh = "--rsh=sh -c 'touch %s'" % marker
        rc, _, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, rsh, ":/"], cwd=work, inner_env=inner_env)
        self.assertEqual(rc, 1, lines)
        self.assertFalse(os.path.exists(marker), "rsync ran the command of the path")
        self.assertEqual(pvc.tool_lines(lines)[-1], "Failed to run rsync: exit status 23")
        with open(argv_file) as f:
            self.assertEqual(json.load(f), ["--compress-level=9", "--delete", "-zrtve",
                                            "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p %s "
                                            "-l root" % pvc.started_port(lines), "--", rsh, "127.0.0.1:/data/"])

        rc, _, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, "-n2024/", ":/"], cwd=work, inner_env=inner_env)
        self.assert_success(c, rc, lines, pod_line="already exists", cm_created=False)
        self.assertEqual(pvc.read_tree(c.claim()), {"f.txt": b"dash"})

    def test_path_forms(self):
        """Both paths on the claim: rsync refuses and everything stays. Neither: a local copy, with the pod
        still created, awaited, forwarded to and removed."""
        c = self.cluster("forms")
        rc, _, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, ":/a", ":/b"])
        self.assertEqual(rc, 1)
        self.assertIn("The source and destination cannot both be remote.", lines)
        self.assertEqual(pvc.tool_lines(lines)[-1], "Failed to run rsync: exit status 1")
        self.assertNotIn("Pod: %s %s deleted" % (NS, POD), lines)
        self.assertTrue(c.exists("pods", POD))
        self.assertTrue(c.exists("configmaps", CM))

        src, dst = self.ws.path("forms-src"), self.ws.path("forms-dst")
        pvc.write_tree(src, {"x/y": b"local only"})
        pvc.write_tree(dst, {"old": b"1"})
        rc, _, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, src + "/", dst])
        # the pod and ConfigMap of the first run are taken over
        self.assert_success(c, rc, lines, pod_line="already exists", cm_created=False)
        self.assertEqual(pvc.read_tree(dst), {"x/y": b"local only"})
        self.assertEqual(os.listdir(c.claim()), [])


if __name__ == "__main__":
    unittest.main()
