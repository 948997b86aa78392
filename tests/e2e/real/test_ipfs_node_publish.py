"""ipfs publish against the real IPFS node: the CID the tool publishes for a local tree is the CID the node's
own client gives for it (ipfs add -r -Q), the key resolves to it, and failures of the node reach the user as
one line."""
import json
import sys
import os
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support.ipfs_node import IpfsNode, RealNodeTestCase, VersionProxy, local_tree  # noqa: E402


def make_tree(root, kind):
    """A local tree of one kind; gives nothing."""
    def w(rel, data=b""):
        p = os.path.join(root, rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)

    os.makedirs(root, exist_ok=True)
    if kind == "nested":
        w("index.html", b"<p>home</p>")
        w("a/b/c/deep.txt", b"deep")
        w("a/b/sibling.txt", b"sib")
        os.makedirs(os.path.join(root, "empty"))
        os.makedirs(os.path.join(root, "a", "empty-inner"))
        w(".git/config", b"secret")
        w("a/.hidden", b"secret")
        w(".env", b"secret")
    elif kind == "links":
        w("target.txt", b"t")
        w("sub/file.txt", b"f")
        os.symlink("target.txt", os.path.join(root, "inside"))
        os.symlink("../target.txt", os.path.join(root, "sub", "up"))
        os.symlink("sub", os.path.join(root, "folder-link"))
        os.symlink("/etc/hostname", os.path.join(root, "outside-absolute"))
        os.symlink("../../elsewhere", os.path.join(root, "outside-relative"))
        os.symlink("missing", os.path.join(root, "dangling"))
    elif kind == "names":
        for name in ["with space", "per%cent", "hash#tag", "quest?ion", "plus+sign", "amp&eq=", "semi;colon",
                     "quote\"d", "apo'strophe", "back\\slash", "tab\tname", "new\nline", "ctl\x01char", "cr\rname", "ünïcödé", "日本語",
                     "emoji-\U0001F600", "~tilde", "[brackets]", "colon:", "star*", "%2F", "+", "a b/c d"]:
            w(os.path.join(name, "f") if name.endswith("/c d") else name, name.encode())
        w("folder with space/inner #1.txt", b"inner")
    elif kind == "sizes":
        w("empty.bin")
        w("one.bin", b"x")
        w("chunk-edge.bin", os.urandom(256 * 1024))
        w("chunk-edge-plus.bin", os.urandom(256 * 1024 + 1))
        w("large.bin", os.urandom(5 * 1024 * 1024 + 123))
    elif kind == "empty":
        pass
    else:
        raise ValueError(kind)


class PublishFolder(RealNodeTestCase):
    def published_cid(self, run, shown):
        self.assertOk(run)
        added = [l for l in run.lines if l.startswith("Added ")]
        self.assertEqual(len(added), 1, run.lines)
        prefix = "Added %s /ipfs/" % shown
        self.assertTrue(added[0].startswith(prefix), added)
        return added[0][len(prefix):]

    def test_trees_get_the_cid_of_the_nodes_own_client(self):
        for kind in ("nested", "links", "names", "sizes", "empty"):
            with self.subTest(kind=kind):
                tree = os.path.join(self.work, kind)
                make_tree(tree, kind)
                run = self.run_tool("ipfs", "publish", "t-" + kind, kind)
                cid = self.published_cid(run, kind)
                self.assertEqual(cid, self.node.cli_add(tree))
                key_id, path = self.node_keys()["t-" + kind]
                self.assertEqual(run.lines[-1], "Published t-%s %s -> /ipfs/%s" % (kind, path, cid))
                self.assertEqual(self.node.resolve(key_id), "/ipfs/" + cid)
                self.assertEqual(self.saved()["t-" + kind], "/ipfs/" + cid)
                # read back from the node: the tree without its hidden entries
                self.assertEqual(self.node.tree("/ipfs/" + cid), local_tree(tree, hidden=False))

    def test_path_forms(self):
        make_tree(os.path.join(self.work, "site"), "nested")
        expected = self.node.cli_add(os.path.join(self.work, "site"))
        cases = [
            (".", os.path.join(self.work, "site")),
            ("./site", self.work),
            ("site/", self.work),
            ("site//", self.work),
            (os.path.join(self.work, "site"), "/"),
            ("../work/site/a/..", self.work),
        ]
        for given, cwd in cases:
            with self.subTest(path=given):
                run = self.run_tool("ipfs", "publish", "forms", given, cwd=cwd)
                self.assertEqual(self.published_cid(run, given), expected)

    def test_older_node_version_gets_the_other_header_form_and_the_same_tree(self):
        tree = os.path.join(self.work, "names")
        make_tree(tree, "names")
        make_tree(os.path.join(tree, "sizes"), "sizes")
        proxy = VersionProxy(self.node, "0.22.0")
        try:
            run = self.run_tool("ipfs", "publish", "old", "names", api=proxy.api)
            old_cid = self.published_cid(run, "names")
            self.assertGreater(proxy.headers_seen["abspath"], 10)
            # paths with a control character go in the encoded form all the same
            self.assertEqual(proxy.headers_seen["abspath-encoded"], 3)
        finally:
            proxy.stop()
        run = self.run_tool("ipfs", "publish", "new", "names")
        self.assertEqual(self.published_cid(run, "names"), old_cid)
        self.assertEqual(old_cid, self.node.cli_add(tree))


