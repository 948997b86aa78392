"""k8s find urls against the fake API server: host ordering, every kind of credentials, and every way
the configuration, the connection or the reply can fail."""
import json
import os
import shutil
import signal
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kubefake as kf  # noqa: E402
from support.core import free_port  # noqa: E402

SECRETS = [kf.TOKEN, kf.BOB_TOKEN, kf.BASIC[1], "exec-secret-token", "BEGIN", "PRIVATE"]
INGRESS_PATH = "/apis/networking.k8s.io/v1/ingresses"

# A credential plugin: records KUBERNETES_EXEC_INFO, writes a note on stderr, and prints an
# ExecCredential with the token given as its first argument, or with a client certificate (MODE=cert).
PLUGIN = """#!/usr/bin/env python3
import json, os, sys
with open(os.environ["INFO_OUT"], "w") as f:
    f.write(os.environ["KUBERNETES_EXEC_INFO"])
print("plugin note on stderr", file=sys.stderr)
if os.environ.get("MODE") == "cert":
    status = {"clientCertificateData": open(os.environ["CERT"]).read(),
              "clientKeyData": open(os.environ["KEY"]).read()}
    version = "client.authentication.k8s.io/v1beta1"
else:
    status = {"token": sys.argv[1]}
    version = "client.authentication.k8s.io/v1"
print(json.dumps({"apiVersion": version, "kind": "ExecCredential", "status": status}))
"""


def ingress(ns, name, *hosts, spec=True):
    obj = {"metadata": {"namespace": ns, "name": name}}
    if spec:
        obj["spec"] = {"rules": [({"host": h} if h is not None else {"http": {"paths": []}}) for h in hosts]}
    return obj


def urls(*hosts):
    return [u for h in hosts for u in ("http://" + h, "https://" + h)]


class K8sTestCase(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="orvane-k8s-")
        cls.pki = kf.Pki(cls.dir)
        cls.ca = {"certificate-authority-data": cls.pki.b64("ca.crt")}

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def run_find(self, kubeconfig_text, env=None, name="kubeconfig"):
        path = kf.write(os.path.join(self.dir, name), kubeconfig_text)
        return kf.run_with_kubeconfig(["k8s", "find", "urls"], path, self.dir, env=env)

    def assert_one_error(self, result, expected, ignore_prefix=None):
        lines = [l for l in result.stderr.splitlines() if not (ignore_prefix and l.startswith(ignore_prefix))]
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "")
        self.assertEqual(len(lines), 1, result.stderr)
        self.assertIn(expected, lines[0])
        for secret in SECRETS:
            self.assertNotIn(secret, "\n".join(lines))


class HostOrderTest(K8sTestCase):
    def test_enormous_list(self):
        count = 30000
        config = {"generateIngresses": {"count": count, "namespaces": 7, "rulesPerObject": 2}}
        with kf.FakeKube(self.pki, self.dir, config) as fake:
            result = self.run_find(kf.kubeconfig(fake.url, cluster=self.ca))
        self.assertEqual(result.returncode, 0, result.stderr[-500:])
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), count * 2 * 2)
        self.assertEqual(lines[:4], urls("host-000000-0.example.test", "host-000000-1.example.test"))
        self.assertEqual(lines[-2:], urls("host-%06d-1.example.test" % (count - 1)))
        self.assertEqual(lines[::2], sorted(lines[::2]))


