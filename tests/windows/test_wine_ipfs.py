"""The ipfs commands of the Windows build under Wine against the real IPFS node over TCP: key list and key
generate give the node's own IDs, publish of a local tree gives the CID of the node's own client (and of the
Linux build, when given), publish add places content into the previous tree (with the Windows rule for a
backslash in the place), and the re-publish of every saved key publishes them all again."""
import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))  # the support package
from support import wine as ws  # noqa: E402
from support.core import write_tree  # noqa: E402
from support.ipfs_node import RealNodeTestCase  # noqa: E402

# Names a Windows file system can hold (no control characters, none of \ / : * ? " < > |), hidden entries
# (left out of the publish), an empty folder, and sizes around the node's chunk size.
TREE = {
    "index.html": b"<p>home</p>",
    "a": {"b": {"c": {"deep.txt": b"deep"}, "sibling.txt": b"sib"}, "empty-inner": {}, ".hidden": b"secret"},
    "empty": {},
    ".git": {"config": b"secret"},
    "with space": b"s", "per%cent": b"p", "hash#tag": b"h", "plus+sign": b"+", "amp&eq=": b"&", "semi;colon": b";",
    "apo'strophe": b"'", "~tilde": b"~", "[brackets]": b"[", "ünïcödé": "ü".encode(), "日本語": b"j",
    "emoji-\U0001F600": b"e", "folder with space": {"inner #1.txt": b"inner"},
    "sizes": {"empty.bin": b"", "chunk-edge.bin": bytes(range(256)) * 1024,
              "chunk-edge-plus.bin": bytes(range(256)) * 1024 + b"!", "large.bin": b"0123456789" * 300001},
}


def setUpModule():
    ws.require_wine()


class WineIpfs(RealNodeTestCase):
    tool_timeout = 600

    def run_exe(self, *args, cwd=None):
        env = {"IPFS_API": self.api, "ORVANE_CONFIG_DIR": ws.winpath(self.config)}
        return ws.run_exe(list(args), env=env, timeout=self.tool_timeout, cwd=cwd or self.work)

    def test_keys_match_the_node(self):
        names = ["site", "my key", "ключ-日本", "a%2Fb#?&=+"]
        for name in names:
            run = self.run_exe("ipfs", "key", "generate", name)
            self.assertOk(run)
            key_id, path = self.node_keys()[name]
            self.assertEqual(run.lines, ["Generating key " + name, "Generated key %s %s %s" % (name, key_id, path)])
        run = self.run_exe("ipfs", "key", "list")
        self.assertOk(run)
        self.assertEqual(run.lines[0], "Name ID Path")
        listed = {}
        for line in run.lines[1:]:
            name, key_id, path = line.rsplit(" ", 2)
            listed[name] = (key_id, path)
        self.assertEqual(listed, self.node_keys())
        self.assertTrue(set(names) <= set(listed))

    def test_publish_of_a_tree_gives_the_cid_of_the_node_and_of_the_linux_build(self):
        tree = os.path.join(self.work, "site")
        write_tree(tree, TREE)
        expected = self.node.cli_add(tree).strip()
        # the path typed in its Windows forms: relative with a backslash, absolute with a drive letter
        for given, cwd in (("site", self.work), (".\\site\\", self.work), (ws.winpath(tree), "/")):
            with self.subTest(path=given):
                run = self.run_exe("ipfs", "publish", "tree", given, cwd=cwd)
                self.assertOk(run)
                added = [l for l in run.lines if l.startswith("Added ")]
                self.assertEqual(added, ["Added %s /ipfs/%s" % (given, expected)], run.lines)
                key_id, path = self.node_keys()["tree"]
                self.assertEqual(run.lines[-1], "Published tree %s -> /ipfs/%s" % (path, expected))
                self.assertEqual(self.node.resolve(key_id), "/ipfs/" + expected)
                self.assertEqual(self.saved()["tree"], "/ipfs/" + expected)
        linux = ws.run_linux(["ipfs", "publish", "tree-linux", "site"], cwd=self.work,
                             env={"IPFS_API": self.api, "ORVANE_CONFIG_DIR": os.path.join(self.tmp, "linux")})
        if linux is not None:
            self.assertEqual(linux.rc, 0, linux.stderr)
            self.assertIn("Added site /ipfs/" + expected, linux.lines)

    def test_publish_add_into_the_previous_tree(self):
        write_tree(os.path.join(self.work, "base"), {"index.html": b"base", "docs": {"old.txt": b"old"}})
        write_tree(os.path.join(self.work, "post"), {"index.html": b"post"})
        self.assertOk(self.run_exe("ipfs", "publish", "blog", "base"))
        previous = self.saved()["blog"]
        with open(os.path.join(self.work, "note.txt"), "wb") as f:
            f.write(b"note")
        run = self.run_exe("ipfs", "publish", "add", "blog", "/posts/one/", "post")
        self.assertOk(run)
        self.assertIn("Got previously published path blog : " + previous, run.lines)
        self.assertEqual(self.node.tree(self.saved()["blog"]), {
            "index.html": b"base", "docs": {"old.txt": b"old"}, "posts": {"one": {"index.html": b"post"}}})
        # On Windows the backslash separates too: the parent is cut before it, so a folder "b" is made beside
        # the entry "b\c" (elsewhere the parent would be "/x" alone).
        run = self.run_exe("ipfs", "publish", "add", "blog", "/x/b\\c", "note.txt")
        self.assertOk(run)
        self.assertIn("Creating parent /_orvane/blog/x/b", run.lines)
        tree = self.node.tree(self.saved()["blog"])
        self.assertEqual(tree["x"], {"b": {}, "b\\c": b"note"})
        key_id, _ = self.node_keys()["blog"]
        self.assertEqual(self.node.resolve(key_id), self.saved()["blog"])

    def test_republish_of_every_saved_key(self):
        paths = {}
        for i in range(4):
            with open(os.path.join(self.work, "c%d.txt" % i), "w") as f:
                f.write("content %d" % i)
            paths["k%d" % i] = "/ipfs/" + self.node.cli_add(os.path.join(self.work, "c%d.txt" % i))
            self.assertOk(self.run_exe("ipfs", "publish", "k%d" % i, paths["k%d" % i]))
        other = paths["k0"]
        keys = self.node_keys()
        for key in paths:
            self.node.cli("name", "publish", "--key", key, other)
        run = self.run_exe("ipfs", "publish")
        self.assertOk(run)
        self.assertEqual(len(run.lines), 2 * len(paths), run.lines)
        for key, path in paths.items():
            self.assertIn("Published %s %s -> %s" % (key, keys[key][1], path), run.lines)
            self.assertEqual(self.node.resolve(keys[key][0]), path)
        with open(self.state_path()) as f:
            self.assertEqual(json.load(f)["publishPathByKeyName"], paths)


if __name__ == "__main__":
    unittest.main()
