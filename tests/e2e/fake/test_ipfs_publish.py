"""ipfs publish <key> <path> and the re-publish of every saved key, against the fake node."""
import json
import sys
import os
import re
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support.ipfs_fake import IpfsTestCase, new_peer_id  # noqa: E402

CID_DIR = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354"
CID_V0 = "QmUNLLsPACCz1vLxQVkXqqLX5R1X345qqfHbsf67hvA3Nn"


def part_names(req):
    out = []
    for p in req.parts:
        cd = p["headers"]["content-disposition"]
        out.append(urllib.parse.unquote_plus(re.search(r'filename="([^"]*)"', cd).group(1)))
    return out


class PublishFile(IpfsTestCase):
    def test_new_key_and_a_local_file(self):
        self.write("page.html", b"<h1>hello</h1>")
        run = self.run_tool("ipfs", "publish", "site", "page.html")
        self.assertOk(run)
        add = self.node.requests_for("add")[0]
        cid = json.loads(add_reply_hash(self.node, add))
        path = "/ipfs/" + cid
        self.assertEqual(run.lines, [
            "Generating key site",
            "Generated key site %s %s" % (self.node.keys["site"], self.key_path("site")),
            "Adding page.html",
            "Added page.html %s" % path,
            "Publishing site %s -> %s" % (self.key_path("site"), path),
            "Published site %s -> %s" % (self.key_path("site"), path),
        ])
        # one part, no mode or time, empty name and absolute path, the file's bytes
        self.assertEqual(add.raw_path, "/api/v0/add?")
        self.assertTrue(add.chunked)
        self.assertTrue(add.header("Content-Type").startswith("multipart/form-data; boundary="))
        self.assertEqual(add.header("Content-Disposition"), 'form-data; name="files"')
        self.assertEqual(len(add.parts), 1)
        part = add.parts[0]
        self.assertEqual(part["headers"]["content-disposition"], 'form-data; name="file"; filename=""')
        self.assertEqual(part["headers"]["content-type"], "application/octet-stream")
        self.assertEqual(part["headers"]["abspath-encoded"], "")
        self.assertEqual(part["body"], b"<h1>hello</h1>")
        self.assertEqual(self.node.commands(), ["key/list", "key/gen", "version", "add", "name/publish"])
        pub = self.node.requests_for("name/publish")[0]
        self.assertEqual(pub.raw_query,
                         "allow-offline=false&arg=%s&key=site&lifetime=24h0m0s&resolve=false"
                         % urllib.parse.quote(path, safe=""))
        self.assertEqual(self.read_state(), '{\n  "publishPathByKeyName": {\n    "site": "%s"\n  }\n}\n' % path)

    def test_refused_paths_and_missing_files(self):
        cases = [
            ("/ipfs/", ['invalid path "/ipfs/": path does not have enough components']),
            ("/ipfs/notacid", None),
            ("missing.txt", ["Adding missing.txt", "lstat missing.txt: No such file or directory"]),
            ("/IPFS/" + CID_DIR, ["Adding /IPFS/" + CID_DIR,
                                  "lstat /IPFS/%s: No such file or directory" % CID_DIR]),
            ("ipfs/" + CID_DIR, ["Adding ipfs/" + CID_DIR, "lstat ipfs/%s: No such file or directory" % CID_DIR]),
        ]
        for path, lines in cases:
            with self.subTest(path):
                run = self.run_tool("ipfs", "publish", "self", path)
                self.assertFails(run)
                if lines is None:
                    self.assertEqual(len(run.lines), 1)
                    self.assertTrue(run.lines[0].startswith('invalid path "/ipfs/notacid": '), run.lines)
                else:
                    self.assertEqual(run.lines, lines)
        self.assertEqual(self.node.requests_for("name/publish"), [])
        self.assertEqual(self.node.requests_for("add"), [])
        self.assertFalse(os.path.exists(self.state_path()))

    def test_failed_key_listing_still_creates_and_publishes_but_fails_the_run(self):
        self.node.script("key/list", status=500, body='{"Message":"listing broke","Code":0,"Type":"error"}')
        run = self.run_tool("ipfs", "publish", "self", "/ipfs/" + CID_DIR)
        self.assertEqual(run.rc, 1)
        self.assertEqual(run.lines[0], "listing broke")
        self.assertEqual(run.lines[1], "Generating key self")
        self.assertEqual(run.lines[2], "cannot create key with name 'self'")
        self.assertEqual(len(run.lines), 3)
        self.assertEqual(self.node.requests_for("name/publish"), [])

    def test_version_decides_the_absolute_path_header(self):
        folder = self.write("v/site/a b.txt", "x")
        folder = os.path.dirname(folder)
        for version, header, value in [("0.22.0", "abspath", os.path.join(folder, "a b.txt")),
                                       ("0.23.0-dev", "abspath-encoded",
                                        urllib.parse.quote_plus(os.path.join(folder, "a b.txt"))),
                                       ("0.29.0", "abspath-encoded", None)]:
            with self.subTest(version):
                self.node.version = version
                before = len(self.node.requests_for("add"))
                run = self.run_tool("ipfs", "publish", "self", folder)
                self.assertOk(run)
                add = self.node.requests_for("add")[before]
                headers = add.parts[1]["headers"]
                self.assertIn(header, headers)
                self.assertEqual(len([h for h in headers if h.startswith("abspath")]), 1)
                if value is not None:
                    self.assertEqual(headers[header], value)


