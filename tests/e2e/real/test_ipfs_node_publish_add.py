"""ipfs publish add against the real IPFS node: the new content is found at its place under the key's name,
the rest of the old tree is unchanged byte for byte, and the staging folder is gone from the node's MFS."""
import os
import sys
import signal
import socket
import subprocess
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support.ipfs_node import RealNodeTestCase, VersionProxy  # noqa: E402
from support.core import ORVANE_BIN, SERVER_DEADLINE, write_tree  # noqa: E402

BASE_TREE = {
    "index.html": b"home",
    "blog": {"old.html": b"old", "2024": {"a.html": b"a"}},
    "docs": {"guide.txt": b"guide"},
    "bin.dat": bytes(range(256)) * 4096,
}


def put(tree, in_path, content):
    """The tree with content at in_path (trailing slashes trimmed; "" is the root)."""
    parts = [p for p in in_path.strip("/").split("/") if p]
    if not parts:
        return content
    out = dict(tree)
    head = out.get(parts[0]) if isinstance(out.get(parts[0]), dict) else {}
    out[parts[0]] = put(head, "/".join(parts[1:]), content) if len(parts) > 1 else content
    return out


class HoldFirst(VersionProxy):
    """A relay in front of the node that holds the first request of one command until release is set; reached
    is set when it arrives."""

    def __init__(self, node, command):
        self.request = b" /api/v0/%s?" % command.encode()
        self.reached = threading.Event()
        self.release = threading.Event()
        super().__init__(node, version=None)

    def handle(self, client):
        head = b""
        while b"\r\n" not in head:
            head = client.recv(65536, socket.MSG_PEEK)
            if not head:
                return
        if self.request in head.split(b"\r\n", 1)[0] and not self.reached.is_set():
            self.reached.set()
            self.release.wait(SERVER_DEADLINE)
        super().handle(client)


