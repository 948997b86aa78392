"""The commands that the tool's usage text lists (it is made from the tool's command table) are exactly those of
the README's usage block, the man page's synopsis and the bash, zsh and fish completions: a command added to the
table, or dropped from it, fails here until every one of them follows.

The completions are run by their own shells, in an empty folder with an empty configuration folder, so they can
offer nothing but command words: after every sequence of keywords the table has, each shell must offer exactly
the keywords that can follow it."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("ORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
ORVANE_BIN = os.environ.get("ORVANE_BIN", os.path.join(SOURCE_DIR, "build", "orvane"))


def usage_lines():
    """The full usage text, as the tool writes it for a run without words."""
    run = subprocess.run([ORVANE_BIN], capture_output=True, timeout=60)
    assert run.returncode == 1 and run.stdout == b"", run
    lines = run.stderr.decode("utf-8").splitlines()
    assert lines and all(line.startswith("orvane ") for line in lines), lines
    return lines


def keywords_of(line):
    return tuple(w for w in line.split()[1:] if not w.startswith("<"))


def keyword_paths(lines):
    """Every sequence of keywords the table has (the empty one, every command's and every beginning of one),
    each with the set of keywords that can follow it."""
    paths = {}
    for line in lines:
        words = keywords_of(line)
        for n in range(len(words) + 1):
            follow = paths.setdefault(words[:n], set())
            if n < len(words):
                follow.add(words[n])
    return paths


def readme_usage_block(text):
    section = text.split("\n## Usage\n", 1)[1]
    block = re.search(r"```\n(.*?)```", section, re.S)
    return block.group(1).splitlines()


def roff_arguments(text):
    """The arguments of a roff macro line: blank-separated, double quotes group."""
    return [a if not a.startswith('"') else a[1:-1] for a in re.findall(r'"[^"]*"|\S+', text)]


def man_synopsis_lines(page):
    """The synopsis of the man page in the usage text's form: italic words become <operands>, an ellipsis
    marks a list (dropped, as the usage text writes a list as one operand), and an optional part in brackets
    gives one line without it and one with it."""
    synopsis = page.split("\n.SH SYNOPSIS\n", 1)[1].split("\n.SH ", 1)[0]
    lines = []
    current = None
    for raw in synopsis.splitlines():
        raw = raw.replace("\\|", "").replace("\\-", "-")
        macro, _, rest = raw.partition(" ")
        args = roff_arguments(rest)
        if macro == ".SY":
            current = " ".join(args)
        elif macro == ".YS":
            text = re.sub(r"\s*\.\.\.", "", current)
            optional = re.search(r"\s*\[([^]]*)\]", text)
            if optional:
                lines.append(" ".join((text[:optional.start()] + text[optional.end():]).split()))
                text = text[:optional.start()] + " " + optional.group(1) + text[optional.end():]
            lines.append(" ".join(text.split()))
            current = None
        elif macro in (".I", ".IR", ".RI", ".B", ".BI", ".IB", ".R", ".RB", ".BR"):
            if macro == ".I":
                pieces = ["<%s>" % a for a in " ".join(args).split()]
                current += " " + " ".join(pieces)
                continue
            styles = macro[1:] if len(macro) == 3 else macro[1:] * len(args)
            out = ""
            for i, arg in enumerate(args):
                style = styles[i % 2] if len(styles) == 2 else styles[0]
                out += "".join("<%s>" % w for w in arg.split()) if style == "I" else arg
            current += " " + out
        elif macro.startswith("."):
            raise AssertionError("the synopsis uses a macro this check does not read: %s" % raw)
        elif current is not None:
            current += " " + raw
    return lines


BASH_DRIVER = r'''
source "$1"
shift
COMP_WORDS=(orvane "$@" "")
COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 ))
COMP_LINE="orvane${*:+ $*} "
COMP_POINT=${#COMP_LINE}
func=$(complete -p orvane | sed -E 's/.*-F ([^ ]+).*/\1/')
"$func" orvane "" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''

# Types a line and a Tab into an interactive zsh on a pseudo-terminal, with the completion system loaded
# from the folder of _orvane; every match that any completion function adds is appended to the output file.
ZSH_DRIVER = r'''
zmodload zsh/zpty || exit 2
dir=$1 out=$2 line=$3
: >| $out
zpty z zsh -f -i
zpty -w z "PS1=''; fpath=(${(q)dir} \$fpath); autoload -Uz compinit; compinit -u -D"
zpty -w z "compadd() { local -a __m; builtin compadd -A __m \"\$@\"; print -rl -- \$__m >> ${(q)out}; builtin compadd \"\$@\" }"
zpty -w z "__orvane_done() { print -r -- '--done--' >> ${(q)out}; exit }; comppostfuncs=(__orvane_done)"
zpty -w z "bindkey '^I' complete-word"
zpty -w -n z "$line"$'\t'
integer i
for (( i = 0; i < 400; i++ )); do
  grep -q -- '--done--' $out && break
  zpty -r -t z junk 2>/dev/null
  sleep 0.05
done
zpty -d z
grep -q -- '--done--' $out || { print -u2 "no completion came for: $line"; exit 1 }
'''


class CommandSurfaceTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.usage = usage_lines()
        cls.paths = keyword_paths(cls.usage)

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orvane-surface-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.work = os.path.join(self.tmp, "work")  # empty: no file names to offer
        os.makedirs(self.work)
        os.makedirs(os.path.join(self.tmp, "config"))
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp, "LC_ALL": "C.UTF-8",
                    "ORVANE_CONFIG_DIR": os.path.join(self.tmp, "config")}

    def test_the_table_gives_the_usage_text_of_every_family(self):
        # The table the other checks read: each family's lines together, and the version command last.
        families = [keywords_of(line)[0] for line in self.usage]
        self.assertEqual(families, sorted(families, key=["ipfs", "k8s", "url-check", "version"].index))
        self.assertEqual(self.usage[-1], "orvane version")

    def test_readme_usage_block(self):
        with open(os.path.join(SOURCE_DIR, "README.md"), encoding="utf-8") as f:
            self.assertEqual(readme_usage_block(f.read()), self.usage)

    def test_man_page_synopsis(self):
        with open(os.path.join(SOURCE_DIR, "doc", "orvane.1"), encoding="utf-8") as f:
            self.assertEqual(man_synopsis_lines(f.read()), self.usage)

    def offered(self, shell, words):
        """The words a completion offers after the given words, one sorted list."""
        line = " ".join(["orvane"] + list(words)) + " "
        completions = os.path.join(SOURCE_DIR, "completions")
        if shell == "bash":
            run = subprocess.run(["bash", "--norc", "--noprofile", "-c", BASH_DRIVER, "driver",
                                  os.path.join(completions, "orvane.bash")] + list(words),
                                 cwd=self.work, env=self.env, capture_output=True, timeout=60)
            out = run.stdout.decode("utf-8")
        elif shell == "zsh":
            out_file = os.path.join(self.tmp, "zsh-matches")
            driver = os.path.join(self.tmp, "driver.zsh")
            with open(driver, "w") as f:
                f.write(ZSH_DRIVER)
            run = subprocess.run(["zsh", "-f", driver, completions, out_file, line],
                                 cwd=self.work, env=self.env, capture_output=True, timeout=60)
            with open(out_file, encoding="utf-8") as f:
                out = f.read().replace("--done--", "")
        else:
            script = "source %s; complete -C %s" % (os.path.join(completions, "orvane.fish"), shell_quote(line))
            run = subprocess.run(["fish", "--no-config", "-c", script], cwd=self.work, env=self.env,
                                 capture_output=True, timeout=60)
            out = "\n".join(l.split("\t")[0] for l in run.stdout.decode("utf-8").splitlines())
        self.assertEqual((run.returncode, run.stderr.decode("utf-8")), (0, ""), "%s: %r" % (shell, line))
        return sorted({w for w in out.splitlines() if w})

    def check_completion(self, shell):
        for words, follow in sorted(self.paths.items()):
            with self.subTest(shell=shell, words=" ".join(words)):
                self.assertEqual(self.offered(shell, words), sorted(follow),
                                 "the %s completion after %r against the command table" % (shell, " ".join(words)))

    def test_bash_completion(self):
        self.check_completion("bash")

    def test_zsh_completion(self):
        self.check_completion("zsh")

    def test_fish_completion(self):
        self.check_completion("fish")


def shell_quote(text):
    return "'" + text.replace("\\", "\\\\").replace("'", "\\'") + "'"


if __name__ == "__main__":
    unittest.main(verbosity=2)
