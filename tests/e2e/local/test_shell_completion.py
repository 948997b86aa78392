"""The completions of bash, zsh and fish as a user meets them: an interactive shell on a pseudo-terminal, a command
line typed up to the start of a saved URL or key name, Tab, Enter. Whatever the saved string holds, it reaches the
program as one whole argument and nothing in it runs. Then the reader of the state files in each completion, under
every awk of the machine, on files as the tool writes them and as a hand may edit them."""
import json
import sys
import os
import shutil
import subprocess
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support.core import run_orvane  # noqa: E402
from support.shell_pty import COMPLETIONS, SHELLS, InteractiveShell, ShellError  # noqa: E402

# Saved URLs that the shell would take apart, expand or run if they went on the line as they are.
SUBST = "https://b.example/$(touch X)"
AMP = "https://c.example/?a=1&b=2"
BACKQUOTE = "https://d.example/`touch X`;touch X"
MIXED = "https://e.example/it's \"q\" \\ |<>!x ~{a,b}*#"
VARIABLE = "https://f.example/\u00e9 $HOME"
# Ending with a quotation mark or '!': in a quotation left open, the end is where a closing mark goes.
ENDS = ["https://g.example/x'", 'https://h.example/x"', "https://i.example/x!"]
HOSTILE_URLS = [SUBST, AMP, BACKQUOTE, MIXED, VARIABLE] + ENDS

# The word as typed before the Tab, and the URL it is the start of: outside quotes, in a quotation left open
# (single, double; from the start of the word or within it).
URL_CASES = [
    ("https://b", SUBST), ("'https://b", SUBST), ('"https://b', SUBST), ("https://'b", SUBST),
    ("https://c", AMP), ('"https://c', AMP),
    ("https://d", BACKQUOTE), ("'https://d", BACKQUOTE),
    ("https://e", MIXED), ("'https://e", MIXED), ('"https://e', MIXED),
    ("https://f", VARIABLE), ('"https://f', VARIABLE),
    # a backslash before the ':' keeps bash from breaking the word there
    ("https\\://b", SUBST),
] + [(quote + url[:9], url) for url in ENDS for quote in ("'", '"')]

# ipfs.json as a hand may write it: on one line, with escapes where the tool writes the character itself.
IPFS_JSON = ('{"publishPathByKeyName":{"one two&three":"/ipfs/a","it\'s":"/ipfs/b","say \\"hi\\"":"/ipfs/c",'
             '"$HOME/x":"/ipfs/d","`id`;x|y":"/ipfs/e","\\u0041lpha":"/ipfs/f","q\\"uote\\\\\\/":"/ipfs/g",'
             '"\\u0024(touch X)":"/ipfs/h"}}')
KEY_CASES = [
    ("on", "one two&three"), ("'it", "it's"), ('"sa', 'say "hi"'), ("'$H", "$HOME/x"), ("'`", "`id`;x|y"),
    ("Al", "Alpha"), ("q", 'q"uote\\/'), ("'$(", "$(touch X)"),
]

# A stand-in for the tool on the search path: it writes its arguments, each ended by a NUL byte.
STAND_IN = '#!/bin/sh\nfor a in "$@"; do printf "%%s\\0" "$a"; done > "%s"\n'


class InteractiveCompletionTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orvane-shell-completion-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.home, self.config, self.cwd, bindir = (os.path.join(self.tmp, d) for d in ("home", "config", "work", "bin"))
        for d in (self.home, self.config, self.cwd, bindir):
            os.makedirs(d)
        self.argv_file = os.path.join(self.tmp, "argv")
        with open(os.path.join(bindir, "orvane"), "w") as f:
            f.write(STAND_IN % self.argv_file)
        os.chmod(os.path.join(bindir, "orvane"), 0o755)
        self.env = {"HOME": self.home, "PATH": bindir + ":" + os.environ.get("PATH", "/usr/bin:/bin"),
                    "LANG": "C.UTF-8", "ORVANE_CONFIG_DIR": self.config}

    def save_urls(self, urls):
        """The saved list as the tool writes it."""
        path = os.path.join(self.config, "url-check.json")
        if os.path.exists(path):
            os.remove(path)
        run = run_orvane(["url-check", "add", *urls], env={"HOME": self.home, "ORVANE_CONFIG_DIR": self.config})
        self.assertEqual((run.rc, run.lines), (0, []))

    def shell(self, name):
        self.assertIsNotNone(shutil.which(name), "%s is not installed (scripts/install-deps.sh installs it)" % name)
        sh = InteractiveShell(name, self.env, self.cwd)
        self.addCleanup(sh.close)
        return sh

    def run_line(self, sh, line):
        """Types line, Tab and Enter; gives the arguments that the stand-in got."""
        # Nothing left over from the line before: its arguments, or what a command in a saved string made.
        for path in [os.path.join(self.cwd, name) for name in os.listdir(self.cwd)] + [self.argv_file]:
            if os.path.exists(path):
                os.remove(path)
        try:
            shown = sh.complete_and_run(line)
        except ShellError:
            sh.type("\x03")  # out of a quotation left open, for the next line
            sh.sync()
            raise
        self.assertTrue(os.path.exists(self.argv_file), "the command did not run: %r" % shown[-500:])
        with open(self.argv_file, "rb") as f:
            return [a.decode("utf-8", "surrogateescape") for a in f.read().split(b"\0")[:-1]]

    def assert_nothing_ran(self):
        self.assertEqual(os.listdir(self.cwd), [], "a command in a saved string ran")

    def test_saved_urls_reach_the_tool_whole(self):
        self.save_urls(HOSTILE_URLS)
        for name in SHELLS:
            sh = self.shell(name)
            for typed, url in URL_CASES:
                with self.subTest(shell=name, typed=typed):
                    self.assertEqual(self.run_line(sh, "orvane url-check remove " + typed), ["url-check", "remove", url])
                    self.assert_nothing_ran()

    def test_urls_on_the_line_are_not_offered_again(self):
        # The first URL is the start of the second: unless it is left out, the Tab cannot complete the second.
        first = "https://one.example/?a=1&b=2"
        self.save_urls([first, first + "&c=3"])
        for name in SHELLS:
            sh = self.shell(name)
            for given in ("'%s'" % first, '"%s"' % first, first.replace("?", "\\?").replace("&", "\\&")):
                with self.subTest(shell=name, given=given):
                    self.assertEqual(self.run_line(sh, "orvane url-check remove %s https://o" % given),
                                     ["url-check", "remove", first, first + "&c=3"])

    def test_key_names_decoded_and_quoted(self):
        with open(os.path.join(self.config, "ipfs.json"), "w") as f:
            f.write(IPFS_JSON)
        for name in SHELLS:
            sh = self.shell(name)
            for typed, key in KEY_CASES:
                with self.subTest(shell=name, typed=typed):
                    self.assertEqual(self.run_line(sh, "orvane ipfs publish " + typed), ["ipfs", "publish", key])
                    self.assert_nothing_ran()
            # After "add" the word may also be a path: the shell quotes key names as it quotes file names.
            for typed, key in (KEY_CASES[0], KEY_CASES[2], KEY_CASES[7]):
                with self.subTest(shell=name, typed=typed, after="add"):
                    self.assertEqual(self.run_line(sh, "orvane ipfs publish add " + typed),
                                     ["ipfs", "publish", "add", key])
                    self.assert_nothing_ran()


# State files and the strings that the reader takes from them: the URLs (urls) or the key names (keys).
WRITER = json.dumps({"urls": ["a", "b&c<d>", "caf\u00e9"]}, indent=2, ensure_ascii=False).replace(
    "&", "\\u0026").replace("<", "\\u003c").replace(">", "\\u003e") + "\n"
