#!/usr/bin/env python3
"""Benchmarks of the ipfs family against the real IPFS node (built from its pinned module like the tests),
printed as figures (no assertions).

1. Folder publish of ~100 MiB (400 files), ~1 GiB (4,000 files) and, with --huge, ~4 GiB (100 files):
   `orvane ipfs publish` against the node's own client (`ipfs add -r -Q`, then `ipfs name publish` of the added
   CID under the same key) on the same daemon, alternating, RUNS runs each after one warm-up of each:
   throughput (tree bytes / wall time), the ratio tool/client, the peak RSS of both clients, and the node's CPU
   seconds per GiB uploaded for each (the work the node does for each client's upload).
2. `ipfs publish add` of one small file into a published tree of 10,000 files: the tool's wall time and the
   bytes it sent to the node, against the same steps done with the node's own client (files mkdir, files rm,
   files cp, files stat, name publish).
3. Re-publish of 50 keys: `orvane ipfs publish` against 50 `ipfs name publish` runs one after the other.

Usage: ORVANE_BIN=build/orvane python3 bench/ipfs_node_bench.py [--small-only] [--huge] [--uploads-only] [--runs N]
Trees and the node's repository live in a temporary folder removed at the end.
"""
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ.setdefault("ORVANE_SOURCE_DIR", os.path.join(HERE, ".."))
from support import core  # noqa: E402
from support.ipfs_node import IpfsNode, VersionProxy  # noqa: E402
from support.measure import cpu_seconds, make_file_tree, timed  # noqa: E402

BIN = core.ORVANE_BIN
MIB = 1 << 20


