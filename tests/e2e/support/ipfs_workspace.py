"""What the ipfs test cases share, against the fake node or the real one: a temp folder per test with a work
folder and a configuration folder, files written into the work folder, the state file, runs of the tool against
the test's node, and the exit checks."""
import os
import shutil
import tempfile

from .core import run_orvane, tool_env


class IpfsWorkspace:
    tool_timeout = 120  # seconds a run of the tool may take

    def make_workspace(self, prefix):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.config = os.path.join(self.tmp, "config")
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def remove_workspace(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def ipfs_env(self, api=None, env=None):
        """The tool's environment for the test's node (or the API address api), its config folder and home."""
        e = tool_env({"IPFS_API": self.api if api is None else api, "ORVANE_CONFIG_DIR": self.config,
                      "HOME": self.tmp})
        e.update(env or {})
        return e

    def run_tool(self, *args, api=None, env=None, timeout=None, cwd=None, wrapper=()):
        """A run of the tool in the work folder (or cwd) against the test's node (wrapper: a command that execs
        the tool's command line, as run_orvane takes it); gives a ToolRun."""
        return run_orvane(args, env=self.ipfs_env(api, env), timeout=timeout or self.tool_timeout,
                          cwd=cwd or self.work, wrapper=wrapper)

    def write(self, rel, content, mode=None):
        path = os.path.join(self.work, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())
        if mode is not None:
            os.chmod(path, mode)
        return path

    def state_path(self):
        return os.path.join(self.config, "ipfs.json")

    def read_state(self):
        with open(self.state_path()) as f:
            return f.read()

    def assertOk(self, run):
        self.assertEqual(run.rc, 0, run.stderr)
        self.assertEqual(run.stdout, "")

    def assertFails(self, run):
        self.assertEqual(run.rc, 1, run.stderr)
        self.assertEqual(run.stdout, "")