READER_CASES = [
    (WRITER, "urls", ["a", "b&c<d>", "caf\u00e9"]),
    ('{"urls":["a","b"]}', "urls", ["a", "b"]),
    # the key of the record in another letter case; an exact one wins; the last of equal ones wins
    ('{"URLS":["x"]}', "urls", ["x"]),
    ('{"URLS":["x"],"urls":["y"],"Urls":["z"]}', "urls", ["y"]),
    ('{"urls":["x"],"urls":["y"]}', "urls", ["y"]),
    ('{"urls":["x"],"urls":null}', "urls", []),
    ('{"other":{"urls":["no"]},"urls":["yes"]}', "urls", ["yes"]),
    ('{"a":[1,-2.5e3,true,false,null,{}],"urls":[ "a" ,\n\t"b" ]}', "urls", ["a", "b"]),
    ('{"urls":["a"]} trailing text', "urls", ["a"]),
    # escapes: decoded; a string with a control character is left out
    (r'{"urls":["\u0041\"\\\/x","\ud83d\ude00","\\u0041","a\"b\\","c\\\"d"]}', "urls",
     ['A"\\/x', "\U0001F600", "\\u0041", 'a"b\\', 'c\\"d']),
    (r'{"urls":["a\nb","c","","d\u007f","e\u0009"]}', "urls", ["c"]),
    ('{"urls":["$(touch X)","`id`;x|y&z"]}', "urls", ["$(touch X)", "`id`;x|y&z"]),
    # files the tool cannot read give nothing
    ('{"urls":["a",1]}', "urls", []),
    ('{"urls":"a"}', "urls", []),
    ('{"urls":{"a":"b"}}', "urls", []),
    ('{"urls":["a","b"', "urls", []),
    ('{"urls":["a\tb"]}', "urls", []),
    (r'{"urls":["\ud83d"]}', "urls", []),
    (r'{"urls":["\x"]}', "urls", []),
    ('{"a":01,"urls":["a"]}', "urls", []),
    ('{"a" 1,"urls":["a"]}', "urls", []),
    ('{"urls":["a",]}', "urls", []),
    ('{"urls":["a" "b"]}', "urls", []),
    ("[]", "urls", []), ("null", "urls", []), ("", "urls", []), ('"x"', "urls", []),
    ('{"publishPathByKeyName":{"k1":"/ipfs/x","k\\"2":"/ipfs/y"},"urls":["no"]}', "keys", ["k1", 'k"2']),
    ('{"publishPathByKeyName":{"k1":1}}', "keys", []),
    ('{"publishPathByKeyName":["k1"]}', "keys", []),
]

# Runs each shell's reader on the files named by its arguments, each after the kind of strings to take; prints
# what it gives for each file and then a NUL byte.
READERS = {
    "bash": ["bash", "--norc", "--noprofile", "-c",
             'source "$0"; while (($#)); do _ORVANE_QUOTE=raw _orvane_state_strings "$1" "$2"; printf "\\0"; '
             'shift 2; done', os.path.join(COMPLETIONS, "orvane.bash")],
    "zsh": ["zsh", "-f", "-c",
            'compdef() { : }; source $0; while (($#)); do _orvane_state_strings $1 $2; printf "\\0"; shift 2; done',
            os.path.join(COMPLETIONS, "_orvane")],
    "fish": ["fish", "--no-config", "-c",
             "source $argv[1]; for i in (seq 2 2 (count $argv)); "
             "__orvane_state_strings $argv[$i] $argv[(math $i + 1)]; printf '\\0'; end",
             os.path.join(COMPLETIONS, "orvane.fish")],
}
AWKS = {"mawk": ["mawk"], "gawk": ["gawk"], "original-awk": ["original-awk"], "busybox awk": ["busybox", "awk"]}


class StateReaderTest(unittest.TestCase):
    maxDiff = None

    def test_reader_table(self):
        tmp = tempfile.mkdtemp(prefix="orvane-state-reader-")
        self.addCleanup(shutil.rmtree, tmp)
        args = []
        for i, (content, what, _) in enumerate(READER_CASES):
            path = os.path.join(tmp, "state-%d.json" % i)
            with open(path, "w", encoding="utf-8") as f:
                f.write(content)
            args += [what, path]
        for awk, awk_argv in AWKS.items():
            self.assertIsNotNone(shutil.which(awk_argv[0]), "%s is not installed (scripts/install-deps.sh)" % awk)
            # This awk as the only one on the search path.
            awk_dir = os.path.join(tmp, awk.replace(" ", "-"))
            os.makedirs(awk_dir)
            with open(os.path.join(awk_dir, "awk"), "w") as f:
                f.write('#!/bin/sh\nexec %s "$@"\n' % " ".join(awk_argv))
            os.chmod(os.path.join(awk_dir, "awk"), 0o755)
            env = {"PATH": awk_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"), "HOME": tmp, "LANG": "C.UTF-8",
                   "XDG_CONFIG_HOME": tmp, "XDG_DATA_HOME": tmp}
            for name in SHELLS:
                with self.subTest(awk=awk, shell=name):
                    run = subprocess.run(READERS[name][:-1] + [READERS[name][-1]] + args, env=env, cwd=tmp,
                                         capture_output=True, timeout=300)
                    self.assertEqual((run.returncode, run.stderr), (0, b""))
                    outputs = run.stdout.split(b"\0")
                    self.assertEqual(outputs.pop(), b"")
                    got = [[s.decode("utf-8", "surrogateescape") for s in out.split(b"\n")[:-1]] for out in outputs]
                    self.assertEqual(list(zip(READER_CASES, got)),
                                     [((content, what, want), want) for content, what, want in READER_CASES])
                    self.assertNotIn("X", os.listdir(tmp))


if __name__ == "__main__":
    unittest.main()
