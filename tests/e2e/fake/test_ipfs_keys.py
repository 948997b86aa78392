"""ipfs key list / key generate against the fake node, for what a real node cannot be made to do: reply shapes,
error mappings, transport failures, addresses, a proxy. The real node: test_ipfs_node_keys.py."""
import json
import sys
import os
import socket
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support.ipfs_fake import IpfsTestCase, peer_id_base36, new_peer_id  # noqa: E402
from support.core import free_port  # noqa: E402

CID_DIR = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354"


class KeyList(IpfsTestCase):
    def test_listing_prints_both_encodings(self):
        self.node.keys["site"] = new_peer_id()
        run = self.run_tool("ipfs", "key", "list")
        self.assertOk(run)
        self.assertEqual(run.lines, [
            "Name ID Path",
            "self %s %s" % (self.node.keys["self"], self.key_path("self")),
            "site %s %s" % (self.node.keys["site"], self.key_path("site")),
        ])
        req = self.node.requests_for("key/list")[0]
        self.assertEqual((req.method, req.raw_path), ("POST", "/api/v0/key/list?"))
        self.assertEqual(req.header("Connection"), "close")
        self.assertEqual(req.body, b"")

    def test_reply_shapes(self):
        rsa = "QmcgpsyWgH8Y8ajJz1Cu72KnS5uo2Aa2LpzU7kinSupNKC"
        rsa_cid = "bafzbeigvf25ytwc3akrijfecaotc74udrhcxzh2cx3we5qqnw5vgrei4bm"
        cases = [
            ("no Keys", {}, ["Name ID Path"]),
            ("null Keys", {"Keys": None}, ["Name ID Path"]),
            ("empty", {"Keys": []}, ["Name ID Path"]),
            ("CID text Id", {"Keys": [{"Name": "k", "Id": rsa_cid}]},
             ["Name ID Path", "k %s /ipns/%s" % (rsa, peer_id_base36(rsa))]),
        ]
        for label, reply, lines in cases:
            with self.subTest(label):
                self.node.script("key/list", body=json.dumps(reply))
                run = self.run_tool("ipfs", "key", "list")
                self.assertOk(run)
                self.assertEqual(run.lines, lines)

    def test_bad_id_gives_only_the_error_line(self):
        self.node.script("key/list", body=json.dumps({"Keys": [{"Name": "a", "Id": "12D3Koo"},
                                                              {"Name": "b", "Id": "nonsense"}]}))
        run = self.run_tool("ipfs", "key", "list")
        self.assertFails(run)
        self.assertEqual(len(run.lines), 1)
        self.assertTrue(run.lines[0].startswith("failed to parse peer ID: "), run.lines)

    def test_failed_replies_map_to_one_line(self):
        url = self.node.base_url + "/api/v0/key/list?"
        cases = [
            # (label, scripted reply, error line, warning expected)
            ("404", dict(status=404, content_type="text/plain", body="404 page not found"), "command not found", False),
            ("text", dict(status=500, content_type="text/plain; charset=utf-8", body="node is sad"), "node is sad", False),
            ("json error", dict(status=500, body='{"Message":"repo locked","Code":0,"Type":"error"}'), "repo locked", False),
            ("json other type", dict(status=500, body='{"Message":"x","Code":0,"Type":"warning"}'), "", False),
            ("json broken", dict(status=500, body="{not json"), "", True),
            ("html", dict(status=502, content_type="text/html", body="<p>bad</p>"),
             'unknown error encoding: "text/html" - "<p>bad</p>"', True),
            ("no content type", dict(status=200, content_type=None, body="{}"), "mime: no media type", False),
            ("bad content type", dict(status=500, content_type="text plain", body="x"),
             "mime: expected slash after first token", False),
            ("redirect", dict(status=307, redirect="http://127.0.0.1:1/elsewhere"),
             'Post "%s": unexpected redirect' % url, False),
            ("stream error trailer", dict(chunks=['{"Keys":[]}'], trailer="node gave up"), "node gave up", False),
            ("not json", dict(body="<html>hello</html>"), None, False),
            ("truncated", dict(body='{"Keys":[', truncate=True), None, False),
        ]
        for label, reply, line, warns in cases:
            with self.subTest(label):
                self.node.script("key/list", **reply)
                run = self.run_tool("ipfs", "key", "list")
                self.assertFails(run)
                errors = [l for l in run.lines if not l.startswith("warning: ")]
                warnings = [l for l in run.lines if l.startswith("warning: ")]
                self.assertEqual(len(errors), 1, run.lines)
                if line is not None:
                    self.assertEqual(errors[0], line)
                else:
                    self.assertNotEqual(errors[0], "")
                self.assertEqual(bool(warnings), warns, run.lines)
                for w in warnings:
                    self.assertIn(str(reply["status"]), w)

    def test_huge_reply_is_refused_with_one_line(self):
        big = b'{"Keys":[' + b" " * (1 << 20)
        self.node.script("key/list", chunks=[big] * 70)
        run = self.run_tool("ipfs", "key", "list")
        self.assertFails(run)
        self.assertEqual(len(run.lines), 1)
        self.assertIn("larger than", run.lines[0])

    def test_node_down(self):
        port = free_port()
        run = self.run_tool("ipfs", "key", "list", api="/ip4/127.0.0.1/tcp/%d" % port)
        self.assertFails(run)
        self.assertEqual(len(run.lines), 1)
        self.assertTrue(run.lines[0].startswith('Post "http://127.0.0.1:%d/api/v0/key/list?": ' % port), run.lines)

    def test_addresses(self):
        cases = [
            ("localhost:5001", ['failed to parse multiaddr "localhost:5001": must begin with /']),
            ("", ['failed to parse multiaddr "": empty multiaddr']),
            (self.api + "\n", ['failed to parse multiaddr "%s\\n": invalid value "%s\\n" for protocol tcp: invalid number'
                               % (self.api, self.api.rsplit("/", 1)[1])]),
            ("/tcp/5001", ["/tcp/5001 is not a 'thin waist' address"]),
            ("/ip4/127.0.0.1/udp", ['failed to parse multiaddr "/ip4/127.0.0.1/udp": unexpected end of multiaddr']),
            ("/foo/1", ['failed to parse multiaddr "/foo/1": unknown protocol foo']),
        ]
        for api, lines in cases:
            with self.subTest(api=api):
                run = self.run_tool("ipfs", "key", "list", api=api)
                self.assertFails(run)
                self.assertEqual(run.lines, lines)
        self.assertEqual(self.node.requests, [])
        run = self.run_tool("ipfs", "key", "list", api=self.api + "//")
        self.assertOk(run)

    def test_proxy_from_environment_is_used(self):
        # The node's port doubles as the proxy: a proxied request carries the absolute URL as its target.
        run = self.run_tool("ipfs", "key", "list", api="/dns4/example.invalid/tcp/5001",
                            env={"HTTP_PROXY": "http://127.0.0.1:%d" % self.node.server.server_address[1]})
        self.assertOk(run)
        self.assertEqual(self.node.requests[0].raw_path.rstrip("?"), "http://example.invalid:5001/api/v0/key/list")