def add_reply_hash(node, add_request):
    """The Hash the fake gave for a single-file add (its content's CID)."""
    from fake_ipfs_node import cid_v1
    import hashlib
    return json.dumps(cid_v1(0x55, hashlib.sha256(add_request.parts[0]["body"]).digest()))


class PublishFolder(IpfsTestCase):
    def test_folder_with_dot_entries_and_a_link(self):
        self.write("public/index.html", "<p>home</p>", mode=0o640)
        self.write("public/css/site.css", "body{}")
        self.write("public/.git/config", "secret")
        self.write("public/.env", "secret")
        self.write("public/css/.cache", "secret")
        os.symlink("index.html", os.path.join(self.work, "public", "home"))
        os.chmod(os.path.join(self.work, "public", "css"), 0o750)
        run = self.run_tool("ipfs", "publish", "self", "public")
        self.assertOk(run)
        add = self.node.requests_for("add")[0]
        self.assertEqual(add.raw_query, "recursive=true")
        self.assertEqual(part_names(add), ["public", "public/css", "public/css/site.css", "public/home",
                                           "public/index.html"])
        root_cid = run.lines[1].rsplit("/", 1)[1]
        self.assertEqual(run.lines[1], "Added public /ipfs/" + root_cid)
        self.assertEqual(self.node.tree_of(root_cid), {
            "css": {"site.css": b"body{}"}, "home": ("link", "index.html"), "index.html": b"<p>home</p>"})
        modes = {}
        for name, p in zip(part_names(add), add.parts):
            cd = p["headers"]["content-disposition"]
            modes[name] = (re.search(r"mode=(\d+)", cd).group(1), p["headers"]["content-type"])
            st = os.lstat(os.path.join(self.work, name))
            self.assertIn("&mtime=%d" % int(st.st_mtime), cd)
            if st.st_mtime_ns % 10**9:
                self.assertIn("&mtime-nsecs=%d" % (st.st_mtime_ns % 10**9), cd)
        self.assertEqual(modes["public/css"], ("020000000750", "application/x-directory"))
        self.assertEqual(modes["public/home"], ("01000000777", "application/symlink"))
        self.assertEqual(modes["public/index.html"], ("0640", "application/octet-stream"))
        self.assertNotIn(b"secret", add.body)
        self.assertIn('"self": "/ipfs/%s"' % root_cid, self.read_state())

    def test_add_failures_give_one_line_and_keep_the_state(self):
        self.write_state({"other": "/ipfs/" + CID_DIR})
        before = self.read_state()
        self.write("tree/big.bin", os.urandom(4 << 20))
        self.write("tree/small.txt", "s")
        url = self.node.base_url + "/api/v0/add?recursive=true"
        cases = [
            ("node closes mid-upload", "add", dict(close_mid_upload=100000), 'Post "%s": ' % url),
            ("stream error trailer", "add", dict(chunks=['{"Name":"tree","Hash":"%s"}\n' % CID_DIR],
                                                 trailer="add failed halfway"), "add failed halfway"),
            ("no results", "add", dict(chunks=[""]), "no results received"),
            ("last object without Hash", "add", dict(chunks=['{"Hash":"%s"}{"Name":"x"}' % CID_DIR]),
             "no results received"),
            ("truncated stream", "add", dict(chunks=['{"Hash":"%s"}{"Hash":' % CID_DIR]), None),
            ("not json", "add", dict(chunks=["<html>"]), None),
            ("json error", "add", dict(status=500, body='{"Message":"disk full","Code":0,"Type":"error"}'),
             "add: disk full"),
            ("version fails", "version", dict(status=404, content_type="text/plain", body="nope"),
             "version: command not found"),
            ("version not semantic", "version", dict(body='{"Version":"v0.24"}'), 'invalid semantic version "v0.24"'),
        ]
        for label, command, reply, line in cases:
            with self.subTest(label):
                self.node.script(command, **reply)
                run = self.run_tool("ipfs", "publish", "self", "tree")
                self.assertFails(run)
                self.assertEqual(run.lines[0], "Adding tree")
                self.assertEqual(len(run.lines), 2, run.lines)
                if line is not None:
                    self.assertTrue(run.lines[1].startswith(line), run.lines)
                self.assertEqual(self.read_state(), before)
        self.assertEqual(self.node.requests_for("name/publish"), [])

    def test_fifo_in_the_tree_fails_the_upload_with_its_type(self):
        self.write("tree/a.txt", "a")
        os.mkfifo(os.path.join(self.work, "tree", "pipe"), 0o644)
        run = self.run_tool("ipfs", "publish", "self", "tree")
        self.assertFails(run)
        self.assertEqual(run.lines[1], 'Post "%s/api/v0/add?recursive=true": unrecognized file type for tree/pipe: '
                         'prw-r--r--' % self.node.base_url)

    def test_a_fifo_or_a_device_at_the_top_is_refused_before_it_is_opened(self):
        os.mkfifo(os.path.join(self.work, "f"), 0o644)  # no writer: opening it for reading would wait forever
        os.symlink("f", os.path.join(self.work, "link-to-f"))
        for path, mode in [("./f", "prw-r--r--"), ("link-to-f", "prw-r--r--"), ("/dev/zero", "Dcrw-rw-rw-")]:
            with self.subTest(path):
                run = self.run_tool("ipfs", "publish", "self", path, timeout=30)
                self.assertFails(run)
                self.assertEqual(run.lines, ["Adding " + path, "unrecognized file type for %s: %s" % (path, mode)])
        self.assertEqual(self.node.requests_for("add"), [])
        self.assertFalse(os.path.exists(os.path.join(self.config, "ipfs.json")))


