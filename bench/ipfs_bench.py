#!/usr/bin/env python3
"""Benchmarks of the ipfs family, printed as figures (no assertions).

1. Folder publish of a ~100 MiB and a ~1 GiB tree (thousands of files) to a local sink node that reads and
   discards the upload: wall time, throughput of the upload body, and peak RSS of the tool; in the same run,
   curl uploads the same number of bytes (chunked, from a pipe) to the same sink for comparison.
2. Re-publish of 50 saved keys against a node whose name/publish takes one second: total wall time.

Usage: ORVANE_BIN=build/orvane python3 bench/ipfs_bench.py [--small-only]
The trees are generated in a temporary folder and removed at the end.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from support import core  # noqa: E402
from support.ipfs_fake import FakeIpfsNode  # noqa: E402
from support.measure import make_file_tree, timed  # noqa: E402

BIN = core.ORVANE_BIN
MIB = 1 << 20


def make_tree(root, total_bytes, file_size=256 * 1024, per_folder=64):
    count = total_bytes // file_size
    make_file_tree(root, count, file_size, per_folder)
    return count


def tool_env(node, config):
    return core.tool_env({"IPFS_API": node.api, "ORVANE_CONFIG_DIR": config, "HOME": config})


def timed_publish(node, tree, config):
    before = node.sink_bytes
    wall, rss_kib, _, _, _ = timed([BIN, "ipfs", "publish", "self", tree], tool_env(node, config))
    return wall, node.sink_bytes - before, rss_kib


def timed_curl(node, nbytes, tmp):
    """curl uploads a file of nbytes (page-cached) with chunked transfer encoding to the same sink."""
    path = os.path.join(tmp, "curl-body.bin")
    block = os.urandom(MIB)
    with open(path, "wb") as f:
        left = nbytes
        while left > 0:
            f.write(block[:min(left, MIB)])
            left -= MIB
    url = node.base_url + "/api/v0/add?recursive=true"
    cmd = ["curl", "-s", "-o", "/dev/null", "-X", "POST", "-T", path, "-H", "Transfer-Encoding: chunked",
           "-H", "Connection: close", "-H", "Content-Type: multipart/form-data; boundary=x", url]
    subprocess.run(cmd)  # warm
    before = node.sink_bytes
    t0 = time.monotonic()
    curl = subprocess.run(cmd)
    wall = time.monotonic() - t0
    os.unlink(path)
    if curl.returncode != 0:
        raise SystemExit("curl failed")
    return wall, node.sink_bytes - before


def bench_upload(sizes):
    node = FakeIpfsNode(sink=True).start()
    tmp = tempfile.mkdtemp(prefix="orvane-bench-")
    try:
        for label, total in sizes:
            tree = os.path.join(tmp, "tree-" + label)
            files = make_tree(tree, total)
            config = os.path.join(tmp, "config-" + label)
            # warm the page cache and the node once, then measure
            timed_publish(node, tree, config)
            wall, sent, rss = timed_publish(node, tree, config)
            cwall, csent = timed_curl(node, sent, tmp)
            print("upload %-8s files=%d body=%.1f MiB  orvane: %.2f s %.0f MiB/s  curl: %.2f s %.0f MiB/s  "
                  "ratio=%.2f  peak RSS=%.1f MiB"
                  % (label, files, sent / MIB, wall, sent / MIB / wall, cwall, csent / MIB / cwall,
                     (sent / wall) / (csent / cwall), rss / 1024), flush=True)
            shutil.rmtree(tree)
    finally:
        node.stop()
        shutil.rmtree(tmp, ignore_errors=True)


def bench_republish(keys=50, delay=1.0):
    node = FakeIpfsNode().start()
    node.publish_delay = delay
    tmp = tempfile.mkdtemp(prefix="orvane-bench-")
    try:
        cid = "bafybeiczsscdsbs7ffqz55asqdf3smv6klcw3gofszvwlyarci47bgf354"
        os.makedirs(tmp, exist_ok=True)
        with open(os.path.join(tmp, "ipfs.json"), "w") as f:
            json.dump({"publishPathByKeyName": {"key%02d" % i: "/ipfs/" + cid for i in range(keys)}}, f)
        env = tool_env(node, tmp)
        subprocess.run([BIN, "ipfs", "publish"], env=env, capture_output=True)  # creates the keys on the node
        t0 = time.monotonic()
        proc = subprocess.run([BIN, "ipfs", "publish"], env=env, capture_output=True, text=True)
        wall = time.monotonic() - t0
        published = sum(1 for l in proc.stderr.splitlines() if l.startswith("Published "))
        print("republish keys=%d publish-delay=%.1f s  wall=%.2f s  published=%d  max concurrent publishes=%d  rc=%d"
              % (keys, delay, wall, published, node.max_concurrent_publishes, proc.returncode), flush=True)
    finally:
        node.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sizes = [("100MiB", 100 * MIB)]
    if "--small-only" not in sys.argv:
        sizes.append(("1GiB", 1024 * MIB))
    bench_upload(sizes)
    bench_republish()