class CredentialsTest(K8sTestCase):
    def test_every_kind_of_credentials(self):
        p = self.pki
        os.makedirs(os.path.join(self.dir, "plugins"), exist_ok=True)
        kf.write(os.path.join(self.dir, "plugins", "cred-plugin"), PLUGIN, 0o755)
        kf.write(os.path.join(self.dir, "token-file"), kf.TOKEN + "\n")
        info = os.path.join(self.dir, "exec-info.json")
        exec_v1 = {"exec": {"apiVersion": "client.authentication.k8s.io/v1", "command": "./plugins/cred-plugin",
                            "args": [kf.TOKEN], "interactiveMode": "Never", "provideClusterInfo": True,
                            "env": [{"name": "INFO_OUT", "value": info}]}}
        exec_cert = {"exec": {"apiVersion": "client.authentication.k8s.io/v1beta1", "command": "./plugins/cred-plugin",
                              "env": [{"name": "INFO_OUT", "value": info}, {"name": "MODE", "value": "cert"},
                                      {"name": "CERT", "value": p.path("client.crt")},
                                      {"name": "KEY", "value": p.path("client.key")}]}}
        cases = [
            ("token", {"token": kf.TOKEN}, "token", "alice"),
            ("tokenFile, relative to the kubeconfig", {"tokenFile": "token-file"}, "token", "alice"),
            ("tokenFile wins over token", {"tokenFile": "token-file", "token": "stale"}, "token", "alice"),
            ("basic auth", {"username": kf.BASIC[0], "password": kf.BASIC[1]}, "basic", kf.BASIC[0]),
            ("client certificate data", {"client-certificate-data": p.b64("client.crt"),
                                         "client-key-data": p.b64("client.key")}, "cert", "alice-cert"),
            ("client certificate files, relative", {"client-certificate": "client.crt", "client-key": "client.key"},
             "cert", "alice-cert"),
            ("data wins over file", {"client-certificate-data": p.b64("client.crt"), "client-certificate": "missing.crt",
                                     "client-key-data": p.b64("client.key"), "client-key": "missing.key"},
             "cert", "alice-cert"),
            ("exec plugin v1 giving a token", exec_v1, "token", "alice"),
            ("exec plugin v1beta1 giving a client certificate", exec_cert, "cert", "alice-cert"),
        ]
        with kf.FakeKube(p, self.dir, {"ingresses": [ingress("default", "x", "a.test")]}) as fake:
            for title, user, auth, who in cases:
                with self.subTest(title):
                    before = len(fake.requests())
                    result = self.run_find(kf.kubeconfig(fake.url, cluster=self.ca, user=user))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    lines = [l for l in result.stderr.splitlines() if l != "plugin note on stderr"]
                    self.assertEqual(lines, urls("a.test"))
                    self.assertEqual([(r["auth"], r["user"]) for r in fake.requests()[before:]], [(auth, who)])
                    if "exec" not in user:
                        continue
                    self.assertIn("plugin note on stderr", result.stderr)  # the plugin's stderr passes through
                    with open(info) as f:
                        sent = json.load(f)
                    self.assertEqual((sent["kind"], sent["apiVersion"]), ("ExecCredential", user["exec"]["apiVersion"]))
                    self.assertFalse(sent["spec"]["interactive"])
                    if user["exec"].get("provideClusterInfo"):
                        self.assertEqual(sent["spec"]["cluster"]["server"], fake.url)
                        self.assertEqual(sent["spec"]["cluster"]["certificate-authority-data"], p.b64("ca.crt"))
                    else:
                        self.assertNotIn("cluster", sent["spec"])

    def test_tls_server_name_checks_and_sends_the_name(self):
        with kf.FakeKube(self.pki, self.dir, {"ingresses": [ingress("default", "x", "a.test")]}, cert="named") as fake:
            refused = 'Get "%s%s": ' % (fake.url, INGRESS_PATH)
            ok = self.run_find(kf.kubeconfig(fake.url, cluster=dict(self.ca, **{"tls-server-name": "kubernetes.test"})))
            self.assertEqual(ok.returncode, 0, ok.stderr)
            self.assertEqual(ok.stderr.splitlines(), urls("a.test"))
            self.assertEqual(fake.requests()[-1]["sni"], "kubernetes.test")
            count = len(fake.requests())
            self.assert_one_error(
                self.run_find(kf.kubeconfig(fake.url, cluster=dict(self.ca, **{"tls-server-name": "other.test"}))), refused)
            self.assert_one_error(self.run_find(kf.kubeconfig(fake.url, cluster=self.ca)), refused)
            self.assertEqual(len(fake.requests()), count)
            insecure = self.run_find(kf.kubeconfig(fake.url, cluster={"insecure-skip-tls-verify": True}))
            self.assertEqual(insecure.returncode, 0, insecure.stderr)