class PublishPaths(RealNodeTestCase):
    def test_single_file_and_ipfs_paths(self):
        self.write("page.html", "<h1>hello</h1>")
        run = self.run_tool("ipfs", "publish", "page", "page.html")
        self.assertOk(run)
        cid = self.node.cli_add(os.path.join(self.work, "page.html"))
        key_id, path = self.node_keys()["page"]
        self.assertEqual(run.lines, [
            "Generating key page", "Generated key page %s %s" % (key_id, path),
            "Adding page.html", "Added page.html /ipfs/" + cid,
            "Publishing page %s -> /ipfs/%s" % (path, cid), "Published page %s -> /ipfs/%s" % (path, cid)])
        self.assertEqual(self.node.resolve(key_id), "/ipfs/" + cid)

        make_tree(os.path.join(self.work, "tree"), "nested")
        tree_cid = self.node.cli_add(os.path.join(self.work, "tree"))
        for given, resolved in [("/ipfs/" + tree_cid, "/ipfs/" + tree_cid),
                                # cleaned, with the trailing slash kept
                                ("/ipfs/%s//a/./b/" % tree_cid, "/ipfs/%s/a/b/" % tree_cid)]:
            with self.subTest(path=given):
                run = self.run_tool("ipfs", "publish", "page", given)
                self.assertOk(run)
                self.assertEqual(run.lines, ["Publishing page %s -> %s" % (path, given),
                                             "Published page %s -> %s" % (path, given)])
                self.assertEqual(self.node.resolve(key_id), resolved)
                self.assertEqual(self.saved()["page"], given)

    def test_republish_of_several_keys(self):
        paths = {}
        for i in range(5):
            self.write("c%d.txt" % i, "content %d" % i)
            paths["k%d" % i] = "/ipfs/" + self.node.cli_add(os.path.join(self.work, "c%d.txt" % i))
        for key, path in paths.items():
            self.assertOk(self.run_tool("ipfs", "publish", key, path))
        # the node forgets nothing, but the records are made anew: publish other content meanwhile
        other = "/ipfs/" + self.node.cli_add(os.path.join(self.work, "c0.txt"))
        keys = self.node_keys()
        for key in paths:
            self.node.cli("name", "publish", "--key", key, other)
        run = self.run_tool("ipfs", "publish")
        self.assertOk(run)
        for key, path in paths.items():
            self.assertIn("Published %s %s -> %s" % (key, keys[key][1], path), run.lines)
            self.assertEqual(self.node.resolve(keys[key][0]), path)
        self.assertEqual(len(run.lines), 2 * len(paths))
        self.assertEqual(self.saved(), paths)

    def test_republish_goes_on_past_a_failing_key_and_recreates_a_removed_one(self):
        self.write("r.txt", "r")
        path = "/ipfs/" + self.node.cli_add(os.path.join(self.work, "r.txt"))
        self.assertOk(self.run_tool("ipfs", "publish", "gone", path))
        old_id = self.node_keys()["gone"][0]
        self.node.cli("key", "rm", "gone")
        os.makedirs(self.config, exist_ok=True)
        saved = {"gone": path, "bad": "/ipfs/", "local": "r.txt"}
        with open(self.state_path(), "w") as f:
            json.dump({"publishPathByKeyName": saved}, f)
        run = self.run_tool("ipfs", "publish")
        self.assertFails(run)
        self.assertIn('invalid path "/ipfs/": path does not have enough components', run.lines)
        keys = self.node_keys()
        self.assertNotEqual(keys["gone"][0], old_id)
        self.assertIn("Generated key gone %s %s" % keys["gone"], run.lines)
        self.assertIn("Published gone %s -> %s" % (keys["gone"][1], path), run.lines)
        self.assertEqual(self.node.resolve(keys["gone"][0]), path)
        self.assertEqual(self.node.resolve(keys["local"][0]), path)  # the local file's CID, added first
        self.assertEqual(self.saved(), {"gone": path, "bad": "/ipfs/", "local": path})

    def test_republish_of_many_keys_under_a_low_descriptor_limit(self):
        # far more keys than descriptors: they are published a few at a time, every one of them
        count, limit = 300, 128
        self.write("m.txt", "m")
        path = "/ipfs/" + self.node.cli_add(os.path.join(self.work, "m.txt"))
        saved = {"many-%03d" % i: path for i in range(count)}
        for key in saved:
            self.node.rpc("key/gen", key, type="ed25519")
        os.makedirs(self.config, exist_ok=True)
        with open(self.state_path(), "w") as f:
            json.dump({"publishPathByKeyName": saved}, f)
        run = self.run_tool("ipfs", "publish", wrapper=("prlimit", "--nofile=%d" % limit))
        self.assertOk(run)
        keys = self.node_keys()
        self.assertEqual(sorted(run.lines), sorted("%s %s %s -> %s" % (verb, key, keys[key][1], path)
                                                   for key in saved for verb in ("Publishing", "Published")))
        self.assertEqual(self.saved(), saved)
        for key in ("many-000", "many-%03d" % (count - 1)):
            self.assertEqual(self.node.resolve(keys[key][0]), path)


