"""The fake API server speaks the real protocol: the real kubectl (the pinned one the tests build) lists ingresses
and pods, creates a config map (and gets the AlreadyExists Status), deletes a pod, and sees the real failure texts.
The fake reads JSON bodies only, as the tool sends them: kubectl's typed create commands send protobuf, which the
fake refuses as the API server refuses a media type it cannot read, so the objects go through `create -f -`
(without the client-side check: the fake serves no OpenAPI documents)."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kube  # noqa: E402
from support import kubefake as kf  # noqa: E402

KUBECTL = kube.KUBECTL

SEED = {
    "namespaces": ["default", "web"],
    "ingresses": [
        {"metadata": {"namespace": "web", "name": "site"}, "spec": {"rules": [{"host": "b.example"}, {"host": "a.example"}]}},
        {"metadata": {"namespace": "default", "name": "docs"}, "spec": {"rules": [{"host": "docs.example"}]}},
    ],
    "pods": [{"metadata": {"namespace": "default", "name": "web-1"},
              "spec": {"containers": [{"name": "c", "image": "nginx"}]}, "status": {"phase": "Running"}}],
}


def config_map(name, data, namespace=None):
    meta = {"name": name, **({"namespace": namespace} if namespace else {})}
    return json.dumps({"apiVersion": "v1", "kind": "ConfigMap", "metadata": meta, "data": data})


class FakeKubeWithKubectlTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        kube.ensure_kubectl()
        cls.dir = tempfile.mkdtemp(prefix="orvane-kubectl-")
        cls.pki = kf.Pki(cls.dir)
        cls.fake = kf.FakeKube(cls.pki, cls.dir, SEED)
        cls.ca = {"certificate-authority-data": cls.pki.b64("ca.crt")}

    @classmethod
    def tearDownClass(cls):
        cls.fake.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def kubectl(self, *args, user=None, input=None):
        path = kf.write(os.path.join(self.dir, "kubeconfig"), kf.kubeconfig(self.fake.url, cluster=self.ca, user=user))
        env = dict(os.environ, KUBECONFIG=path, HOME=self.dir)
        for k in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"):
            env.pop(k, None)
        return subprocess.run([KUBECTL, *args], env=env, input=input, capture_output=True, text=True, timeout=120)

    def create(self, manifest):
        return self.kubectl("create", "--validate=false", "-f", "-", input=manifest)

    def test_ingresses_of_all_namespaces(self):
        r = self.kubectl("get", "ingress", "-A", "-o", "jsonpath={range .items[*]}{.metadata.namespace}/{.metadata.name}:"
                         "{.spec.rules[*].host}{\"\\n\"}{end}")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout.splitlines(), ["default/docs:docs.example", "web/site:b.example a.example"])
        table = self.kubectl("get", "ingress", "-A")
        self.assertEqual(table.returncode, 0, table.stderr)
        self.assertRegex(table.stdout, r"(?m)^web\s+site\s")

    def test_config_map_create_conflict_and_content(self):
        first = self.create(config_map("keys", {"authorized_keys": "ssh-ed25519 AAAA"}))
        self.assertEqual((first.returncode, first.stdout.strip()), (0, "configmap/keys created"), first.stderr)
        again = self.create(config_map("keys", {"authorized_keys": "x"}))
        self.assertEqual(again.returncode, 1)
        self.assertIn('configmaps "keys" already exists', again.stderr)
        got = self.kubectl("get", "configmap", "keys", "-o", "json")
        self.assertEqual(got.returncode, 0, got.stderr)
        self.assertEqual(json.loads(got.stdout)["data"], {"authorized_keys": "ssh-ed25519 AAAA"})
        # kubectl's typed create sends protobuf: refused as the API server refuses a body it cannot read
        typed = self.kubectl("create", "configmap", "typed", "--from-literal=a=b")
        self.assertEqual(typed.returncode, 1)
        self.assertIn("the body of the request was in an unknown format", typed.stderr)
        missing_ns = self.create(config_map("k", {"a": "b"}, namespace="nowhere"))
        self.assertIn('namespaces "nowhere" not found', missing_ns.stderr)

    def test_pods_get_and_delete(self):
        listed = self.kubectl("get", "pods")
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertRegex(listed.stdout, r"(?m)^web-1\s")
        missing = self.kubectl("get", "pod", "nope")
        self.assertEqual(missing.returncode, 1)
        self.assertIn('pods "nope" not found', missing.stderr)
        deleted = self.kubectl("delete", "pod", "web-1")
        self.assertEqual(deleted.returncode, 0, deleted.stderr)
        self.assertRegex(deleted.stdout.strip(), r'^pod "web-1" deleted( from default namespace)?$')
        after = self.kubectl("get", "pods")
        self.assertEqual(after.returncode, 0, after.stderr)
        self.assertIn("No resources found in default namespace.", after.stderr)

    def test_credentials_and_refusals(self):
        cert = self.kubectl("get", "ingress", "-A", "-o", "name",
                            user={"client-certificate-data": self.pki.b64("client.crt"),
                                  "client-key-data": self.pki.b64("client.key")})
        self.assertEqual(cert.returncode, 0, cert.stderr)
        self.assertIn("ingress.networking.k8s.io/site", cert.stdout)
        bob = self.kubectl("get", "ingress", "-A", user={"token": kf.BOB_TOKEN})
        self.assertEqual(bob.returncode, 1)
        self.assertIn('User "bob" cannot list resource "ingresses" in API group "networking.k8s.io" at the cluster scope',
                      bob.stderr)
        stranger = self.kubectl("get", "pods", user={"token": "unknown"})
        self.assertEqual(stranger.returncode, 1)
        self.assertIn("You must be logged in to the server (Unauthorized)", stranger.stderr)


if __name__ == "__main__":
    unittest.main()
