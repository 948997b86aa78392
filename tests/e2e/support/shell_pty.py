"""Interactive bash, zsh and fish on a pseudo-terminal, with the tool's completion loaded as a user's shell loads it,
for typing a command line, a Tab and Enter as a user does. The shells start without the user's start-up files, in a
home folder of their own; whatever the completion inserts reaches the program on the search path that the caller
names (a stand-in that records its arguments, or the tool)."""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import termios
import time

from .core import SOURCE_DIR

COMPLETIONS = os.path.join(SOURCE_DIR, "completions")

SHELLS = ("bash", "zsh", "fish")


def _argv(shell):
    if shell == "bash":
        return ["bash", "--norc", "--noprofile", "-i"]
    if shell == "zsh":
        return ["zsh", "-f", "-i"]
    return ["fish", "--no-config", "-i"]


def _setup(shell):
    """The lines that load the completion the way the shell finds it once installed."""
    if shell == "bash":
        return ["source %s/orvane.bash" % COMPLETIONS, "PS1='$ '"]
    if shell == "zsh":
        # The completion is found on fpath and loaded on first use, as from the system's folder.
        return ["fpath=(%s $fpath)" % COMPLETIONS, "autoload -Uz compinit", "compinit -u -D", "PS1='$ '"]
    return ["set -g fish_autosuggestion_enabled 0", "function fish_prompt; printf '$ '; end",
            "function fish_greeting; end", "source %s/orvane.fish" % COMPLETIONS]


class ShellError(Exception):
    pass


class InteractiveShell:
    """One interactive shell on a pseudo-terminal. env is the whole environment of the shell (HOME, PATH, ...)."""

    def __init__(self, shell, env, cwd, timeout=20):
        self.shell, self.timeout, self.marks = shell, timeout, 0
        env = dict(env)
        env.setdefault("TERM", "xterm")
        env.setdefault("INPUTRC", "/dev/null")
        home = env["HOME"]
        for var, sub in (("XDG_CONFIG_HOME", ".config"), ("XDG_DATA_HOME", ".local/share"),
                         ("XDG_CACHE_HOME", ".cache")):
            env.setdefault(var, os.path.join(home, sub))
        if shell == "zsh":
            env.setdefault("ZDOTDIR", home)
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(cwd)
                os.execvpe(_argv(shell)[0], _argv(shell), env)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
        self.out = b""
        try:
            for line in _setup(shell):
                self.type(line + "\r")
            self.sync()
        except Exception:
            self.close()
            raise

    def type(self, text):
        data = text.encode("utf-8") if isinstance(text, str) else text
        while data:
            n = os.write(self.fd, data)
            data = data[n:]

    def read_until(self, pattern, timeout=None):
        """Reads the terminal until pattern (bytes, a regular expression) matches what came after the last call;
        gives what came before the match and the match."""
        deadline = time.monotonic() + (timeout or self.timeout)
        start = len(self.out)
        rx = re.compile(pattern)
        while True:
            m = rx.search(self.out, start)
            if m:
                seen, self.out = self.out[start:m.end()], self.out[m.end():]
                return seen
            left = deadline - time.monotonic()
            if left <= 0:
                raise ShellError("%s: no %r on the terminal within the time limit; it showed: %r"
                                 % (self.shell, pattern, self.out[start:][-2000:]))
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise ShellError("%s ended; it showed: %r" % (self.shell, self.out[start:][-2000:]))
                self.out += chunk

    def sync(self):
        """Waits until the shell has read and run everything typed so far: a command typed after it prints a mark
        (the echo of the typed command shows the mark's parts apart, only its output shows them joined)."""
        self.marks += 1
        self.type("printf '%%s-%%s\\n' mark %d\r" % self.marks)
        return self.read_until(rb"mark-%d\r?\n" % self.marks)

    def complete_and_run(self, line, tabs=1):
        """Types line, Tab (tabs times) and Enter; waits until the command has run. Gives what the terminal showed."""
        self.type(line + "\t" * tabs)
        # Enter only once the completion is on the line: a shell may drop what was typed ahead of its completion.
        self.sync_input()
        self.type("\r")
        return self.sync()

    def sync_input(self):
        """Waits until the line editor has handled every key typed so far: a mark typed now shows on the terminal
        only after the keys before it, and Backspace takes it off the line again."""
        marker = "@%@"
        self.type(marker)
        self.read_until(re.escape(marker.encode()))
        self.type("\x7f" * len(marker))

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        try:
            os.waitpid(self.pid, 0)
        except ChildProcessError:
            pass
        try:
            os.close(self.fd)
        except OSError:
            pass
