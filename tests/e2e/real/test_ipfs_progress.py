"""The progress line of a folder upload: shown on a terminal (a pseudo-terminal here), rewritten in place and
erased before every whole line; never shown when standard error is no terminal."""
import fcntl
import sys
import os
import pty
import re
import struct
import subprocess
import termios
import tty
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support.ipfs_node import RealNodeTestCase  # noqa: E402
from support.core import ORVANE_BIN  # noqa: E402

ERASE = "\r\x1b[K"
PROGRESS = re.compile(r"^Uploading (\d+)/(\d+) files, ([\d.]+ [KMGT]?i?B) of ([\d.]+ [KMGT]?i?B), ([\d.]+ [KMGT]?i?B)/s$")

# a status text is written after an erase and is followed by the next erase, never by a line feed
STATUS = re.compile(r"\r\x1b\[K([^\r\n]*)(?=\r)")


def status_texts(out):
    return [s for s in STATUS.findall(out) if s]


class Progress(RealNodeTestCase):
    def make_folder(self, files=120, size=256 * 1024):
        block = os.urandom(size)
        for i in range(files):
            self.write("site/d%02d/f%03d.bin" % (i // 40, i), block[:8] + i.to_bytes(4, "little") + block[12:])
        self.write("site/.hidden/big.bin", os.urandom(1 << 20))  # not sent, not counted
        os.symlink("d00", os.path.join(self.work, "site", "link"))
        return files, files * size

    def run_on_terminal(self, *args, columns=200):
        master, slave = pty.openpty()
        tty.setraw(slave)  # no newline translation: the bytes arrive as the tool wrote them
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, columns, 0, 0))
        proc = subprocess.Popen([ORVANE_BIN, *args], env=self.ipfs_env(), cwd=self.work, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=slave)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO once the tool has ended and closed its end
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        stdout = proc.stdout.read()
        proc.stdout.close()
        proc.wait(600)
        self.assertEqual(proc.returncode, 0, out)
        self.assertEqual(stdout, b"")
        return out.decode()

    def test_progress_line_on_a_terminal(self):
        files, total = self.make_folder()
        # without a terminal: the whole lines only (the key is made here, so both runs write the same lines)
        plain = self.run_tool("ipfs", "publish", "prog", "site")
        self.assertOk(plain)
        self.assertNotIn("\r", plain.stderr)
        self.assertNotIn("\x1b", plain.stderr)
        out = self.run_on_terminal("ipfs", "publish", "prog", "site")
        # every status line is erased before the next whole line: the whole lines remain when the status
        # lines are taken out
        shown = status_texts(out)
        self.assertGreaterEqual(len(shown), 2, out)
        whole = re.sub(STATUS, "", out).replace(ERASE, "")
        self.assertEqual(whole, "\n".join(plain.lines[2:]) + "\n")
        # the last thing before "Added" is an erase, never a status text
        self.assertIn(ERASE + "Added site /ipfs/", out)
        counts = []
        for s in shown:
            m = PROGRESS.match(s)
            self.assertIsNotNone(m, s)
            counts.append((int(m.group(1)), int(m.group(2))))
            self.assertTrue(m.group(4).startswith("30.0 MiB"), s)
        self.assertTrue(all(t == files for _, t in counts), counts)
        sent = [c for c, _ in counts]
        self.assertEqual(sent, sorted(sent))
        self.assertEqual(sent[-1], files)
        self.assertEqual(total, 30 * 1024 * 1024)

    def test_narrow_terminal_cuts_the_line(self):
        self.make_folder(files=40)
        out = self.run_on_terminal("ipfs", "publish", "narrow", "site", columns=30)
        shown = status_texts(out)
        self.assertTrue(shown)
        self.assertTrue(all(len(s) == 29 for s in shown), shown)


if __name__ == "__main__":
    unittest.main()
