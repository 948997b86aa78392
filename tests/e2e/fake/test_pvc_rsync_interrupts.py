"""k8s pvc rsync interrupted by a real signal at chosen moments (a pod that stays Pending, the pause before
the forward, an rsync whose ssh hangs, a delete the fake API server holds): the run removes the pod and the
ConfigMap, says so and ends by the signal; a second signal ends it at once, naming what was left. A command
with nothing to tidy ends at once, and the programs the tool starts get its signals with their default
actions."""
import os
import signal
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kubefake  # noqa: E402
from support import pvc  # noqa: E402
from support.core import ORVANE_BIN, tool_env  # noqa: E402
from support.pvc import CLAIM, CM, NS, POD  # noqa: E402

FIRST_LINES = ["ConfigMap: %s %s created" % (NS, CM), "No pod found with the PVC mounted. Will use any node",
               "Pod: %s %s created" % (NS, POD)]
DELETED = ["Pod: %s %s deleted" % (NS, POD), "ConfigMap: %s %s deleted" % (NS, CM)]
WAITING = "Waiting 5 seconds for the openssh server to be ready"
# A program that notes the signal state the tool gave (its own, or with INSPECT=parent its parent's: what the
# tool gave rsync) and its pid, then hangs until a signal ends it. Python, since a shell changes its own mask.
HANGING = """#!/usr/bin/python3
import os, signal, time
pid = os.getppid() if os.environ.get("INSPECT") == "parent" else os.getpid()
with open("/proc/%d/status" % pid) as f:
    notes = [l for l in f if l.startswith(("SigBlk:", "SigIgn:"))]
notes.append("pid: %d\\n" % os.getpid())
with open(os.environ["NOTES"] + ".tmp", "w") as f:
    f.writelines(notes)
os.rename(os.environ["NOTES"] + ".tmp", os.environ["NOTES"])
signal.signal(signal.SIGINT, signal.SIG_DFL)  # Python's own handler aside, as any program has it
time.sleep(600)
"""


def read_notes(path):
    notes = {}
    with open(path) as f:
        for line in f:
            k, _, v = line.partition(":")
            notes[k] = v.strip()
    return notes


def mask_signals(hex_mask):
    m = int(hex_mask, 16)
    return {s for s in signal.Signals if m & (1 << (s - 1))}


def process_gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ")[1].startswith("Z")  # a zombie has ended
    except FileNotFoundError:
        return True