class KeyGenerate(IpfsTestCase):
    def test_generate(self):
        run = self.run_tool("ipfs", "key", "generate", "my key")
        self.assertOk(run)
        self.assertEqual(run.lines, ["Generating key my key",
                                     "Generated key my key %s %s" % (self.node.keys["my key"], self.key_path("my key"))])
        req = self.node.requests_for("key/gen")[0]
        self.assertEqual(req.raw_query, "arg=my+key&size=-1&type=rsa")

    def test_node_down(self):
        run = self.run_tool("ipfs", "key", "generate", "k", api="/ip4/127.0.0.1/tcp/1")
        self.assertFails(run)
        self.assertEqual(run.lines[0], "Generating key k")
        self.assertTrue(run.lines[1].startswith('Post "http://127.0.0.1:1/api/v0/key/gen?arg=k&size=-1&type=rsa": '))
        self.assertEqual(len(run.lines), 2)


class UnixSocket(IpfsTestCase):
    unix = True

    def test_socket_failures_name_the_path_and_the_cause(self):
        plain = os.path.join(self.tmp, "plain-file")
        with open(plain, "w"):
            pass
        dead = os.path.join(self.tmp, "dead.sock")
        listener = socket.socket(socket.AF_UNIX)
        listener.bind(dead)  # bound, never listening: connections are refused
        try:
            for path, cause in [(os.path.join(self.tmp, "nothing.sock"), "connect: No such file or directory"),
                                (plain, "connect: not a socket"), (self.tmp, "connect: not a socket"),
                                (dead, "connect: Connection refused")]:
                with self.subTest(path):
                    run = self.run_tool("ipfs", "key", "list", api="/unix" + path)
                    self.assertFails(run)
                    self.assertEqual(run.lines, ['Post "http://unix/api/v0/key/list?": dial unix %s: %s' % (path, cause)])
        finally:
            listener.close()


if __name__ == "__main__":
    unittest.main()
