"""ipfs publish add <key> <inPath> <path>: staging in the node's MFS, against the fake node."""
import json
import os
import unittest

from ipfs_support import IpfsTestCase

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

    def test_without_a_previous_record(self):
        self.write("note.txt", "n")
        run = self.run_tool("ipfs", "publish", "add", "fresh", "/docs/", "note.txt")
        self.assertOk(run)
        self.assertEqual(run.lines[:2], ["Generating key fresh", run.lines[1]])
        self.assertIn("No previously published path found for fresh", run.lines)
        self.assertNotIn("Removing previous root folder /_orvane/fresh", run.lines)
        self.assertIn("Creating parent /_orvane/fresh", run.lines)
        self.assertIn("Removing previous /_orvane/fresh/docs if present", run.lines)
        self.assertEqual(self.published_tree("fresh"), {"docs": b"n"})

    def test_place_without_leading_slash_is_taken_from_the_root(self):
        previous = self.publish_site()
        self.write("doc.txt", "d")
        run = self.run_tool("ipfs", "publish", "add", "site", "docs", "doc.txt")
        self.assertOk(run)
        self.assertIn("Removing previous /_orvane/site/docs if present", run.lines)
        self.assertIn("Creating parent /_orvane/site", run.lines)
        tree = self.published_tree()
        self.assertEqual(tree["docs"], b"d")
        self.assertEqual(tree["index.html"], b"home")
        # nothing was left beside the staging folder
        self.assertEqual(self.node.mfs_tree(), {"_orvane": {}})
        self.assertNotEqual(self.node.published["site"], previous)

    def test_root_place_replaces_the_whole_tree(self):
        self.publish_site()
        self.write("only.txt", "only")
        for in_path in ("", "///"):
            with self.subTest(in_path=in_path):
                run = self.run_tool("ipfs", "publish", "add", "site", in_path, "only.txt")
                self.assertOk(run)
                self.assertIn("Creating parent /_orvane", run.lines)
                self.assertIn("Removing previous /_orvane/site if present", run.lines)
                added = run.lines[1].split(" ")[2]
                # a single file as the whole tree: the published path is the file's
                self.assertEqual(self.node.published["site"], added)

    def test_ipfs_path_is_copied_in_unchanged(self):
        self.write("x.txt", "x")
        first = self.run_tool("ipfs", "publish", "src", "x.txt")
        self.assertOk(first)
        content = first.lines[3].split(" ")[2]
        run = self.run_tool("ipfs", "publish", "add", "self", "/a/b/x", content)
        self.assertOk(run)
        self.assertFalse(any(l.startswith("Adding") or l.startswith("Added") for l in run.lines))
        self.assertIn("Putting %s -> /_orvane/self/a/b/x" % content, run.lines)
        self.assertIn("No previously published path found for self", run.lines)
        self.assertEqual(self.published_tree("self"), {"a": {"b": {"x": b"x"}}})

    def test_unopenable_state_file_goes_on_without_a_previous_tree(self):
        os.makedirs(self.state_path())  # a folder where the file should be: it opens but cannot be read
        self.write("n.txt", "n")
        run = self.run_tool("ipfs", "publish", "add", "self", "/n", "n.txt")
        self.assertFails(run)
        read_error = "read %s: Is a directory" % self.state_path()
        i = run.lines.index("Getting previously published path of self")
        self.assertEqual(run.lines[i + 1:i + 3], [read_error, "No previously published path"])
        self.assertTrue(run.lines[-2].startswith("Published self "), run.lines)
        self.assertEqual(run.lines[-1], read_error)  # the second load fails too: nothing is recorded
        self.assertEqual(self.published_tree("self"), {"n": b"n"})
        self.assertTrue(os.path.isdir(self.state_path()))

    def test_malformed_state_file_is_kept(self):
        os.makedirs(self.config)
        with open(self.state_path(), "w") as f:
            f.write("{not json")
        self.write("n.txt", "n")
        run = self.run_tool("ipfs", "publish", "add", "self", "/n", "n.txt")
        self.assertFails(run)
        self.assertIn("No previously published path found for self", run.lines)
        self.assertIn("self", self.node.published)
        with open(self.state_path()) as f:
            self.assertEqual(f.read(), "{not json")

    def test_each_node_call_failing_once(self):
        previous = self.publish_site()
        state = self.read_state()
        self.write("p.txt", "p")
        root = "/_orvane/site"
        cases = [
            ("files/mkdir", 1, "Failed to create root folder %s: files/mkdir: boom" % root),
            ("files/rm", 1, "Failed to remove previous root folder %s: files/rm: boom" % root),
            ("files/cp", 1, "Failed to copy root folder %s to %s: files/cp: boom" % (previous, root)),
            ("files/mkdir", 2, "Failed to create new folder: files/mkdir: boom"),
            ("files/rm", 2, "Failed to remove previous %s/blog/p: files/rm: boom" % root),
            ("files/cp", 2, "Failed to copy files: files/cp: boom"),
            ("files/stat", 1, "Failed to get root folder CID: files/stat: boom"),
            ("files/rm", 3, "Failed to remove root folder: files/rm: boom"),
            ("name/publish", 1, "boom"),
        ]
        for command, nth, line in cases:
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
        with self.subTest("empty Hash"):
            self.node.script("files/stat", body='{"Hash":""}')
            run = self.run_tool("ipfs", "publish", "add", "site", "/blog/p", "p.txt")
            self.assertFails(run)
            self.assertEqual(run.lines[-1], "Failed to get root folder CID: %s : The Hash is empty" % root)
            self.assertEqual(self.read_state(), state)

    def test_leftover_staging_folder_is_replaced_when_a_record_exists(self):
        previous = self.publish_site()
        self.node.script("files/stat", **BOOM)
        self.write("p.txt", "p")
        self.assertFails(self.run_tool("ipfs", "publish", "add", "site", "/left", "p.txt"))
        self.assertIn("left", self.node.mfs_tree("/_orvane/site"))
        run = self.run_tool("ipfs", "publish", "add", "site", "/right", "p.txt")
        self.assertOk(run)
        tree = self.published_tree()
        self.assertNotIn("left", tree)
        self.assertEqual(tree["right"], b"p")
        self.assertNotEqual(self.node.published["site"], previous)


class PublishAddUnixSocket(IpfsTestCase):
    unix = True

    def test_runs_end_to_end_over_a_unix_socket(self):
        self.write("n.txt", "n")
        run = self.run_tool("ipfs", "publish", "add", "self", "/n", "n.txt")
        self.assertOk(run)
        self.assertEqual(self.node.tree_of(self.node.published["self"][len("/ipfs/"):]), {"n": b"n"})


if __name__ == "__main__":
    unittest.main()