class Republish(IpfsTestCase):
    def test_every_saved_key_in_parallel_and_every_entry_kept(self):
        self.node.keys["a"] = new_peer_id()
        self.node.keys["b"] = new_peer_id()
        self.node.publish_delay = 1.0
        self.write("local.txt", "hand edited")
        saved = {"a": "/ipfs/" + CID_DIR, "b": "/ipfs/%s/x/" % CID_V0, "gone": "/ipfs/" + CID_DIR,
                 "local": "local.txt"}
        self.write_state(saved)
        run = self.run_tool("ipfs", "publish")
        self.assertOk(run)
        self.assertEqual(self.node.max_concurrent_publishes, 4)
        for key in ("a", "b", "gone"):
            path = saved[key]
            self.assertIn("Publishing %s %s -> %s" % (key, self.key_path(key), path), run.lines)
            self.assertIn("Published %s %s -> %s" % (key, self.key_path(key), path), run.lines)
        self.assertIn("Generating key gone", run.lines)
        self.assertIn("Generating key local", run.lines)
        self.assertIn("Adding local.txt", run.lines)
        self.assertEqual(len(run.lines), 4 * 2 + 2 * 2 + 2)
        state = json.loads(self.read_state())["publishPathByKeyName"]
        self.assertEqual(set(state), {"a", "b", "gone", "local"})
        for key in ("a", "b", "gone"):
            self.assertEqual(state[key], saved[key])
        self.assertTrue(state["local"].startswith("/ipfs/b"))
        self.assertEqual(self.node.published["local"], state["local"])

    def test_nothing_saved(self):
        for content in (None, '{\n  "publishPathByKeyName": {}\n}\n', '{\n  "publishPathByKeyName": null\n}\n'):
            with self.subTest(content):
                if content is not None:
                    os.makedirs(self.config, exist_ok=True)
                    with open(self.state_path(), "w") as f:
                        f.write(content)
                run = self.run_tool("ipfs", "publish")
                self.assertOk(run)
                self.assertEqual(run.lines, [])
        self.assertEqual(self.node.requests, [])


if __name__ == "__main__":
    unittest.main()