class NodeErrors(RealNodeTestCase):
    def test_refusals_of_the_node_are_one_line_and_keep_the_state(self):
        self.write("x.txt", "x")
        self.assertOk(self.run_tool("ipfs", "publish", "keep", "x.txt"))
        state = self.read_state()
        not_utf8 = 'invalid key name "bad\\xffname": not valid UTF-8'
        cases = [
            # (words, lines before the error, error line)
            (["publish", "", "x.txt"], ["Generating key "], "key name must be at least one character"),
            (["publish", "add", "", "/x", "x.txt"], ["Generating key "], "key name must be at least one character"),
            # a place below a file (the tree published under keep is the file itself)
            (["publish", "add", "keep", "/x.txt/inner", "x.txt"], None, "Failed to create new folder: files/mkdir: "),
            (["publish", "keep", "/ipfs/bafkqaaa"], [], None),
            # a key name that is not UTF-8 comes back from the node (and would go into the state file) with
            # its bad bytes replaced: no such key is made
            (["key", "generate", "bad\udcffname"], [], not_utf8),
            (["publish", "bad\udcffname", "x.txt"], [], not_utf8),
            (["publish", "add", "bad\udcffname", "/x", "x.txt"], [], not_utf8),
        ]
        for words, before, line in cases:
            with self.subTest(words=words):
                run = self.run_tool("ipfs", *words)
                if line is None:
                    # the node publishes a CID it does not hold (with resolve=false nothing is fetched)
                    self.assertOk(run)
                    self.assertEqual(self.saved()["keep"], "/ipfs/bafkqaaa")
                    self.assertOk(self.run_tool("ipfs", "publish", "keep", "x.txt"))
                    continue
                self.assertFails(run)
                if before is not None:
                    self.assertEqual(run.lines, before + [line])
                else:
                    self.assertTrue(run.lines[-1].startswith(line), run.lines)
                    self.assertEqual([l for l in run.lines if l.startswith("Failed")], run.lines[-1:])
                self.assertEqual(self.read_state(), state)
        self.assertFalse(self.node.mfs_exists("/_orvane/keep"))
        self.assertEqual(sorted(self.node_keys()), ["keep", "self"])

    def test_a_connection_without_a_descriptor_names_the_reason(self):
        # the descriptor limit is raised one at a time from where the tool can barely start: at some point
        # the only descriptor missing is the connection's socket, which the error line then names
        reasons = []
        for limit in range(4, 16):
            run = self.run_tool("ipfs", "key", "list", wrapper=("prlimit", "--nofile=%d" % limit))
            if run.rc == 0:
                break
            reasons += [l for l in run.lines if l.startswith('Post "http://127.0.0.1:%d/' % self.node.port)]
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertTrue(reasons, "no limit left the tool without the connection's socket alone")
        for line in reasons:
            self.assertTrue(line.endswith(": socket: Too many open files"), line)


class NodeStoppedMidUpload(unittest.TestCase):
    """A node that ends while a folder is uploaded: one line, exit status 1, ipfs.json unchanged. The upload
    goes through a counting relay, so the node is stopped (by its pid) once 20 MiB have reached it."""

    def test_node_stopped_mid_upload(self):
        node = IpfsNode().start()
        case = RealNodeTestCase("run")
        case.node = node
        proxy = VersionProxy(node, version=None)
        try:
            case.setUp()
            case.write("a.txt", "a")
            case.assertOk(case.run_tool("ipfs", "publish", "k", "a.txt"))
            state = case.read_state()
            big = os.path.join(case.work, "big")
            os.makedirs(big)
            block = os.urandom(1 << 20)
            for i in range(200):
                with open(os.path.join(big, "f%03d" % i), "wb") as f:
                    f.write(block[:8] + i.to_bytes(4, "little") + block[12:])

            def stop_when_uploading():
                deadline = time.monotonic() + 300
                while proxy.bytes_up < (20 << 20) and time.monotonic() < deadline:
                    time.sleep(0.01)
                node.stop()

            stopper = threading.Thread(target=stop_when_uploading)
            stopper.start()
            run = case.run_tool("ipfs", "publish", "k", "big", api=proxy.api)
            stopper.join()
            case.assertFails(run)
            self.assertEqual(run.lines[0], "Adding big")
            self.assertEqual(len(run.lines), 2, run.lines)
            # the node, shutting down, either still answers with its own error or just drops the connection
            self.assertTrue(run.lines[1].startswith('Post "http://127.0.0.1:%d/api/v0/add?recursive=true": '
                                                    % proxy.port) or "datastore closed" in run.lines[1], run.lines)
            self.assertEqual(case.read_state(), state)
        finally:
            proxy.stop()
            case.tearDown()
            node.cleanup()


if __name__ == "__main__":
    unittest.main()