def make_tree(root, total_bytes, files, per_folder=100):
    # every file distinct, so the node stores every block
    return make_file_tree(root, files, total_bytes // files, per_folder)


def tool_env(api, config):
    return core.tool_env({"IPFS_API": api, "ORVANE_CONFIG_DIR": config, "HOME": config})


def timed_with_cpu(node, cmd, env):
    """timed() plus the client's and the node's CPU seconds during the run (steadier than the wall time on a
    busy machine)."""
    node_cpu = cpu_seconds(node.proc.pid)
    wall, rss, out, err, cpu = timed(cmd, env)
    return wall, rss, out, err, cpu, cpu_seconds(node.proc.pid) - node_cpu


def client_add_and_publish(node, tree, key):
    """The node's own client doing what `orvane ipfs publish` does: add the folder, then publish its CID under
    the key. Gives (wall, peak RSS KiB, CID, client CPU, node CPU) summed over both commands."""
    wall, rss, out, _, cpu, node_cpu = timed_with_cpu(node, [node.binary, "add", "-r", "-Q", tree], node.env())
    cid = out.strip()
    wall2, rss2, _, _, cpu2, node_cpu2 = timed_with_cpu(
        node, [node.binary, "name", "publish", "--key", key, "/ipfs/" + cid], node.env())
    return wall + wall2, max(rss, rss2), cid, cpu + cpu2, node_cpu + node_cpu2


def bench_upload(node, tmp, label, total, files, runs):
    tree = os.path.join(tmp, "tree-" + label)
    nbytes = make_tree(tree, total, files)
    config = os.path.join(tmp, "config-" + label)
    os.makedirs(config, exist_ok=True)
    key = "bench-" + label
    tool_cmd = [BIN, "ipfs", "publish", key, tree]
    tool_env_ = tool_env(node.api, config)
    # warm-ups: the page cache, the key (made by the tool's first run), and the blocks the node then already
    # has (every later run finds them)
    timed(tool_cmd, tool_env_)
    client_add_and_publish(node, tree, key)
    tool, client = [], []
    cids = set()
    for _ in range(runs):
        wall, rss, _, err, cpu, node_cpu = timed_with_cpu(node, tool_cmd, tool_env_)
        tool.append((wall, rss, cpu, node_cpu))
        cids.add(re.search(r"Added \S+ /ipfs/(\S+)", err).group(1))
        wall, rss, cid, cpu, node_cpu = client_add_and_publish(node, tree, key)
        client.append((wall, rss, cpu, node_cpu))
        cids.add(cid)
    shutil.rmtree(tree)
    gib = nbytes / (1 << 30)
    t_wall = statistics.median(r[0] for r in tool)
    c_wall = statistics.median(r[0] for r in client)
    print("publish %-7s files=%d tree=%.0f MiB runs=%d  orvane: median %.2f s %.0f MiB/s peak RSS %.1f MiB  "
          "ipfs add -r + name publish: median %.2f s %.0f MiB/s peak RSS %.1f MiB  ratio (orvane/ipfs throughput)=%.2f  "
          "same CID=%s" % (label, files, nbytes / MIB, runs, t_wall, nbytes / MIB / t_wall,
                           max(r[1] for r in tool) / 1024, c_wall, nbytes / MIB / c_wall,
                           max(r[1] for r in client) / 1024, c_wall / t_wall, len(cids) == 1), flush=True)
    for name, rows in (("orvane", tool), ("ipfs client", client)):
        print("    %-11s walls: %s  best %.2f s  client CPU: %s s  node CPU: %s s  node CPU per GiB: median %.2f s"
              % (name, " ".join("%.2f" % r[0] for r in rows), min(r[0] for r in rows),
                 " ".join("%.2f" % r[2] for r in rows), " ".join("%.2f" % r[3] for r in rows),
                 statistics.median(r[3] for r in rows) / gib), flush=True)


def bench_publish_add(node, tmp, files=10000, runs=3):
    tree = os.path.join(tmp, "big-tree")
    make_tree(tree, files * 1024, files)
    config = os.path.join(tmp, "config-pa")
    os.makedirs(config, exist_ok=True)
    env = tool_env(node.api, config)
    subprocess.run([BIN, "ipfs", "publish", "pa", tree], env=env, check=True, capture_output=True)
    note = os.path.join(tmp, "note.txt")
    proxy = VersionProxy(node, version=None)
    penv = tool_env(proxy.api, config)
    tool = []
    for i in range(runs):
        with open(note, "w") as f:
            f.write("note %d\n" % i)
        before = proxy.bytes_up
        wall, rss, _, err, _ = timed([BIN, "ipfs", "publish", "add", "pa", "/news/note%d.txt" % i, note], penv)
        tool.append((wall, proxy.bytes_up - before, rss))
    proxy.stop()
    # the same steps with the node's own client, one command each
    root = json.load(open(os.path.join(config, "ipfs.json")))["publishPathByKeyName"]["pa"]
    client = []
    for i in range(runs):
        with open(note, "w") as f:
            f.write("client note %d\n" % i)
        t0 = time.monotonic()
        cid = node.cli("add", "-Q", note).strip()
        node.cli("files", "mkdir", "-p", "/_bench")
        node.cli("files", "rm", "-r", "--force", "/_bench/pa")
        node.cli("files", "cp", root, "/_bench/pa")
        node.cli("files", "mkdir", "-p", "/_bench/pa/news")
        node.cli("files", "rm", "--force", "/_bench/pa/news/c%d.txt" % i)
        node.cli("files", "cp", "/ipfs/" + cid, "/_bench/pa/news/c%d.txt" % i)
        new_root = node.cli("files", "stat", "--hash", "/_bench/pa").strip()
        node.cli("files", "rm", "-r", "--force", "/_bench/pa")
        node.cli("name", "publish", "--key", "pa", "/ipfs/" + new_root)
        client.append(time.monotonic() - t0)
        root = "/ipfs/" + new_root
    shutil.rmtree(tree)
    print("publish add into a tree of %d files: orvane median %.2f s (sent %s bytes per run, peak RSS %.1f MiB)  "
          "ipfs client steps median %.2f s" % (files, statistics.median(w for w, _, _ in tool),
                                              "/".join(str(b) for _, b, _ in tool), max(r for _, _, r in tool) / 1024,
                                              statistics.median(client)), flush=True)


def bench_republish(node, tmp, keys=50):
    config = os.path.join(tmp, "config-rp")
    os.makedirs(config, exist_ok=True)
    note = os.path.join(tmp, "rp.txt")
    with open(note, "w") as f:
        f.write("republish")
    cid = node.cli("add", "-Q", note).strip()
    with open(os.path.join(config, "ipfs.json"), "w") as f:
        json.dump({"publishPathByKeyName": {"rp%02d" % i: "/ipfs/" + cid for i in range(keys)}}, f)
    env = tool_env(node.api, config)
    first = subprocess.run([BIN, "ipfs", "publish"], env=env, capture_output=True, text=True)  # creates the keys
    if first.returncode != 0:
        raise SystemExit("re-publish failed:\n" + first.stderr[-3000:])
    wall, rss, _, err, _ = timed([BIN, "ipfs", "publish"], env)
    published = sum(1 for l in err.splitlines() if l.startswith("Published "))
    t0 = time.monotonic()
    for i in range(keys):
        node.cli("name", "publish", "--key", "rp%02d" % i, "/ipfs/" + cid)
    client = time.monotonic() - t0
    print("re-publish of %d keys: orvane %.2f s (published %d, peak RSS %.1f MiB)  %d ipfs name publish runs one "
          "after the other: %.2f s" % (keys, wall, published, rss / 1024, keys, client), flush=True)


def main():
    runs = int(sys.argv[sys.argv.index("--runs") + 1]) if "--runs" in sys.argv else 3
    tmp = tempfile.mkdtemp(prefix="orvane-node-bench-")
    node = IpfsNode(root=os.path.join(tmp, "node"))
    os.makedirs(node.root)
    node.start()
    try:
        print("node %s, tool %s" % (node.rpc("version")["Version"], BIN), flush=True)
        bench_upload(node, tmp, "100MiB", 100 * MIB, 400, runs)
        if "--small-only" not in sys.argv:
            bench_upload(node, tmp, "1GiB", 1024 * MIB, 4000, runs)
        if "--huge" in sys.argv:
            bench_upload(node, tmp, "4GiB", 4096 * MIB, 100, runs)
        if "--uploads-only" not in sys.argv:
            bench_publish_add(node, tmp)
            bench_republish(node, tmp)
    finally:
        node.cleanup()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