class FailureTest(K8sTestCase):
    def test_configuration_failures(self):
        down = "https://127.0.0.1:%d" % free_port()
        kf.write(os.path.join(self.dir, "failing-plugin"),
                 "#!/bin/sh\necho 'plugin broke: its own words' >&2\nexit 3\n", 0o755)
        kf.write(os.path.join(self.dir, "bad-output-plugin"), "#!/bin/sh\necho '{not json exec-secret-token'\n", 0o755)

        def exec_user(cmd, **extra):
            return {"exec": dict({"apiVersion": "client.authentication.k8s.io/v1", "command": cmd,
                                  "interactiveMode": "Never"}, **extra)}

        cases = [
            ("missing file", None, "open %s: No such file or directory" % os.path.join(self.dir, "absent")),
            ("empty file", "", "invalid configuration: no configuration has been provided"),
            ("malformed YAML", "clusters: [\n  - name: c\n  cluster: {server: x", 'error loading config file "'),
            ("not a mapping", "- a\n- b\n", 'error loading config file "'),
            ("no current context", kf.kubeconfig(down, current=""),
             "invalid configuration: no configuration has been provided"),
            ("current context missing", kf.kubeconfig(down, current="gone"),
             "context was not found for specified context: gone"),
            ("cluster missing", kf.kubeconfig(down, context_extra={"cluster": "nope"}),
             'invalid configuration: cluster "nope" was not found for context "test"'),
            ("no server", kf.kubeconfig("", cluster=self.ca), 'invalid configuration: no server found for cluster "c"'),
            ("user missing", kf.kubeconfig(down, context_extra={"user": "ghost"}),
             'invalid configuration: user "ghost" was not found for context "test"'),
            ("CA file missing", kf.kubeconfig(down, cluster={"certificate-authority": "no-ca.crt"}),
             'unable to read certificate-authority %s for cluster "c" due to open' % os.path.join(self.dir, "no-ca.crt")),
            ("bad base64", kf.kubeconfig(down, cluster={"certificate-authority-data": "!!!"}),
             "illegal base64 data at input byte 0"),
            ("key without certificate", kf.kubeconfig(down, user={"client-key-data": self.pki.b64("client.key")}),
             "client-certificate-data or client-certificate must be specified"),
            ("token and basic auth", kf.kubeconfig(down, user={"token": kf.TOKEN, "username": "a", "password": kf.BASIC[1]}),
             "more than one authentication method found for u"),
            ("server not a URL", kf.kubeconfig("ftp://127.0.0.1:1", user={}),
             'host must be a URL or a host:port pair: "ftp://127.0.0.1:1"'),
            ("failing exec plugin", kf.kubeconfig(down, user=exec_user("./failing-plugin")),
             "getting credentials: exec: executable %s failed with exit code 3" % os.path.join(self.dir, "failing-plugin")),
            ("exec plugin not installed",
             kf.kubeconfig(down, user=exec_user("no-such-plugin-xyz", installHint="Install it\nfrom the docs")),
             "getting credentials: exec: executable no-such-plugin-xyz not found: Install it from the docs"),
            ("exec plugin printing no credential", kf.kubeconfig(down, user=exec_user("./bad-output-plugin")),
             "getting credentials: decoding stdout: the output is not a JSON object"),
            ("exec v1 without interactiveMode",
             kf.kubeconfig(down, user={"exec": {"apiVersion": "client.authentication.k8s.io/v1", "command": "x"}}),
             "interactiveMode must be specified for u to use exec authentication plugin"),
            ("server down", kf.kubeconfig(down, cluster=self.ca),
             'Get "%s%s": Failed to connect to 127.0.0.1' % (down, INGRESS_PATH)),
            ("proxy-url is used", kf.kubeconfig(down, cluster=dict(self.ca, **{"proxy-url": "http://127.0.0.1:%d" % free_port()})),
             'Get "%s%s": Failed to connect to 127.0.0.1' % (down, INGRESS_PATH)),
        ]
        for title, text, expected in cases:
            with self.subTest(title):
                if text is None:
                    result = kf.run_with_kubeconfig(["k8s", "find", "urls"], os.path.join(self.dir, "absent"), self.dir)
                else:
                    result = self.run_find(text)
                self.assert_one_error(result, expected, ignore_prefix="plugin broke:")
        # The failing plugin's own standard error reaches the user unchanged.
        result = self.run_find(kf.kubeconfig(down, user=exec_user("./failing-plugin")))
        self.assertIn("plugin broke: its own words", result.stderr.splitlines())

    def test_server_failures(self):
        status500 = json.dumps({"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                                "message": "etcdserver: request timed out", "reason": "InternalError", "code": 500})
        seeded = [ingress("default", "x", "a.test")]
        cases = [
            ("500 with a Status", {"faults": [{"path": INGRESS_PATH, "status": 500, "body": status500,
                                               "contentType": "application/json"}]},
             None, "etcdserver: request timed out"),
            ("500 with plain text", {"faults": [{"path": INGRESS_PATH, "status": 500, "body": "boom\nsecond line"}]}, None,
             'an error on the server ("boom\\nsecond line") has prevented the request from succeeding '
             '(list ingresses.networking.k8s.io)'),
            ("503 without body", {"faults": [{"path": INGRESS_PATH, "status": 503}]}, None,
             "the server is currently unable to handle the request (list ingresses.networking.k8s.io)"),
            ("reply cut off", {"ingresses": seeded, "faults": [{"path": INGRESS_PATH, "mode": "truncate"}]},
             None, 'Get "{url}%s": transfer closed with' % INGRESS_PATH),
            ("JSON cut in half", {"ingresses": seeded, "faults": [{"path": INGRESS_PATH, "mode": "truncate-json"}]},
             None, 'Get "{url}%s": invalid reply: parse error' % INGRESS_PATH),
            ("not JSON", {"faults": [{"path": INGRESS_PATH, "mode": "garbage"}]}, None,
             'Get "{url}%s": invalid reply: parse error at line 1, column 1' % INGRESS_PATH),
            ("connection closed", {"faults": [{"path": INGRESS_PATH, "mode": "close"}]}, None,
             'Get "{url}%s": ' % INGRESS_PATH),
            ("JSON of the wrong shape", {"faults": [{"path": INGRESS_PATH, "status": 200, "body": '{"items": {"a": 1}}',
                                                      "contentType": "application/json"}]}, None,
             'Get "{url}%s": invalid reply: field items is not an array' % INGRESS_PATH),
        ]
        for title, config, user, expected in cases:
            with self.subTest(title), kf.FakeKube(self.pki, self.dir, config) as fake:
                result = self.run_find(kf.kubeconfig(fake.url, cluster=self.ca, user=user))
                self.assert_one_error(result, expected.replace("{url}", fake.url))


class PagedListTest(K8sTestCase):
    def test_an_expired_continue_token_starts_the_list_over_once(self):
        expired = json.dumps({"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure",
                              "message": "The provided continue parameter is too old to display a consistent list "
                                         "result. You can start a new list without the continue parameter.",
                              "reason": "Expired", "code": 410})
        hosts = ["e.test", "d.test", "c.test", "b.test", "a.test"]
        seeded = [ingress("default", "i%d" % n, h) for n, h in enumerate(hosts)]
        first, second, third = ("limit=2", "limit=2&continue=2", "limit=2&continue=4")
        for title, expiries, expected_lines, expected_queries in [
            ("no expiry", 0, urls(*sorted(hosts)), [first, second, third]),
            ("expired once: silently a fresh list", 1, urls(*sorted(hosts)), [first, second, first, second, third]),
            ("expired twice: the server's text", 2, [json.loads(expired)["message"]], [first, second, first, second]),
        ]:
            faults = [{"path": INGRESS_PATH, "query": "continue=2", "status": 410, "body": expired,
                       "contentType": "application/json", "count": expiries}] if expiries else []
            with self.subTest(title), kf.FakeKube(self.pki, self.dir, {"ingresses": seeded, "faults": faults}) as fake:
                result = self.run_find(kf.kubeconfig(fake.url, cluster=self.ca),
                                       env={"ORVANE_K8S_LIST_PAGE_SIZE": "2"})
                self.assertEqual((result.returncode, result.stdout, result.stderr.splitlines()),
                                 (1 if expiries == 2 else 0, "", expected_lines))
                self.assertEqual([r["query"] for r in fake.requests() if r["path"] == INGRESS_PATH], expected_queries)


class HostileInputTest(K8sTestCase):
    def exec_user(self, cmd, args=()):
        return {"exec": {"apiVersion": "client.authentication.k8s.io/v1", "command": cmd, "args": list(args),
                         "interactiveMode": "Never"}}

    def plugin(self, name, body):
        return kf.write(os.path.join(self.dir, name), "#!/usr/bin/env python3\nimport json, os, subprocess, sys\n"
                        + body, 0o755)

    @staticmethod
    def credential(token):
        return json.dumps({"apiVersion": "client.authentication.k8s.io/v1", "kind": "ExecCredential",
                           "status": {"token": token}})

    def test_credentials_that_would_break_a_header_line_are_refused(self):
        self.plugin("crlf-plugin", "print(%r)\n" % self.credential("exec-secret-token\r\nX-Injected: yes"))
        refused = "holds a line break or a NUL character"
        cases = [
            ("token with CR LF", {"token": kf.TOKEN + "\r\nX-Injected: yes"}, 'the token of user "u" ' + refused),
            ("user name with LF", {"username": "a\nX-Injected: yes", "password": kf.BASIC[1]},
             'the username of user "u" ' + refused),
            ("password with NUL", {"username": kf.BASIC[0], "password": kf.BASIC[1] + "\u0000x"},
             'the password of user "u" ' + refused),
            ("token file with a line break inside", {"tokenFile": "crlf-token"}, 'the token of user "u" ' + refused),
            ("exec plugin token with CR LF", self.exec_user("./crlf-plugin"),
             "getting credentials: exec plugin returned a token that " + refused),
        ]
        kf.write(os.path.join(self.dir, "crlf-token"), kf.TOKEN + "\r\nX-Injected: yes\n")
        with kf.FakeKube(self.pki, self.dir, {"ingresses": [ingress("default", "x", "a.test")]}) as fake:
            for title, user, expected in cases:
                with self.subTest(title):
                    result = self.run_find(kf.kubeconfig(fake.url, cluster=self.ca, user=user))
                    self.assert_one_error(result, expected)
                    self.assertNotIn("X-Injected", result.stderr)
            self.assertEqual(fake.requests(), [])

    def test_a_plugin_is_done_when_it_exits(self):
        # The plugin leaves a child that holds its standard output for minutes.
        pid_file = os.path.join(self.dir, "lingering.pid")
        self.plugin("lingering-plugin",
                    "child = subprocess.Popen(['sleep', '300'], stderr=subprocess.DEVNULL)\n"
                    "open(%r, 'w').write(str(child.pid))\n"
                    "print(%r, flush=True)\n" % (pid_file, self.credential(kf.TOKEN)))
        try:
            with kf.FakeKube(self.pki, self.dir, {"ingresses": [ingress("default", "x", "a.test")]}) as fake:
                kubeconfig = kf.write(os.path.join(self.dir, "kc-linger"),
                                      kf.kubeconfig(fake.url, cluster=self.ca, user=self.exec_user("./lingering-plugin")))
                result = kf.run_with_kubeconfig(["k8s", "find", "urls"], kubeconfig, self.dir, timeout=60)
                self.assertEqual((result.returncode, result.stderr.splitlines()), (0, urls("a.test")))
        finally:
            if os.path.exists(pid_file):
                with open(pid_file) as f:
                    os.kill(int(f.read()), signal.SIGKILL)

    def test_texts_that_cannot_go_into_a_request_or_a_launch(self):
        """A byte that is not UTF-8 in a text of the cluster that the credential plugin is given, a NUL character
        that would cut the server address or the plugin's launch short, and a server address whose query or
        fragment would swallow the path of every request: one line each, before the plugin runs and before any
        request."""
        ran = os.path.join(self.dir, "texts-plugin-ran")
        self.plugin("texts-plugin", "open(%r, 'w').close()\nprint(%r)\n" % (ran, self.credential(kf.TOKEN)))
        told = dict(self.exec_user("./texts-plugin"))
        told["exec"] = dict(told["exec"], provideClusterInfo=True)
        with kf.FakeKube(self.pki, self.dir, {"ingresses": [ingress("default", "x", "a.test")]}) as fake:
            cases = [  # (name, kubeconfig with "<FF>" standing for the byte 0xFF, the one line)
                ("tls-server-name not UTF-8 for the plugin",
                 kf.kubeconfig(fake.url, cluster=dict(self.ca, **{"tls-server-name": "kubernetes.test<FF>"}),
                               user=told),
                 "getting credentials: exec: the cluster's tls-server-name is not valid UTF-8"),
                ("server not UTF-8 for the plugin", kf.kubeconfig(fake.url + "/<FF>", cluster=self.ca, user=told),
                 "getting credentials: exec: the cluster's server is not valid UTF-8"),
                ("NUL in the server address", kf.kubeconfig(fake.url + "\u0000.elsewhere.test", cluster=self.ca),
                 'invalid configuration: the server of cluster "c" holds a NUL character'),
                ("NUL in a plugin argument",
                 kf.kubeconfig(fake.url, cluster=self.ca, user=self.exec_user("./texts-plugin", ["a\u0000b"])),
                 "invalid configuration: exec plugin of u: an argument holds a NUL character"),
                ("query in the server address", kf.kubeconfig(fake.url + "/?", cluster=self.ca),
                 'host must be a URL without a query or fragment: "%s/?"' % fake.url),
                ("fragment in the server address", kf.kubeconfig(fake.url + "#x", cluster=self.ca),
                 'host must be a URL without a query or fragment: "%s#x"' % fake.url),
            ]
            for title, text, expected in cases:
                with self.subTest(title):
                    path = os.path.join(self.dir, "kc-texts")
                    with open(path, "wb") as f:
                        f.write(text.encode().replace(b"<FF>", b"\xff"))
                    result = kf.run_with_kubeconfig(["k8s", "find", "urls"], path, self.dir)
                    self.assertEqual((result.returncode, result.stdout, result.stderr), (1, "", expected + "\n"))
                    self.assertFalse(os.path.exists(ran), "the plugin ran")
            self.assertEqual(fake.requests(), [])

    def test_sizes_and_depths_are_bounded(self):
        folder = os.path.join(self.dir, "a-folder")
        os.makedirs(folder, exist_ok=True)
        deep = "[" * 100000 + "]" * 100000
        self.plugin("deep-plugin", "print(%r)\n" % deep)
        deep_yaml = "a: " + "{b: " * 100000 + "1" + "}" * 100000 + "\n"
        for title, kubeconfig, expected in [
            ("endless device", "/dev/zero", "read /dev/zero: the kubeconfig is larger than 64 MiB"),
            ("a folder", folder, "read %s: Is a directory" % folder),
            ("deep YAML", kf.write(os.path.join(self.dir, "deep.yaml"), deep_yaml),
             "the YAML value nests too deeply (line 1)"),
        ]:
            with self.subTest(title):
                result = kf.run_with_kubeconfig(["k8s", "find", "urls"], kubeconfig, self.dir, timeout=60)
                self.assert_one_error(result, expected)
        down = "https://127.0.0.1:%d" % free_port()
        for title, user, expected in [
            ("plugin printing forever", self.exec_user("yes", ["exec-secret-token"]),
             "getting credentials: exec: executable yes wrote more than 16 MiB to its standard output"),
            ("plugin printing a deep value", self.exec_user("./deep-plugin"),
             "getting credentials: decoding stdout: the JSON value nests deeper than 1000 levels"),
        ]:
            with self.subTest(title):
                self.assert_one_error(self.run_find(kf.kubeconfig(down, user=user)), expected)
        get = 'Get "{url}%s": ' % INGRESS_PATH
        for title, fault, expected in [
            ("endless reply", {"mode": "endless"}, get + "the API server's reply is larger than 512 MiB"),
            ("deep reply", {"status": 200, "body": deep, "contentType": "application/json"},
             get + "invalid reply: the JSON value nests deeper than 1000 levels"),
            ("deep error reply", {"status": 500, "body": deep, "contentType": "application/json"},
             'an error on the server ("[[['),
        ]:
            with self.subTest(title), kf.FakeKube(self.pki, self.dir, {"faults": [dict(fault, path=INGRESS_PATH)]},
                                                  plain=True) as fake:
                result = kf.run_with_kubeconfig(["k8s", "find", "urls"],
                                       kf.write(os.path.join(self.dir, "kc-plain"), kf.kubeconfig(fake.url)),
                                       self.dir, timeout=600)  # 512 MiB read: long in a sanitizer build
                self.assert_one_error(result, expected.replace("{url}", fake.url))


if __name__ == "__main__":
    unittest.main()
