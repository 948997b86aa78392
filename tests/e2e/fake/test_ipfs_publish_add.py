"""ipfs publish add <key> <inPath> <path>: staging in the node's MFS, against the fake node."""
import json
import sys
import os
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support.ipfs_fake import IpfsTestCase  # noqa: E402

BOOM = dict(status=500, body='{"Message":"boom","Code":0,"Type":"error"}')


class PublishAdd(IpfsTestCase):
    def publish_site(self):
        self.write("site/index.html", "home")
        self.write("site/blog/old.html", "old")
        run = self.run_tool("ipfs", "publish", "site", "site")
        self.assertOk(run)
        return json.loads(self.read_state())["publishPathByKeyName"]["site"]

    def published_tree(self, key="site"):
        path = self.node.published[key]
        self.assertTrue(path.startswith("/ipfs/"))
        return self.node.tree_of(path[len("/ipfs/"):])

    def test_with_a_previous_record_and_a_local_folder(self):
        previous = self.publish_site()
        self.write("post1/index.html", "post")
        start = len(self.node.requests)
        run = self.run_tool("ipfs", "publish", "add", "site", "/blog/post1", "post1")
        self.assertOk(run)
        added = run.lines[1].split(" ")[2]
        new_root = run.lines[16].split(" : ")[1]
        key = self.key_path("site")
        root = "/_orvane/site"
        self.assertEqual(run.lines, [
            "Adding post1",
            "Added post1 " + added,
            "Creating root folder " + root,
            "Created root folder " + root,
            "Getting previously published path of site",
            "Got previously published path site : " + previous,
            "Removing previous root folder " + root,
            "Removed previous root folder " + root,
            "Copying root folder %s to %s" % (previous, root),
            "Copied root folder %s to %s" % (previous, root),
            "Creating parent /_orvane/site/blog",
            "Created parent /_orvane/site/blog",
            "Removing previous /_orvane/site/blog/post1 if present",
            "Putting %s -> /_orvane/site/blog/post1" % added,
            "Put %s -> /_orvane/site/blog/post1" % added,
            "Getting root folder CID of " + root,
            "Got root folder CID %s : %s" % (root, new_root),
            "Publishing site %s -> %s" % (key, new_root),
            "Published site %s -> %s" % (key, new_root),
        ])
        calls = [(r.command, r.args(), dict((k, v) for k, v in r.query if k != "arg"))
                 for r in self.node.requests[start:]]
        self.assertEqual(calls, [
            ("key/list", [], {}),
            ("version", [], {}),
            ("add", [], {"recursive": "true"}),
            ("files/mkdir", [root], {"parents": "true"}),
            ("files/rm", [root], {"force": "true"}),
            ("files/cp", [previous, root], {}),
            ("files/mkdir", ["/_orvane/site/blog"], {"parents": "true"}),
            ("files/rm", ["/_orvane/site/blog/post1"], {"force": "true"}),
            ("files/cp", [added, "/_orvane/site/blog/post1"], {}),
            ("files/stat", [root], {}),
            ("files/rm", [root], {"force": "true"}),
            ("name/publish", [new_root], {"key": "site", "allow-offline": "false", "lifetime": "24h0m0s",
                                          "resolve": "false"}),
        ])
        self.assertEqual(self.published_tree(), {
            "index.html": b"home", "blog": {"old.html": b"old", "post1": {"index.html": b"post"}}})
        self.assertEqual(self.node.mfs_tree(), {"_orvane": {}})
        self.assertEqual(json.loads(self.read_state())["publishPathByKeyName"], {"site": new_root})

    def test_each_node_call_failing_once(self):
        previous = self.publish_site()
        state = self.read_state()
        self.write("p.txt", "p")
        root = "/_orvane/site"
        cases = [
            # (command, nth call, error line, staging folder left behind)
            ("files/mkdir", 1, "Failed to create root folder %s: files/mkdir: boom" % root, False),
            ("files/rm", 1, "Failed to remove previous root folder %s: files/rm: boom" % root, False),
            ("files/cp", 1, "Failed to copy root folder %s to %s: files/cp: boom" % (previous, root), False),
            ("files/mkdir", 2, "Failed to create new folder: files/mkdir: boom", False),
            ("files/rm", 2, "Failed to remove previous %s/blog/p: files/rm: boom" % root, False),
            ("files/cp", 2, "Failed to copy files: files/cp: boom", False),
            ("files/stat", 1, "Failed to get root folder CID: files/stat: boom", False),
            ("files/rm", 3, "Failed to remove root folder: files/rm: boom", True),
            ("name/publish", 1, "boom", False),
        ]
        for command, nth, line, left in cases:
            with self.subTest(command=command, nth=nth):
                self.node.calls = {}
                self.node.published.pop("site", None)
                self.node.script(command, nth=nth, **BOOM)
                run = self.run_tool("ipfs", "publish", "add", "site", "/blog/p", "p.txt")
                self.assertFails(run)
                self.assertEqual(run.lines[-1], line)
                self.assertEqual([l for l in run.lines if l == line], [line])
                self.assertNotIn("site", self.node.published)
                self.assertEqual(self.read_state(), state)
                # a failed run removes its staging folder again, unless that very removal failed
                self.assertEqual("site" in (self.node.mfs_tree("/_orvane") or {}), left)
        with self.subTest("empty Hash"):
            self.node.script("files/stat", body='{"Hash":""}')
            run = self.run_tool("ipfs", "publish", "add", "site", "/blog/p", "p.txt")
            self.assertFails(run)
            self.assertEqual(run.lines[-1], "Failed to get root folder CID: %s : The Hash is empty" % root)
            self.assertEqual(self.read_state(), state)

    def test_leftover_staging_folder_is_replaced_when_a_record_exists(self):
        previous = self.publish_site()
        self.write("p.txt", "p")
        # the removal of the staging folder fails after the failed stat: the folder is left behind
        self.node.script("files/stat", **BOOM)
        self.node.script("files/rm", nth=3, **BOOM)
        self.node.calls = {}
        run = self.run_tool("ipfs", "publish", "add", "site", "/left", "p.txt")
        self.assertFails(run)
        self.assertEqual(run.lines[-2:], ["Failed to get root folder CID: files/stat: boom",
                                          "Failed to remove root folder: files/rm: boom"])
        self.assertIn("left", self.node.mfs_tree("/_orvane/site"))
        run = self.run_tool("ipfs", "publish", "add", "site", "/right", "p.txt")
        self.assertOk(run)
        tree = self.published_tree()
        self.assertNotIn("left", tree)
        self.assertEqual(tree["right"], b"p")
        self.assertNotEqual(self.node.published["site"], previous)


if __name__ == "__main__":
    unittest.main()
