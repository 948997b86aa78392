"""The bash completion of completions/orvane.bash, driven as bash drives it: COMP_WORDS split at the
characters of COMP_WORDBREAKS, COMP_CWORD, COMP_LINE and COMP_POINT, then the registered function."""
import json
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("ORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
COMPLETION = os.path.join(SOURCE_DIR, "completions", "orvane.bash")

# Splits the line the way readline hands it to a completion function (quotes are not used by these
# lines), registers nothing of its own, and prints one reply a line.
DRIVER = r'''
source "$1"
line=$2
COMP_LINE=$line
COMP_POINT=${#line}
words=() word=""
for ((i = 0; i < ${#line}; i++)); do
    ch=${line:i:1}
    if [[ $ch == " " ]]; then
        [[ -n $word ]] && words+=("$word")
        word=""
    elif [[ $COMP_WORDBREAKS == *"$ch"* ]]; then
        [[ -n $word ]] && words+=("$word")
        words+=("$ch")
        word=""
    else
        word+=$ch
    fi
done
words+=("$word")
COMP_WORDS=("${words[@]}")
COMP_CWORD=$((${#words[@]} - 1))
func=$(complete -p orvane | sed -E 's/.*-F ([^ ]+).*/\1/')
"$func" orvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''

SAVED_URLS = ["https://a.example/x?y=1&z=2", "http://b.example/", "https://c.example/\u00e9"]
QUOTED_URLS = ["https://a.example/x\\?y=1\\&z=2", "http://b.example/", "https://c.example/\u00e9"]
KEYS = ["blog", "docs"]
FILES = ["notes.txt", "post"]  # readline adds the slash of a folder itself


class BashCompletionTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="orvane-completion-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.config = os.path.join(self.tmp, "config")
        self.cwd = os.path.join(self.tmp, "work")
        os.makedirs(self.config)
        os.makedirs(os.path.join(self.cwd, "post"))
        open(os.path.join(self.cwd, "notes.txt"), "w").close()
        # Written as the tool writes them: '&' and non-ASCII escaped as \uXXXX, indented.
        with open(os.path.join(self.config, "url-check.json"), "w") as f:
            f.write(json.dumps({"urls": SAVED_URLS}, indent=2).replace("&", "\\u0026"))
        with open(os.path.join(self.config, "ipfs.json"), "w") as f:
            json.dump({"publishPathByKeyName": {k: "/ipfs/bafy" + k for k in KEYS}, "urls": ["not-a-key"]}, f)

    def complete(self, line, env_extra=None):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.tmp, "LC_ALL": "C.UTF-8",
               "ORVANE_CONFIG_DIR": self.config}
        env.update(env_extra or {})
        out = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", COMPLETION, line],
                             cwd=self.cwd, env=env, capture_output=True, check=True)
        self.assertEqual(out.stderr, b"", line)
        return sorted(r for r in out.stdout.decode("utf-8").split("\n") if r)

    def test_table(self):
        cases = [
            ("orvane ", ["ipfs", "k8s", "url-check", "version"]),
            ("orvane u", ["url-check"]),
            ("orvane ipfs ", ["key", "publish"]),
            ("orvane ipfs key ", ["generate", "list"]),
            ("orvane ipfs key g", ["generate"]),
            ("orvane ipfs key list ", []),
            ("orvane ipfs key generate ", []),
            ("orvane ipfs publish ", ["add"] + KEYS),
            ("orvane ipfs publish d", ["docs"]),
            ("orvane ipfs publish blog ", FILES),
            ("orvane ipfs publish blog ./public ", []),
            # after "add" comes a key name, or the path of a key that is itself named "add"
            ("orvane ipfs publish add ", KEYS + FILES),
            ("orvane ipfs publish add blog ", []),
            ("orvane ipfs publish add blog /posts/2026 ", FILES),
            ("orvane ipfs publish add blog /posts/2026 n", ["notes.txt"]),
            ("orvane k8s ", ["find", "pvc"]),
            ("orvane k8s find ", ["urls"]),
            ("orvane k8s pvc ", ["rsync"]),
            ("orvane k8s pvc rsync shop ", []),
            ("orvane k8s pvc rsync shop uploads ", FILES),
            ("orvane k8s pvc rsync shop uploads :/ ", FILES),
            ("orvane k8s pvc rsync shop uploads :/ ./backup/ ", []),
            ("orvane url-check ", ["add", "k8s", "list", "remove"]),
            ("orvane url-check add ", ["k8s"]),
            ("orvane url-check add k8s ", []),
            # replies go on the line as they are: '?' and '&' come quoted for the shell
            ("orvane url-check remove ", QUOTED_URLS),
            # bash replaces only the part after its last word break (':' and '=' here)
            ("orvane url-check remove https:", ["//a.example/x\\?y=1\\&z=2", "//c.example/\u00e9"]),
            ("orvane url-check remove https://a.example/x?y=", ["1\\&z=2"]),
            ("orvane url-check remove http://b.example/ ", [QUOTED_URLS[0], QUOTED_URLS[2]]),
            ("orvane url-check list ", []),
            ("orvane version ", []),
            ("orvane Ipfs ", []),
        ]
        for line, want in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), sorted(want))

    def test_state_files_missing_or_unreadable(self):
        for content in (None, "", "{not json", '{"urls": null, "publishPathByKeyName": null}'):
            with self.subTest(content=content):
                for name in ("url-check.json", "ipfs.json"):
                    path = os.path.join(self.config, name)
                    if content is None:
                        os.remove(path) if os.path.exists(path) else None
                    else:
                        with open(path, "w") as f:
                            f.write(content)
                self.assertEqual(self.complete("orvane url-check remove "), [])
                self.assertEqual(self.complete("orvane ipfs publish "), ["add"])

    def test_default_config_folder(self):
        # An empty ORVANE_CONFIG_DIR counts as unset: the files come from ~/.config/orvane.
        default = os.path.join(self.tmp, ".config", "orvane")
        os.makedirs(default)
        with open(os.path.join(default, "url-check.json"), "w") as f:
            json.dump({"urls": ["https://home.example/"]}, f)
        self.assertEqual(self.complete("orvane url-check remove ", {"ORVANE_CONFIG_DIR": ""}),
                         ["https://home.example/"])


if __name__ == "__main__":
    unittest.main()
