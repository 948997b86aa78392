"""Interrupted ipfs commands, with real signals sent while the fake node holds a chosen request: publish add
removes its staging folder and publishes nothing; an upload and a re-publish end at once; ipfs.json is
never left half written."""
import json
import sys
import os
import signal
import subprocess
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support.ipfs_fake import IpfsTestCase  # noqa: E402
from support.core import ORVANE_BIN  # noqa: E402

ROOT = "/_orvane/site"
PLACE = ROOT + "/blog/post1"


def wait_signal_taken(pid, sig, timeout=60):
    """Waits until the tool has taken a signal sent to it (it is no longer pending for the process), so that
    a held request released afterwards finds the run already interrupted."""
    deadline = time.monotonic() + timeout
    while True:
        with open("/proc/%d/status" % pid) as f:
            pending = int(next(l for l in f if l.startswith("ShdPnd:")).split()[1], 16)
        if not pending & (1 << (sig - 1)):
            return
        if time.monotonic() > deadline:
            raise AssertionError("the tool did not take signal %d" % sig)
        time.sleep(0.01)


class Interrupts(IpfsTestCase):
    def start_tool(self, *args):
        # its own process group, as a terminal's foreground job has
        proc = subprocess.Popen([ORVANE_BIN, *args], env=self.ipfs_env(), cwd=self.work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, process_group=0)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        return proc

    def finish(self, proc):
        out, err = proc.communicate(timeout=60)
        self.assertEqual(out, "")
        return proc.returncode, err.splitlines()

    def publish_site(self):
        self.write("site/index.html", "home")
        self.write("site/blog/old.html", "old")
        self.assertOk(self.run_tool("ipfs", "publish", "site", "site"))
        self.write("post1/index.html", "post")
        return self.read_state()

    def test_interrupt_during_the_mfs_steps(self):
        """The signal comes while the node holds one MFS request; the run finishes that step, removes the
        staging folder (unless that was the step), publishes nothing and ends by the signal."""
        cases = [  # (held command, which of the run's requests of that command, signal, to the group,
                   #  the line before the clean-up)
            ("files/mkdir", 1, signal.SIGINT, True, "Created root folder " + ROOT),  # the staging folder's creation
            ("files/cp", 2, signal.SIGINT, True, "Put "),  # the put of the new content
            ("files/stat", 1, signal.SIGTERM, False, "Got root folder CID "),  # reading the new root
            ("files/rm", 3, signal.SIGHUP, False, "Got root folder CID "),  # the staging folder's removal itself
        ]
        for command, nth, sig, group, before in cases:
            with self.subTest(command=command, signal=sig.name):
                state = self.publish_site()
                published = dict(self.node.published)
                start = len(self.node.requests)
                held = self.node.hold(command, nth=self.node.calls.get(command, 0) + nth)
                proc = self.start_tool("ipfs", "publish", "add", "site", "/blog/post1", "post1")
                held.wait_arrived()
                (os.killpg if group else os.kill)(proc.pid, sig)
                wait_signal_taken(proc.pid, sig)
                held.release()
                rc, lines = self.finish(proc)
                self.assertEqual(rc, -sig, lines)
                # the removal of step 10 done already: nothing left to tidy
                tail = [] if command == "files/rm" else ["Removing root folder " + ROOT, "Removed root folder " + ROOT]
                self.assertEqual(lines[-len(tail) - 1:], tail + ["Interrupted by " + sig.name])
                self.assertTrue(lines[-len(tail) - 2].startswith(before), lines)
                self.assertEqual(self.node.mfs_tree("/_orvane"), {})
                self.assertNotIn("name/publish", [r.command for r in self.node.requests[start:]])
                self.assertEqual(self.node.published, published)
                self.assertEqual(self.read_state(), state)

    def test_second_signal_during_the_staging_folder_removal(self):
        state = self.publish_site()
        put = self.node.hold("files/cp", nth=self.node.calls.get("files/cp", 0) + 2)
        clean = self.node.hold("files/rm", nth=self.node.calls.get("files/rm", 0) + 3)
        proc = self.start_tool("ipfs", "publish", "add", "site", "/blog/post1", "post1")
        put.wait_arrived()
        os.killpg(proc.pid, signal.SIGINT)
        wait_signal_taken(proc.pid, signal.SIGINT)
        put.release()
        clean.wait_arrived()
        os.kill(proc.pid, signal.SIGTERM)
        rc, lines = self.finish(proc)
        self.assertEqual(rc, -signal.SIGTERM)
        self.assertEqual(lines[-2:], ["Removing root folder " + ROOT,
                                      "Interrupted again by SIGTERM, left behind: MFS folder " + ROOT])
        self.assertEqual(sorted(self.node.mfs_tree(ROOT)), ["blog", "index.html"])  # the removal never ran
        self.assertEqual(self.read_state(), state)

    def test_upload_of_a_large_folder_ends_at_once(self):
        """Before the staging folder exists there is nothing to tidy: the signal ends the tool while the node
        has not read the upload, and nothing reaches the MFS."""
        state = self.publish_site()
        for i in range(8):
            self.write("big/part%d.bin" % i, os.urandom(4 << 20))
        start = len(self.node.requests)
        held = self.node.hold("add", nth=self.node.calls["add"] + 1)
        proc = self.start_tool("ipfs", "publish", "add", "site", "/big", "big")
        held.wait_arrived()
        os.killpg(proc.pid, signal.SIGINT)
        rc, lines = self.finish(proc)  # the node still holds the upload
        self.assertEqual((rc, lines), (-signal.SIGINT, ["Adding big"]))
        self.assertEqual([r.command for r in self.node.requests[start:]], ["key/list", "version", "add"])
        self.assertIsNone(self.node.mfs_tree("/_orvane"))
        self.assertEqual(self.read_state(), state)

    def test_re_publish_ends_at_once_and_leaves_the_state_file_whole(self):
        self.write("a/index.html", "a")
        self.write("b/index.html", "b")
        self.assertOk(self.run_tool("ipfs", "publish", "a", "a"))
        self.assertOk(self.run_tool("ipfs", "publish", "b", "b"))
        state = self.read_state()
        n = self.node.calls["name/publish"]
        holds = [self.node.hold("name/publish", nth=n + 1), self.node.hold("name/publish", nth=n + 2)]
        proc = self.start_tool("ipfs", "publish")
        for h in holds:
            h.wait_arrived()
        os.killpg(proc.pid, signal.SIGTERM)
        rc, lines = self.finish(proc)
        self.assertEqual(rc, -signal.SIGTERM)
        paths = json.loads(state)["publishPathByKeyName"]
        self.assertEqual(sorted(lines), sorted("Publishing %s %s -> %s" % (k, self.key_path(k), paths[k])
                                               for k in ("a", "b")))
        self.assertEqual(self.read_state(), state)
        # no temporary file left; beside the state file only the keys' lock files
        self.assertEqual(sorted(os.listdir(self.config)), ["ipfs.json", "locks"])
        self.assertEqual(sorted(os.listdir(os.path.join(self.config, "locks"))),
                         ["ipfs-key-a.lock", "ipfs-key-b.lock"])


if __name__ == "__main__":
    unittest.main()