@unittest.skipIf(pvc.missing_requirements(), pvc.missing_requirements())
class PvcRsyncInterrupts(pvc.PvcTestCase):
    def start(self, c, dst, **kw):
        tool = c.start(["k8s", "pvc", "rsync", NS, CLAIM, ":/", dst], **kw)
        self.addCleanup(tool.kill)
        return tool

    def hanging_ssh(self, name):
        """A search path whose ssh hangs; gives (its notes file, inner_env for the run)."""
        bin_dir = self.ws.path(name + "-bin")
        os.makedirs(bin_dir)
        kubefake.write(os.path.join(bin_dir, "ssh"), HANGING, 0o755)
        notes = self.ws.path(name + "-ssh-notes")
        self.addCleanup(self.kill_noted, notes)
        return notes, ["PATH=%s:%s" % (bin_dir, os.environ["PATH"]), "NOTES=" + notes, "INSPECT=parent"]

    def kill_noted(self, notes):
        if os.path.exists(notes):
            try:
                os.kill(int(read_notes(notes)["pid"]), signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_interrupt_at_each_moment_removes_pod_and_configmap(self):
        cases = [  # (name, the pod's script, where the run is held, signal, to the whole group)
            ("pod wait", {"phase": "Pending"}, "wait", signal.SIGINT, True),
            ("pause", {}, "pause", signal.SIGHUP, False),
            ("rsync, terminal", {}, "rsync", signal.SIGINT, True),
            ("rsync, tool only", {}, "rsync", signal.SIGTERM, False),
        ]
        for name, script, moment, sig, group in cases:
            with self.subTest(name):
                slug = name.replace(" ", "").replace(",", "-")
                c = self.cluster(slug, pods={POD: script} if script else None)
                notes, inner_env = self.hanging_ssh(slug)
                dst = self.ws.path(slug + "-out")
                if moment == "wait":  # stops before ssh: no mount namespace needed
                    tool = self.start(c, dst, home=self.ws.home)
                    pvc.wait_for(lambda: c.requests("GET", "/pods/" + POD), "the pod wait")
                elif moment == "pause":
                    tool = self.start(c, dst, inner_env=inner_env)
                    tool.wait_line(WAITING)
                else:
                    tool = self.start(c, dst, inner_env=inner_env)
                    pvc.wait_for(lambda: os.path.exists(notes), "rsync's ssh")
                (os.killpg if group else os.kill)(tool.pid, sig)
                rc, _, lines = tool.finish()
                self.assertEqual(rc, -sig, lines)
                tool_lines = [l for l in pvc.tool_lines(lines) if not l.startswith("rsync")]  # rsync's own notes
                self.assertEqual(tool_lines[:3], FIRST_LINES)
                self.assertEqual(tool_lines[-3:], DELETED + ["Interrupted by " + sig.name], lines)
                self.assertFalse([l for l in tool_lines if l.startswith(("Port forwarding error", "Failed"))], lines)
                self.assertFalse(c.exists("pods", POD))
                self.assertFalse(c.exists("configmaps", CM))
                self.assertEqual(len(c.requests("DELETE")), 2)
                forwarded = c.requests("POST", "/portforward")
                self.assertEqual(len(forwarded), 1 if moment == "rsync" else 0)
                if moment == "rsync":
                    # rsync got the tool's SIGTERM (or the terminal's signal) and took its ssh along
                    ssh = read_notes(notes)
                    pvc.wait_for(lambda: process_gone(int(ssh["pid"])), "the end of rsync's ssh")
                    # what the tool gave rsync: nothing blocked, the ending signals not ignored
                    self.assertEqual(mask_signals(ssh["SigBlk"]), set())
                    self.assertFalse(mask_signals(ssh["SigIgn"]) & {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})

    def test_second_signal_during_the_clean_up_names_what_is_left(self):
        c = self.cluster("second", pods={POD: {"phase": "Pending"}},
                         config={"faults": [{"method": "DELETE", "path": "/api/v1/namespaces/%s/pods/%s" % (NS, POD),
                                             "mode": "hold"}]})
        tool = self.start(c, self.ws.path("second-out"), home=self.ws.home)
        pvc.wait_for(lambda: c.requests("GET", "/pods/" + POD), "the pod wait")
        os.killpg(tool.pid, signal.SIGINT)
        pvc.wait_for(lambda: c.requests("DELETE"), "the pod's delete")
        os.killpg(tool.pid, signal.SIGINT)
        rc, _, lines = tool.finish()
        self.assertEqual(rc, -signal.SIGINT)
        self.assertEqual(lines, FIRST_LINES + ["Interrupted again by SIGINT, left behind: Pod %s %s, ConfigMap %s %s"
                                               % (NS, POD, NS, CM)])
        self.assertTrue(c.exists("pods", POD))
        self.assertTrue(c.exists("configmaps", CM))
        # the pod's delete was still held; the ConfigMap's never came
        self.assertEqual({r["path"] for r in c.requests("DELETE")}, {"/api/v1/namespaces/%s/pods/%s" % (NS, POD)})

    def test_output_closed_after_the_first_line_leaves_nothing_unnamed(self):
        """As in "orvane k8s pvc rsync ... 2>&1 | head -1": the one reader of both output streams goes away after
        the first line. No SIGPIPE ends the run: a copy goes on to its end and removes the pod and the ConfigMap;
        a copy that rsync fails (two paths on the claim) would leave both, but with no reader for the line that
        says so it removes them too. Nothing is left that no line names."""
        cases = [  # (name, source, destination, exit status, the claim afterwards)
            ("copy", "src", ":/", 0, {"f": b"x"}),
            ("rsync fails", ":/a", ":/b", 1, {}),
        ]
        for name, src, dst, status, claim in cases:
            with self.subTest(name):
                c = self.cluster("closed-" + name.replace(" ", "-"))
                if src == "src":
                    src = self.ws.path("closed-src") + "/"
                    pvc.write_tree(src, {"f": b"x"})
                argv = [*c.enter, *c._wrapper(None, ()), ORVANE_BIN, "k8s", "pvc", "rsync", NS, CLAIM, src, dst]
                read_end, write_end = os.pipe()
                proc = subprocess.Popen(argv, env=tool_env(c._env(None)), stdin=subprocess.DEVNULL, stdout=write_end,
                                        stderr=write_end, process_group=0)
                os.close(write_end)
                self.addCleanup(lambda p=proc: p.poll() is None and p.kill())
                with os.fdopen(read_end, "rb") as out:
                    first = out.readline()
                self.assertEqual(first, ("ConfigMap: %s %s created\n" % (NS, CM)).encode())
                self.assertEqual(proc.wait(timeout=120), status)
                self.assertEqual(pvc.read_tree(c.claim()), claim)
                self.assertEqual(len(c.requests("POST", "/portforward")), 1)  # the run went on to rsync
                self.assertFalse(c.exists("pods", POD))
                self.assertFalse(c.exists("configmaps", CM))
                self.assertEqual(sorted(r["path"] for r in c.requests("DELETE")),
                                 ["/api/v1/namespaces/%s/configmaps/%s" % (NS, CM),
                                  "/api/v1/namespaces/%s/pods/%s" % (NS, POD)])

    def test_command_without_clean_up_ends_at_once(self):
        """k8s find urls while its exec credential plugin runs: the terminal's signal ends the tool at once and
        the plugin too, which started with nothing blocked and the ending signals at their default."""
        c = self.cluster("plugin")
        plugin = self.ws.path("plugin-cred")
        kubefake.write(plugin, HANGING, 0o755)
        notes = self.ws.path("plugin-notes")
        self.addCleanup(self.kill_noted, notes)
        c.kubeconfig = kubefake.write(self.ws.path("plugin-kubeconfig"), kubefake.kubeconfig(
            c.fake.url, cluster={"certificate-authority-data": self.ws.pki.b64("ca.crt")},
            user={"exec": {"apiVersion": "client.authentication.k8s.io/v1", "command": plugin,
                           "interactiveMode": "Never", "env": [{"name": "NOTES", "value": notes}]}}))
        tool = c.start(["k8s", "find", "urls"], home=self.ws.home)
        self.addCleanup(tool.kill)
        pvc.wait_for(lambda: os.path.exists(notes), "the plugin")
        os.killpg(tool.pid, signal.SIGINT)
        rc, out, lines = tool.finish()
        self.assertEqual((rc, out, lines), (-signal.SIGINT, "", []))
        seen = read_notes(notes)
        self.assertEqual(mask_signals(seen["SigBlk"]), set())
        self.assertFalse(mask_signals(seen["SigIgn"]) & {signal.SIGINT, signal.SIGTERM, signal.SIGHUP})
        pvc.wait_for(lambda: process_gone(int(seen["pid"])), "the plugin's end by the signal")
        self.assertEqual(c.fake.requests(), [])


if __name__ == "__main__":
    unittest.main()
