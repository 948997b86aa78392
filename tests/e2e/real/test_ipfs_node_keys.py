"""ipfs key list / key generate against the real IPFS node: the IDs and /ipns/ paths the tool prints are
those of the node's own client, over TCP and over the node's unix socket."""
import unittest
import sys
import os

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support.ipfs_node import RealNodeTestCase  # noqa: E402
from support.core import as_shown  # noqa: E402


class Keys(RealNodeTestCase):
    def listed(self, run):
        self.assertOk(run)
        self.assertEqual(run.lines[0], "Name ID Path")
        out = {}
        for line in run.lines[1:]:
            name, key_id, path = line.rsplit(" ", 2)
            out[name] = (key_id, path)
        return out

    def test_generate_and_list_match_the_node(self):
        names = ["site", "my key", "ключ-日本", "a%2Fb#?&=+", "a/b", "tab\there"]
        for name in names:
            with self.subTest(name=name):
                run = self.run_tool("ipfs", "key", "generate", name)
                self.assertOk(run)
                key_id, path = self.node_keys()[name]
                # a control character of a name (the tab) is written as its escape
                self.assertEqual(run.lines, ["Generating key " + as_shown(name),
                                             "Generated key %s %s %s" % (as_shown(name), key_id, path)])
        for api in (self.node.api, self.node.unix_api):
            with self.subTest(api=api):
                listed = self.listed(self.run_tool("ipfs", "key", "list", api=api))
                self.assertEqual(listed, {as_shown(name): ids for name, ids in self.node_keys().items()})
                self.assertTrue({as_shown(name) for name in names} <= set(listed))
                for key_id, path in listed.values():
                    self.assertTrue(path.startswith("/ipns/k"), path)

    def test_refused_names_give_the_node_message(self):
        self.node.cli("key", "gen", "taken")
        before = self.node_keys()
        cases = [
            ("taken", "key with name 'taken' already exists"),
            ("self", "cannot create key with name 'self'"),
            ("", "key name must be at least one character"),
            ("x" * 200, 'cannot create keystore file "%s/keystore/key_' % self.node.repo),  # the name is too long
        ]
        for name, line in cases:
            with self.subTest(name=name):
                run = self.run_tool("ipfs", "key", "generate", name)
                self.assertFails(run)
                self.assertEqual(len(run.lines), 2, run.lines)
                self.assertEqual(run.lines[0], "Generating key " + name)
                self.assertTrue(run.lines[1].startswith(line), run.lines)
        self.assertEqual(self.node_keys(), before)


if __name__ == "__main__":
    unittest.main()
