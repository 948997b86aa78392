"""What the ipfs test cases share, against the fake node or the real one: a temp folder per test with a work
folder and a configuration folder, files written into the work folder, the state file, and the exit checks."""
import os
import shutil
import tempfile


class IpfsWorkspace:
    def make_workspace(self, prefix):
        self.tmp = tempfile.mkdtemp(prefix=prefix)
        self.config = os.path.join(self.tmp, "config")
        self.work = os.path.join(self.tmp, "work")
        os.makedirs(self.work)

    def remove_workspace(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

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
