"""Shared helpers of the ipfs end-to-end tests against the fake node: a fake node per test (over TCP, or a unix
socket), and the state file written by the test."""
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers", "fake_ipfs_node"))

from .ipfs_workspace import IpfsWorkspace  # noqa: E402
from fake_ipfs_node import FakeIpfsNode, peer_id_base36, new_peer_id  # noqa: E402,F401


class IpfsTestCase(IpfsWorkspace, unittest.TestCase):
    unix = False

    def setUp(self):
        self.make_workspace("orvane-ipfs-")
        self.node = FakeIpfsNode(unix_path=os.path.join(self.tmp, "api.sock") if self.unix else None).start()
        self.api = self.node.api

    def tearDown(self):
        self.node.stop()
        self.remove_workspace()

    def write_state(self, mapping):
        os.makedirs(self.config, exist_ok=True)
        lines = ",\n".join('    "%s": "%s"' % (k, v) for k, v in sorted(mapping.items()))
        with open(self.state_path(), "w") as f:
            f.write('{\n  "publishPathByKeyName": {\n%s\n  }\n}\n' % lines)

    def key_path(self, name):
        return "/ipns/" + peer_id_base36(self.node.keys[name])
