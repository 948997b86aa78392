"""What the benchmarks (bench/) share: processor time of a process, timed runs under /usr/bin/time, trees of
distinct files."""
import os
import re
import subprocess
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid, children=False):
    """User plus system processor seconds of a running process; children: also those of the children it has
    waited for."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(v) for v in fields[11:15 if children else 13]) / CLK_TCK


def timed(cmd, env, cwd=None, check=True):
    """(wall seconds, peak RSS KiB, stdout, stderr, processor seconds) of one run of cmd under /usr/bin/time -v;
    stderr without the report of time, processor seconds: user plus system. check: a failed run ends the
    benchmark."""
    t0 = time.monotonic()
    proc = subprocess.run(["/usr/bin/time", "-v", *cmd], env=env, cwd=cwd, capture_output=True, text=True)
    wall = time.monotonic() - t0
    if check and proc.returncode != 0:
        raise SystemExit("%s failed:\n%s" % (" ".join(cmd), proc.stderr[-3000:]))
    def field(name):
        return re.search(r"%s: ([\d.]+)" % re.escape(name), proc.stderr).group(1)

    report = proc.stderr.rfind("\tCommand being timed:")
    return (wall, int(field("Maximum resident set size (kbytes)")), proc.stdout,
            proc.stderr[:report] if report >= 0 else proc.stderr,
            float(field("User time (seconds)")) + float(field("System time (seconds)")))


def make_file_tree(root, files, size, per_folder=100):
    """files distinct files of size bytes each (the file's number in its first 8 bytes), per_folder to a folder
    d000, d001, ...; gives the bytes written."""
    block = os.urandom(size)
    for i in range(files):
        folder = os.path.join(root, "d%03d" % (i // per_folder))
        if i % per_folder == 0:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%05d.bin" % i), "wb") as f:
            f.write(i.to_bytes(8, "little") + block[8:])
    return files * size