class PublishAdd(RealNodeTestCase):
    def publish_base(self, key):
        write_tree(os.path.join(self.work, "base"), BASE_TREE)
        self.assertOk(self.run_tool("ipfs", "publish", key, "base"))
        return self.saved()[key]

    def check_published(self, key, expected):
        key_id, _ = self.node_keys()[key]
        path = self.saved()[key]
        self.assertEqual(self.node.resolve(key_id), path)
        # read at what the key's name resolves to now (the node's own /ipns/ lookups may answer from a cache
        # for a while after a name was published again)
        self.assertEqual(self.node.tree(path), expected)
        self.assertFalse(self.node.mfs_exists("/_orvane/" + key))
        self.assertEqual(self.node.cli("files", "ls", "/_orvane"), "")  # nothing beside the staging folders

    def test_places_into_an_existing_tree(self):
        write_tree(os.path.join(self.work, "post"), {"index.html": b"post", "img": {"p.png": b"\x89PNG"}})
        self.write("note.txt", "note")
        cases = [
            ("/blog/post1", "post", {"index.html": b"post", "img": {"p.png": b"\x89PNG"}}),
            ("/a/b", "note.txt", b"note"),
            ("/a/b/", "post", {"index.html": b"post", "img": {"p.png": b"\x89PNG"}}),
            ("/docs", "note.txt", b"note"),  # a folder replaced by a file, whole
            ("/index.html", "post", {"index.html": b"post", "img": {"p.png": b"\x89PNG"}}),
            ("blog/x", "note.txt", b"note"),  # no leading "/": from the root all the same
        ]
        for in_path, local, content in cases:
            with self.subTest(in_path=in_path):
                key = "pa-" + str(abs(hash(in_path)))
                previous = self.publish_base(key)
                run = self.run_tool("ipfs", "publish", "add", key, in_path, local)
                self.assertOk(run)
                self.assertIn("Got previously published path %s : %s" % (key, previous), run.lines)
                new_root = self.saved()[key]
                self.assertEqual(run.lines[-1].rsplit(" -> ", 1)[1], new_root)
                self.check_published(key, put(BASE_TREE, in_path, content))
                self.assertEqual(self.node.cat("/ipns/%s/%s" % (self.node_keys()[key][0], in_path.strip("/") +
                                               ("/index.html" if isinstance(content, dict) else ""))),
                                 content["index.html"] if isinstance(content, dict) else content)

    def test_root_places_replace_the_tree(self):
        self.write("only.txt", "only")
        write_tree(os.path.join(self.work, "fresh"), {"f.txt": b"fresh"})
        for in_path, local, expected in [("", "fresh", {"f.txt": b"fresh"}), ("/", "fresh", {"f.txt": b"fresh"}),
                                         ("", "only.txt", b"only")]:
            with self.subTest(in_path=in_path, local=local):
                key = "root-" + local
                self.publish_base(key)
                self.assertOk(self.run_tool("ipfs", "publish", "add", key, in_path, local))
                self.check_published(key, expected)
        # a single file as the whole tree: the published path is the file's own CID
        self.assertEqual(self.saved()["root-only.txt"],
                         "/ipfs/" + self.node.cli_add(os.path.join(self.work, "only.txt")))

    def test_without_a_previous_record_and_with_an_ipfs_path(self):
        self.write("n.txt", "n")
        run = self.run_tool("ipfs", "publish", "add", "first", "/docs/", "n.txt")
        self.assertOk(run)
        self.assertIn("No previously published path found for first", run.lines)
        self.check_published("first", {"docs": b"n"})

        write_tree(os.path.join(self.work, "lib"), {"l.js": b"js"})
        lib = "/ipfs/" + self.node.cli_add(os.path.join(self.work, "lib"))
        run = self.run_tool("ipfs", "publish", "add", "first", "/vendor/lib", lib)
        self.assertOk(run)
        self.assertFalse(any(l.startswith("Adding") for l in run.lines))
        self.assertIn("Putting %s -> /_orvane/first/vendor/lib" % lib, run.lines)
        self.check_published("first", {"docs": b"n", "vendor": {"lib": {"l.js": b"js"}}})

    def test_over_the_unix_socket(self):
        previous = self.publish_base("sock")
        self.write("s.txt", "s")
        run = self.run_tool("ipfs", "publish", "add", "sock", "/s.txt", "s.txt", api=self.node.unix_api)
        self.assertOk(run)
        self.assertNotEqual(self.saved()["sock"], previous)
        self.check_published("sock", put(BASE_TREE, "/s.txt", b"s"))

    def test_state_file_that_cannot_be_read(self):
        self.write("n.txt", "n")
        os.makedirs(self.state_path())  # a folder where the file should be: it opens but cannot be read
        run = self.run_tool("ipfs", "publish", "add", "unread", "/n", "n.txt")
        self.assertFails(run)
        read_error = "read %s: Is a directory" % self.state_path()
        i = run.lines.index("Getting previously published path of unread")
        self.assertEqual(run.lines[i + 1:i + 3], [read_error, "No previously published path"])
        self.assertEqual(run.lines[-1], read_error)  # the second load fails too: nothing is recorded
        key_id = self.node_keys()["unread"][0]
        self.assertEqual(self.node.tree(self.node.resolve(key_id)), {"n": b"n"})
        os.rmdir(self.state_path())
        with open(self.state_path(), "w") as f:
            f.write("{not json")
        run = self.run_tool("ipfs", "publish", "add", "unread", "/m", "n.txt")
        self.assertFails(run)
        self.assertIn("No previously published path found for unread", run.lines)
        self.assertEqual(self.node.tree(self.node.resolve(key_id)), {"m": b"n"})
        with open(self.state_path()) as f:
            self.assertEqual(f.read(), "{not json")

    def test_failures_on_the_node_are_one_line_and_keep_the_state(self):
        previous = self.publish_base("bad")
        self.write("p.txt", "p")
        state = self.read_state()
        cid = previous[len("/ipfs/"):]
        cases = [
            ("content path missing on the node", ["bad", "/x", "/ipfs/%s/no/such" % cid],
             "Failed to copy files: files/cp: "),
            ("place below a file", ["bad", "/index.html/inner", "p.txt"], "Failed to create new folder: files/mkdir: "),
        ]
        for label, args, prefix in cases:
            with self.subTest(label):
                run = self.run_tool("ipfs", "publish", "add", *args)
                self.assertFails(run)
                errors = [l for l in run.lines if l.startswith(prefix)]
                self.assertEqual(errors, [run.lines[-1]], run.lines)
                self.assertEqual(self.read_state(), state)
                self.assertEqual(self.node.resolve(self.node_keys()["bad"][0]), previous)

        # a previous record that points to a path the node does not have
        with open(self.state_path(), "w") as f:
            f.write(state.replace(previous, previous + "/gone"))
        state = self.read_state()
        run = self.run_tool("ipfs", "publish", "add", "bad", "/x", "p.txt")
        self.assertFails(run)
        self.assertTrue(run.lines[-1].startswith("Failed to copy root folder %s/gone to /_orvane/bad: files/cp: "
                                                 % previous), run.lines)
        self.assertEqual(self.read_state(), state)
        self.assertFalse(self.node.mfs_exists("/_orvane/bad"))


    def test_runs_on_one_key_at_the_same_time_all_land(self):
        self.publish_base("busy")
        expected = dict(BASE_TREE)
        for round_ in range(2):
            runs = []
            for i in range(3):
                name = "new-%d-%d.txt" % (round_, i)
                self.write(name, name)
                expected[name] = name.encode()
                runs.append(subprocess.Popen([ORVANE_BIN, "ipfs", "publish", "add", "busy", "/" + name, name],
                                             env=self.ipfs_env(), cwd=self.work, stdin=subprocess.DEVNULL,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE))
            for proc, (out, err) in [(p, p.communicate(timeout=self.tool_timeout)) for p in runs]:
                self.assertEqual((proc.returncode, out), (0, b""), err.decode(errors="replace"))
                self.assertIn(b"\nPublished busy ", err)
            # every run's file and the whole earlier tree, the site's index.html included
            self.check_published("busy", expected)

    def test_a_re_publish_waits_for_a_publish_add_and_keeps_its_content(self):
        previous = self.publish_base("turn")
        self.write("t.txt", "t")
        add_relay = HoldFirst(self.node, "files/cp")
        self.addCleanup(add_relay.stop)
        republish_relay = HoldFirst(self.node, "name/publish")
        self.addCleanup(republish_relay.stop)

        def start(api, *words):
            return subprocess.Popen([ORVANE_BIN, "ipfs", *words], env=self.ipfs_env(api=api), cwd=self.work,
                                    stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

        add = start(add_relay.api, "publish", "add", "turn", "/t.txt", "t.txt")
        self.assertTrue(add_relay.reached.wait(SERVER_DEADLINE))
        # the re-publish read ipfs.json while the publish-add was on its way; it must not publish what it read
        republish = start(republish_relay.api, "publish")
        lines, waiting = [], threading.Event()

        def read():
            for line in republish.stderr:
                lines.append(line)
                if line.startswith(b"Waiting for another run on key turn"):
                    waiting.set()

        reader = threading.Thread(target=read)
        reader.start()
        for _ in range(int(SERVER_DEADLINE * 20)):
            if waiting.is_set() or republish_relay.reached.is_set():
                break
            time.sleep(0.05)
        add_relay.release.set()
        _, add_err = add.communicate(timeout=self.tool_timeout)
        republish_relay.release.set()
        republish.wait(self.tool_timeout)
        reader.join()
        self.assertEqual(add.returncode, 0, add_err)
        self.assertEqual(republish.returncode, 0, b"".join(lines))
        new_root = self.saved()["turn"]
        self.assertNotEqual(new_root, previous)
        self.assertEqual(self.node.resolve(self.node_keys()["turn"][0]), new_root)
        self.assertEqual(self.node.tree(new_root), put(BASE_TREE, "/t.txt", b"t"))
        self.assertEqual(lines[0], b"Waiting for another run on key turn\n")


class StagingStaysInside(RealNodeTestCase):
    """Places, key names and content paths that the node would resolve outside the key's staging folder never
    touch the user's own folders in the node's MFS, nor bring them into the published tree."""

    def user_folder(self, name):
        self.node.cli("files", "mkdir", "-p", "/%s/inner" % name)
        self.node.cli("files", "write", "--create", "/%s/inner/keep.txt" % name, self.write(name + ".txt", "mine"))

    def assertUserFolderKept(self, name):
        self.assertEqual(self.node.cli("files", "read", "/%s/inner/keep.txt" % name), "mine")

    def publish_base(self, key):
        self.write("base/index.html", "home")
        self.assertOk(self.run_tool("ipfs", "publish", key, "base"))
        return self.saved()[key]

    def test_places_with_dot_elements_are_refused_before_anything_is_done(self):
        previous = self.publish_base("site")
        self.user_folder("victim")
        self.write("post.txt", "post")
        state = self.read_state()
        key_id = self.node_keys()["site"][0]
        for in_path in ["../../victim", "/../victim", "/a/../../../victim", "/..", "..", ".", "/x/./y", "/x/.."]:
            with self.subTest(in_path=in_path):
                run = self.run_tool("ipfs", "publish", "add", "site", in_path, "post.txt")
                self.assertUserFolderKept("victim")
                self.assertFails(run)
                self.assertEqual(run.lines, ['invalid place "%s": the elements "." and ".." are not allowed' % in_path])
                self.assertEqual(self.read_state(), state)
                self.assertEqual(self.node.resolve(key_id), previous)
        self.assertFalse(self.node.mfs_exists("/_orvane/site"))  # nothing was staged

    def test_key_names_that_are_no_plain_element_get_a_folder_of_their_own(self):
        self.user_folder("victim2")
        self.write("post.txt", "post")
        # the node takes all of these as key names; ".." as a folder name would be the MFS root itself
        for key, folder in [("../victim2", "..%2Fvictim2"), ("a/../../victim2", "a%2F..%2F..%2Fvictim2"),
                            ("..", "%2E%2E")]:
            with self.subTest(key=key):
                run = self.run_tool("ipfs", "publish", "add", key, "/x", "post.txt")
                self.assertUserFolderKept("victim2")
                self.assertOk(run)
                self.assertIn("Created root folder /_orvane/" + folder, run.lines)
                self.assertIn("Put %s -> /_orvane/%s/x" % (self.added_path(run), folder), run.lines)
                key_id = self.node_keys()[key][0]
                self.assertEqual(self.node.tree(self.node.resolve(key_id)), {"x": b"post"})
                self.assertEqual(self.saved()[key], self.node.resolve(key_id))
                self.assertFalse(self.node.mfs_exists("/_orvane/" + folder))

    def added_path(self, run):
        """The /ipfs/ path of the "Added %s /ipfs/%s" line."""
        return [l for l in run.lines if l.startswith("Added ")][0].split(" ")[2]

    def test_content_paths_that_lead_into_the_users_own_folders_are_refused(self):
        previous = self.publish_base("site")
        self.user_folder("victim")
        state = self.read_state()
        key_id = self.node_keys()["site"][0]
        run = self.run_tool("ipfs", "publish", "add", "site", "/stolen", "/ipfs/../victim")
        self.assertFails(run)
        self.assertEqual(run.lines[-1],
                         'Failed to copy files: invalid path "/ipfs/../victim": path does not have enough components')
        self.assertEqual(self.read_state(), state)
        self.assertEqual(self.node.resolve(key_id), previous)
        self.assertFalse(self.node.mfs_exists("/_orvane/site"))

        # a previously published path edited by hand to name a folder of the node's MFS
        with open(self.state_path(), "w") as f:
            f.write(state.replace(previous, "/victim/inner"))
        state = self.read_state()
        self.write("post.txt", "post")
        run = self.run_tool("ipfs", "publish", "add", "site", "/x", "post.txt")
        self.assertFails(run)
        self.assertEqual(run.lines[-1], 'Failed to copy root folder /victim/inner to /_orvane/site: '
                                        'invalid path "/victim/inner": unknown namespace "victim"')
        self.assertEqual(self.read_state(), state)
        self.assertEqual(self.node.resolve(key_id), previous)
        self.assertFalse(self.node.mfs_exists("/_orvane/site"))
        self.assertUserFolderKept("victim")


class StderrClosedEarly(RealNodeTestCase):
    def test_the_run_goes_on_to_its_end_when_its_reader_has_gone(self):
        """As in `orvane ipfs publish add ... 2>&1 | head -1`: the reader takes the first line and goes away while
        the staging folder exists; the run still removes it and publishes."""
        self.write("base/index.html", "home")
        self.assertOk(self.run_tool("ipfs", "publish", "pipe", "base"))
        previous = self.saved()["pipe"]
        self.write("p.txt", "p")
        relay = HoldFirst(self.node, "files/cp")  # the staging folder exists by then
        self.addCleanup(relay.stop)
        read_end, write_end = os.pipe()
        try:
            proc = subprocess.Popen([ORVANE_BIN, "ipfs", "publish", "add", "pipe", "/p.txt", "p.txt"],
                                    env=self.ipfs_env(api=relay.api), cwd=self.work, stdin=subprocess.DEVNULL,
                                    stdout=write_end, stderr=write_end)
        finally:
            os.close(write_end)
        first = b""
        while b"\n" not in first:
            chunk = os.read(read_end, 4096)
            self.assertTrue(chunk, "the tool wrote no whole line")
            first += chunk
        self.assertEqual(first.split(b"\n")[0], b"Adding p.txt")
        self.assertTrue(relay.reached.wait(SERVER_DEADLINE))
        os.close(read_end)
        relay.release.set()
        proc.wait(self.tool_timeout)
        self.addCleanup(self.node.cli, "files", "rm", "-r", "--force", "/_orvane/pipe", check=False)
        self.assertFalse(self.node.mfs_exists("/_orvane/pipe"), "the staging folder was left behind")
        self.assertNotEqual(proc.returncode, -signal.SIGPIPE)
        key_id = self.node_keys()["pipe"][0]
        self.assertNotEqual(self.saved()["pipe"], previous)
        self.assertEqual(self.node.resolve(key_id), self.saved()["pipe"])
        self.assertEqual(self.node.tree(self.saved()["pipe"]), {"index.html": b"home", "p.txt": b"p"})


if __name__ == "__main__":
    unittest.main()
