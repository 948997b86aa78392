"""k8s find urls, url-check k8s and url-check add k8s against a real API server (etcd, kube-apiserver with RBAC
and the default admission plugins): Ingresses applied with kubectl in several namespaces, and every kind of
credential the server accepts or refuses, with the server's own texts."""
import base64
import json
import os
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kubereal as kr  # noqa: E402
from support.core import run_orvane  # noqa: E402

READER_TOKEN = "reader-token-5d6e7f80"
NOBODY_TOKEN = "nobody-token-1a2b3c4d"
INGRESS_PATH = "/apis/networking.k8s.io/v1/ingresses"

CP = None


def setUpModule():
    global CP
    CP = kr.ControlPlane(tokens={READER_TOKEN: ("reader", ["ingress-readers"]), NOBODY_TOKEN: ("nobody", [])})
    CP.grant_ingress_list(groups=["ingress-readers"])


def tearDownModule():
    if CP is not None:
        CP.stop()


def rule(host=None):
    r = {"http": {"paths": [{"path": "/", "pathType": "Prefix",
                             "backend": {"service": {"name": "web", "port": {"number": 80}}}}]}}
    if host is not None:
        r["host"] = host
    return r


def ingress(ns, name, *hosts, **spec):
    body = dict(spec)
    if hosts:
        body["rules"] = [rule(h) for h in hosts]
    return {"apiVersion": "networking.k8s.io/v1", "kind": "Ingress", "metadata": {"namespace": ns, "name": name},
            "spec": body}


def urls_of(hosts):
    out = []
    for h in sorted(hosts, key=lambda s: s.encode()):
        out += ["http://" + h, "https://" + h]
    return out


