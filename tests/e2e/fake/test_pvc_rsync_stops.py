"""k8s pvc rsync end to end: the stops. Key files, a container whose image cannot be pulled or whose
set-up fails, rsync missing from the search path, and a port-forward session dropped in the middle of
the copy."""
import os
import resource
import sys
import unittest
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import pvc  # noqa: E402
from support.pvc import CLAIM, CM, NS, POD  # noqa: E402

HINT = '. Run "ssh-keygen -t rsa -b 2048"'
FIRST_LINES = ["ConfigMap: %s %s created" % (NS, CM), "No pod found with the PVC mounted. Will use any node",
               "Pod: %s %s created" % (NS, POD)]


@unittest.skipIf(pvc.missing_requirements(), pvc.missing_requirements())
class PvcRsyncStops(pvc.PvcTestCase):
    def test_key_files(self):
        c = self.cluster("keys", config={"namespaces": ["default", "team"]})
        priv = "-----BEGIN OPENSSH PRIVATE KEY-----\n"
        cases = [  # (name, files in the home's .ssh, the one line)
            ("no keys", {}, "SSH private key file does not exist: {h}/.ssh/id_rsa" + HINT),
            ("public only", {"id_rsa.pub": self.ws.public_key}, "SSH private key file does not exist: {h}/.ssh/id_rsa" + HINT),
            ("private only", {"id_rsa": priv}, "SSH public key file does not exist: {h}/.ssh/id_rsa.pub" + HINT),
        ]
        for name, files, line in cases:
            with self.subTest(name):
                home = self.ws.path("home-" + name.replace(" ", "-"))
                pvc.write_tree(os.path.join(home, ".ssh"), {k: v.encode() for k, v in files.items()})
                rc, out, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, ":", "/tmp/x"], home=home)
                self.assertEqual((rc, lines, out), (1, [line.format(h=home)], ""))
        self.assertEqual(c.requests("POST") + c.requests("PUT"), [])  # nothing was published

    def test_unusable_texts_stop_before_the_first_request(self):
        """Text that cannot go into a request unchanged (not UTF-8, a claim name that would change the request
        path) and a claim path that climbs out of the claim: one line, and nothing asked of the server."""
        c = self.cluster("texts")
        bad_key_home = self.ws.path("home-bad-key")
        pvc.write_tree(os.path.join(bad_key_home, ".ssh"), {"id_rsa": b"private", "id_rsa.pub": b"ssh-rsa AA\xff me\n"})
        ff = os.fsdecode(b"\xff")  # the byte 0xFF in an argument or a variable
        cases = [  # (name, namespace, claim, source, destination, environment, home, the one line)
            ("namespace not UTF-8", "team" + ff, CLAIM, ":/", "/tmp/x", {}, self.ws.home,
             'Invalid namespace: "team\\xff" is not valid UTF-8'),
            ("claim not UTF-8", NS, "claim" + ff, ":/", "/tmp/x", {}, self.ws.home,
             'Invalid PVC name: "claim\\xff" is not valid UTF-8'),
            ("claim with a slash", NS, "../../configmaps/x", ":/", "/tmp/x", {}, self.ws.home,
             'Invalid PVC name: "../../configmaps/x" may not contain \'/\''),
            ("claim with a percent sign", NS, "a%2Fb", ":/", "/tmp/x", {}, self.ws.home,
             'Invalid PVC name: "a%2Fb" may not contain \'%\''),
            ("image not UTF-8", NS, CLAIM, ":/", "/tmp/x", {"ORVANE_PVC_RSYNC_IMAGE": "img" + ff}, self.ws.home,
             'Invalid ORVANE_PVC_RSYNC_IMAGE: "img\\xff" is not valid UTF-8'),
            ("public key not UTF-8", NS, CLAIM, ":/", "/tmp/x", {}, bad_key_home,
             "SSH public key file is not valid UTF-8: %s/.ssh/id_rsa.pub" % bad_key_home),
            ("destination above the claim", NS, CLAIM, "/tmp/x/", ":/..", {}, self.ws.home,
             'Invalid path: ":/.." climbs above the PVC\'s root'),
            ("source above the claim", NS, CLAIM, ":/sub/../../etc", "/tmp/x", {}, self.ws.home,
             'Invalid path: ":/sub/../../etc" climbs above the PVC\'s root'),
        ]
        for name, ns, claim, src, dst, env, home, line in cases:
            with self.subTest(name):
                rc, out, lines = c.run(["k8s", "pvc", "rsync", ns, claim, src, dst], home=home, env=env)
                self.assertEqual((rc, lines, out), (1, [line], ""))
        self.assertEqual(c.requests(), [])

    def test_stuck_container_ends_the_wait_with_the_nodes_reason(self):
        """A container that cannot be pulled or set up ends the wait after about 30 seconds (not the five
        minutes of a pod that is merely pending) with one line: the image, the node's reason and message, and
        for a pull the setting that names another image. The cases run side by side, one fake each."""
        image = "docker.io/orvane/pvc-rsync:latest"
        hint = " (set ORVANE_PVC_RSYNC_IMAGE to an image the cluster can pull)"
        pull = 'Pod: %s %s cannot pull image "%s": %s: %s' + hint
        create = 'Pod: %s %s cannot start container "ssh": %s: %s'
        denied = ('rpc error: code = Unknown desc = failed to pull and unpack image "%s": pull access denied, '
                  'repository does not exist or may require authorization' % image)
        cases = [  # (name, image setting, reason, message, the line)
            ("pull error", None, "ErrImagePull", denied, pull % (NS, POD, image, "ErrImagePull", denied)),
            ("back-off", None, "ImagePullBackOff", 'Back-off pulling image "%s"' % image,
             pull % (NS, POD, image, "ImagePullBackOff", 'Back-off pulling image "%s"' % image)),
            ("invalid name", "Reg.Example/Bad Name", "InvalidImageName",
             'Failed to apply default image tag "Reg.Example/Bad Name": invalid reference format',
             pull % (NS, POD, "Reg.Example/Bad Name", "InvalidImageName",
                     'Failed to apply default image tag "Reg.Example/Bad Name": invalid reference format')),
            ("config error", None, "CreateContainerConfigError", 'configmap "%s" not found' % CM,
             create % (NS, POD, "CreateContainerConfigError", 'configmap "%s" not found' % CM)),
            ("create error", None, "CreateContainerError", "exec: no such file or directory",
             create % (NS, POD, "CreateContainerError", "exec: no such file or directory")),
        ]
        clusters = [self.cluster("stuck-%d" % i, pods={POD: {"waiting": {"reason": reason, "message": message}}})
                    for i, (_, _, reason, message, _) in enumerate(cases)]

        def run(i):
            setting = cases[i][1]
            env = {"ORVANE_PVC_RSYNC_IMAGE": setting} if setting else {}
            return clusters[i].run(["k8s", "pvc", "rsync", NS, CLAIM, ":", "/tmp/x"], home=self.ws.home, env=env)

        with ThreadPoolExecutor(len(cases)) as pool:
            results = list(pool.map(run, range(len(cases))))
        for (name, _, _, _, line), c, (rc, _, lines) in zip(cases, clusters, results):
            with self.subTest(name):
                self.assertEqual((rc, lines), (1, FIRST_LINES + [line]))
                lookups = len(c.requests("GET", "/pods/" + POD))
                self.assertGreater(lookups, 1)
                self.assertLess(lookups, 60)  # a merely pending pod is looked up for five minutes
                self.assertEqual(c.requests("POST", "/portforward"), [])
                self.assertTrue(c.exists("pods", POD))
                self.assertTrue(c.exists("configmaps", CM))

    def test_rsync_missing_from_the_search_path(self):
        c = self.cluster("nopath")
        rc, _, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, ":", self.ws.path("nopath-out")],
                             inner_env=["PATH=" + self.ws.path("empty-bin")])
        self.assertEqual(rc, 1)
        self.assertEqual(lines[-1], 'Failed to run rsync: exec: "rsync": executable file not found in $PATH')
        self.assertEqual(lines[:len(FIRST_LINES)], FIRST_LINES)
        self.assertTrue(lines[-2].startswith("Port forwarding started: localhost:"), lines)
        self.assertTrue(c.exists("pods", POD))
        self.assertTrue(c.exists("configmaps", CM))

    def test_every_local_port_taken(self):
        """With 127.0.0.1 taken at every port the tool draws from, the forward fails before it listens: one
        line from the command, none from the forward, and the pod and ConfigMap stay."""
        if resource.getrlimit(resource.RLIMIT_NOFILE)[1] < 10100:
            self.skipTest("cannot open 10,000 sockets here")
        c = self.cluster("taken", own_network=True)
        holder = c.hold_ports(20000, 29999)
        try:
            rc, _, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, ":", self.ws.path("taken-out")])
        finally:
            holder.stdin.close()
            holder.wait()
            holder.stdout.close()
        self.assertEqual(rc, 1)
        self.assertEqual(lines[:-1], FIRST_LINES + ["Pod: %s %s is running" % (NS, POD),
                                                    "Waiting 5 seconds for the openssh server to be ready"])
        self.assertRegex(lines[-1], r"^Failed to forward port: .*Address already in use$")
        self.assertEqual(c.requests("DELETE"), [])

    def test_session_dropped_in_the_middle_of_the_copy(self):
        c = self.cluster("drop", pods={POD: {"dropAfterBytes": 1 << 20, "dropMode": "reset"}})
        src = self.ws.path("drop-src")
        pvc.write_tree(src, {"big.bin": os.urandom(16 << 20)})
        rc, _, lines = c.run(["k8s", "pvc", "rsync", NS, CLAIM, src + "/", ":/"])
        self.assertEqual(rc, 1, lines)
        tool = pvc.tool_lines(lines)
        self.assertEqual(len([l for l in tool if l.startswith("Port forwarding error: ")]), 1, lines)
        self.assertEqual(len([l for l in tool if l.startswith("Failed to run rsync: exit status ")]), 1, lines)
        self.assertNotIn("Pod: %s %s deleted" % (NS, POD), tool)
        self.assertTrue(c.exists("pods", POD))
        self.assertNotIn("big.bin", os.listdir(c.claim()))  # rsync never completed the file


if __name__ == "__main__":
    unittest.main()
