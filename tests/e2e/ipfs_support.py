"""Shared helpers of the ipfs end-to-end tests: a fake node per test, a temp config folder, and runs of
the built binary."""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "peers", "fake_ipfs_node"))

from ipfs_workspace import IpfsWorkspace  # noqa: E402
from fake_ipfs_node import FakeIpfsNode, peer_id_base36, new_peer_id  # noqa: E402,F401

BIN = os.environ.get("ORVANE_BIN") or os.path.join(HERE, "..", "..", "build", "orvane")


class Run:
    def __init__(self, proc):
        self.rc = proc.returncode
        self.stdout = proc.stdout
        self.stderr = proc.stderr
        self.lines = proc.stderr.splitlines()


class IpfsTestCase(IpfsWorkspace, unittest.TestCase):
    unix = False

    def setUp(self):
        self.make_workspace("orvane-ipfs-")
        self.node = FakeIpfsNode(unix_path=os.path.join(self.tmp, "api.sock") if self.unix else None).start()
        self.api = self.node.api

    def tearDown(self):
        self.node.stop()
        self.remove_workspace()

    def run_tool(self, *args, api=None, env=None, timeout=120):
        e = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        e["IPFS_API"] = self.api if api is None else api
        e["ORVANE_CONFIG_DIR"] = self.config
        e["HOME"] = self.tmp
        e.update(env or {})
        proc = subprocess.run([BIN, *args], env=e, cwd=self.work, capture_output=True, text=True, timeout=timeout)
        return Run(proc)

    def write_state(self, mapping):
        os.makedirs(self.config, exist_ok=True)
        lines = ",\n".join('    "%s": "%s"' % (k, v) for k, v in sorted(mapping.items()))
        with open(self.state_path(), "w") as f:
            f.write('{\n  "publishPathByKeyName": {\n%s\n  }\n}\n' % lines)

    def key_path(self, name):
        return "/ipns/" + peer_id_base36(self.node.keys[name])