class ClusterAccess(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="orvane-kube-access-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_tool(self, args, kubeconfig_path):
        run = run_orvane(args, env=kr.tool_env(kubeconfig_path, self.dir))
        self.assertEqual(kr.api_warnings(run.lines), [], "the API server warned")
        return run.rc, run.lines

    def reader(self, name="reader", **cluster):
        return CP.user_kubeconfig(name, {"token": READER_TOKEN}, cluster_extra=cluster)

    def assert_one_error(self, result, expected_start):
        rc, lines = result
        self.assertEqual(rc, 1, lines)
        self.assertEqual(len(lines), 1, lines)
        self.assertTrue(lines[0].startswith(expected_start), "%r does not start with %r" % (lines[0], expected_start))

    def test_urls_of_ingresses_in_every_namespace(self):
        many = ["h%02d.many.example.test" % i for i in range(40, 0, -1)]
        objects = [
            ingress("shop", "web", "shop.example.test", "*.shop.example.test"),
            ingress("shop", "api", "api.example.test"),
            ingress("blog", "blog", "a.example.test", "a-b.example.test", "a0.example.test"),  # "-" < "." < "0"
            ingress("blog", "no-host", None),  # a rule without a host
            ingress("blog", "backend-only",
                    defaultBackend={"service": {"name": "web", "port": {"number": 80}}},
                    tls=[{"hosts": ["tls-only.example.test"]}]),
            ingress("ops", "many", *many),
            ingress("ops", "dup", "api.example.test"),  # a host in two ingresses
        ]
        for ns in ("shop", "blog", "ops"):
            CP.create_namespace(ns)
        # no ingress at all: nothing printed, success; adding the empty list still writes the file
        self.assertEqual(self.run_tool(["k8s", "find", "urls"], self.reader()), (0, []))
        self.assertEqual(self.run_tool(["url-check", "add", "k8s"], self.reader()), (0, []))
        with open(os.path.join(self.dir, "config", "url-check.json")) as f:
            self.assertEqual(json.load(f)["urls"], [])

        CP.apply(*objects)
        self.addCleanup(lambda: [CP.kubectl("delete", "ingress", "--all", "-n", ns) for ns in ("shop", "blog", "ops")])
        hosts = ["shop.example.test", "*.shop.example.test", "api.example.test", "a.example.test", "a-b.example.test",
                 "a0.example.test", "", *many, "api.example.test"]
        expected = urls_of(hosts)

        rc, lines = self.run_tool(["k8s", "find", "urls"], self.reader())
        self.assertEqual((rc, lines), (0, expected))
        self.assertEqual(expected[:10], ["http://", "https://", "http://*.shop.example.test", "https://*.shop.example.test",
                                         "http://a-b.example.test", "https://a-b.example.test", "http://a.example.test",
                                         "https://a.example.test", "http://a0.example.test", "https://a0.example.test"])

        # url-check add k8s saves them (each once), url-check k8s checks each in the same order
        rc, lines = self.run_tool(["url-check", "add", "k8s"], self.reader())
        self.assertEqual((rc, lines), (0, []))
        with open(os.path.join(self.dir, "config", "url-check.json")) as f:
            saved = json.load(f)["urls"]
        self.assertEqual(saved, list(dict.fromkeys(expected)))

    def test_the_list_in_pages_gives_what_one_page_gives(self):
        # 30 Ingresses in pages of 7: five list requests, the last of them with the final continue token
        CP.create_namespace("paged-a")
        CP.create_namespace("paged-b")
        objects, hosts = [], []
        for i in range(30):
            own = ["p%02d.paged.example.test" % (29 - i)] + (["shared.paged.example.test", None] if i % 10 == 0 else [])
            objects.append(ingress("paged-a" if i % 2 else "paged-b", "ing-%02d" % i, *own))
            hosts += [h if h is not None else "" for h in own]
        CP.apply(*objects)
        self.addCleanup(lambda: [CP.kubectl("delete", "ingress", "--all", "-n", ns) for ns in ("paged-a", "paged-b")])
        expected = urls_of(hosts)

        def ingress_lists():
            metrics = CP.kubectl("get", "--raw", "/metrics").stdout
            return sum(float(line.rsplit(" ", 1)[1]) for line in metrics.splitlines()
                       if line.startswith("apiserver_request_total{") and 'resource="ingresses"' in line
                       and 'verb="LIST"' in line and 'scope="cluster"' in line)

        for page_size, requests in (("7", 5), ("30", 1), ("", 1), ("1", 30)):
            with self.subTest(page_size=page_size):
                before = ingress_lists()
                run = run_orvane(["k8s", "find", "urls"], env=kr.tool_env(
                    self.reader(), self.dir, {"ORVANE_K8S_LIST_PAGE_SIZE": page_size}))
                self.assertEqual((run.rc, run.lines), (0, expected))
                self.assertEqual(ingress_lists() - before, requests)

    def test_url_check_of_the_cluster_urls(self):
        CP.create_namespace("web")
        CP.apply(ingress("web", "local", "localhost"))
        self.addCleanup(lambda: CP.kubectl("delete", "ingress", "local", "-n", "web"))
        rc, lines = self.run_tool(["url-check", "k8s"], self.reader())
        self.assertEqual(rc, 0, lines)
        # the checks reach 127.0.0.1 only; whatever they find, there is one result line per URL in order
        self.assertEqual([l.split(" ")[1] for l in lines], ["http://localhost", "https://localhost"], lines)
        self.assertTrue(all(l.startswith("[OK] ") or l.startswith("[ERROR] ") for l in lines), lines)

    def test_credentials_the_server_accepts(self):
        cert, key = CP.cert_user("reader-cert", ["ingress-readers"])
        with open(cert) as c, open(key) as k:
            cert_data, key_data = (base64.b64encode(c.read().encode()).decode(),
                                   base64.b64encode(k.read().encode()).decode())
        token_file = kr.write(os.path.join(self.dir, "token"), READER_TOKEN + "\n")
        plugin = kr.write(os.path.join(self.dir, "plugin.sh"), "#!/bin/sh\nprintf '%s' '" + json.dumps({
            "apiVersion": "client.authentication.k8s.io/v1", "kind": "ExecCredential",
            "status": {"token": READER_TOKEN}}) + "'\n")
        os.chmod(plugin, stat.S_IRWXU)
        CP.create_namespace("creds")
        CP.apply(ingress("creds", "one", "creds.example.test"))
        self.addCleanup(lambda: CP.kubectl("delete", "ingress", "one", "-n", "creds"))
        cases = [
            ("client certificate files", {"client-certificate": cert, "client-key": key}, {}),
            ("client certificate data", {"client-certificate-data": cert_data, "client-key-data": key_data}, {}),
            ("token", {"token": READER_TOKEN}, {}),
            ("tokenFile", {"tokenFile": token_file}, {}),
            ("exec plugin", {"exec": {"apiVersion": "client.authentication.k8s.io/v1", "command": plugin,
                                      "interactiveMode": "Never"}}, {}),
            ("tls-server-name", {"token": READER_TOKEN}, {"tls-server-name": "kubernetes.test"}),
        ]
        for title, user, cluster in cases:
            with self.subTest(title):
                path = CP.user_kubeconfig("accepts", user, cluster_extra=cluster)
                self.assertEqual(self.run_tool(["k8s", "find", "urls"], path),
                                 (0, ["http://creds.example.test", "https://creds.example.test"]))

    def test_credentials_the_server_refuses(self):
        other_cert, other_key = CP.pki.leaf("stranger", "/CN=reader", ca="other-ca")
        cases = [
            ("token the server does not know", {"token": "not-a-known-token"}, "Unauthorized"),
            ("no credentials", {}, 'ingresses.networking.k8s.io is forbidden: User "system:anonymous" cannot list '
                                   'resource "ingresses" in API group "networking.k8s.io" at the cluster scope'),
            ("client certificate of another CA", {"client-certificate": other_cert, "client-key": other_key},
             "Unauthorized"),
            ("user without the right", {"token": NOBODY_TOKEN},
             'ingresses.networking.k8s.io is forbidden: User "nobody" cannot list resource "ingresses" in API group '
             '"networking.k8s.io" at the cluster scope'),
        ]
        for title, user, expected in cases:
            with self.subTest(title):
                rc, lines = self.run_tool(["k8s", "find", "urls"], CP.user_kubeconfig("refused", user))
                self.assertEqual((rc, lines), (1, [expected]))

    def test_server_certificate_that_does_not_match(self):
        cases = [
            ("another CA", CP.user_kubeconfig("other-ca", {"token": READER_TOKEN}, ca="other-ca.crt")),
            ("a name the certificate lacks", self.reader("wrong-name", **{"tls-server-name": "elsewhere.test"})),
            ("the system's roots", CP.user_kubeconfig("system-roots", {"token": READER_TOKEN}, ca=None)),
        ]
        for title, path in cases:
            with self.subTest(title):
                self.assert_one_error(self.run_tool(["k8s", "find", "urls"], path), 'Get "%s%s": ' % (CP.url, INGRESS_PATH))


if __name__ == "__main__":
    unittest.main()
