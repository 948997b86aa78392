#!/usr/bin/env python3
"""One Tab of `orvane url-check remove` over a state file of 20,000 saved URLs, in an interactive bash, zsh and fish
(each that is installed) on a pseudo-terminal, with the completion of this source tree. Prints, per shell, the
time from the Tab to the completed text on the terminal (wall) and the processor time that the shell and its
children spent in between (CPU, which other load on the machine barely changes): for a word that one URL matches,
and for an empty word (every URL matches; the shell inserts their common beginning). Prints figures; asserts
nothing.
  bench/completion_bench.py [count]"""
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from support import shell_pty  # noqa: E402
from support.measure import cpu_seconds  # noqa: E402

COUNT = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
ROUNDS = int(os.environ.get("ROUNDS", "5"))


def url(i):
    return "https://app-%05d.shop.example.test/api/v1/items?page=%d&sort=name" % (i, i % 7)


def write_state(folder):
    # The layout the tool writes: two spaces of indentation, "&" as \u0026.
    with open(os.path.join(folder, "url-check.json"), "w") as f:
        f.write(json.dumps({"urls": [url(i) for i in range(COUNT)]}, indent=2).replace("&", "\\u0026") + "\n")


def one_tab(sh, line, expect):
    """Wall and CPU seconds from the Tab to expect (bytes) on the terminal."""
    sh.type(line)
    sh.sync_input()
    start, cpu = time.monotonic(), cpu_seconds(sh.pid, children=True)
    sh.type("\t")
    sh.read_until(expect, timeout=120)
    took = time.monotonic() - start, cpu_seconds(sh.pid, children=True) - cpu
    sh.type("\x15")  # Ctrl-U: the line goes
    sh.sync()
    return took


def main():
    work = tempfile.mkdtemp(prefix="orvane-completion-bench-")
    try:
        config = os.path.join(work, "config")
        os.makedirs(config)
        write_state(config)
        size = os.path.getsize(os.path.join(config, "url-check.json"))
        awk = shutil.which("awk")
        print("state file: %d saved URLs, %.1f MiB; awk: %s; load average %.1f"
              % (COUNT, size / 1048576, awk and os.path.realpath(awk), os.getloadavg()[0]))
        unique = "https://app-%05d" % (COUNT // 2)
        for name in shell_pty.SHELLS:
            if shutil.which(name) is None:
                print("%-5s not installed" % name)
                continue
            env = {"HOME": work, "PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8",
                   "ORVANE_CONFIG_DIR": config}
            sh = shell_pty.InteractiveShell(name, env, work)
            try:
                figures = []
                for label, typed, expect in (("one URL matches", unique, rb"shop\.example\.test/api"),
                                             ("every URL matches", "", rb"app-")):
                    runs = [one_tab(sh, "orvane url-check remove " + typed, expect) for _ in range(ROUNDS)]
                    walls, cpus = [r[0] for r in runs], [r[1] for r in runs]
                    figures.append("%s: wall median %.3f s (min %.3f, max %.3f), CPU median %.2f s"
                                   % (label, statistics.median(walls), min(walls), max(walls),
                                      statistics.median(cpus)))
                print("%-5s %s" % (name, "; ".join(figures)))
            finally:
                sh.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
