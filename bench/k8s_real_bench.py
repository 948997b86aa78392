#!/usr/bin/env python3
"""Benchmarks of the k8s family on the real control plane of the tests (etcd, kube-apiserver, node agent).

1. k8s find urls with 10,000 and then 60,000 small Ingresses (one rule each) in 20 namespaces
   (BENCH_URLS_COUNTS, default "10000,60000"), against kubectl get ingress -A: wall time and peak RSS, runs
   alternating (BENCH_RUNS, default 7), medians side by side; BENCH_PAGE_SIZES ("500,2000") adds runs of the
   tool with other page sizes. The Ingresses are created through the API with
   32 keep-alive connections, etcd and the API server with their request and size limits raised for that.
2. k8s pvc rsync of one incompressible file (BENCH_MB, default 500) into a claim: the tool's rsync phase (from
   "Port forwarding started" to the next line) and its own CPU time, over the WebSocket tunnel and over the SPDY
   upgrade (ORVANE_PORT_FORWARD_WEBSOCKETS=false), against the same rsync command through kubectl port-forward in
   each of its modes (KUBECTL_PORT_FORWARD_WEBSOCKETS) with kubectl's CPU time, and straight to the copy pod's
   sshd with no forward at all (the floor); runs alternating (BENCH_RSYNC_RUNS, default 3).
3. rsync-node: the same as 2 on the real single-node cluster of tests/e2e/support/kubenode.py (kubelet, containerd, the
   copy pod pulled from a local registry, its sshd on port 22 of its own address on the node's bridge, which is
   the floor's target), to set beside the node agent's figures of 2.

Prints figures; asserts nothing. Needs root (the copy pod's mount namespace). Usage:
  ORVANE_BUILD_DIR=build python3 bench/k8s_real_bench.py [urls|rsync|rsync-node|all]
"""
import http.client
import json
import os
import re
import shutil
import ssl
import statistics
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from support import kubenode  # noqa: E402
from support import kubereal as kr  # noqa: E402
from support import pvc  # noqa: E402
from support.measure import cpu_seconds, timed  # noqa: E402

JSONPATH = 'jsonpath={range .items[*]}{range .spec.rules[*]}{.host}{"\\n"}{end}{end}'


def post_many(cp, objects, threads=32):
    """Creates the objects (path, body) with a few keep-alive connections as the admin."""
    ctx = ssl.create_default_context(cafile=cp.pki.path("ca.crt"))
    items = list(objects)
    lock = threading.Lock()
    errors = []

    def worker():
        conn = http.client.HTTPSConnection("127.0.0.1", cp.port, context=ctx)
        while True:
            with lock:
                if not items:
                    break
                path, body = items.pop()
            conn.request("POST", path, json.dumps(body), {"Authorization": "Bearer " + kr.ADMIN_TOKEN,
                                                          "Content-Type": "application/json"})
            r = conn.getresponse()
            data = r.read()
            if r.status != 201:
                errors.append(data[:300])
        conn.close()

    ts = [threading.Thread(target=worker) for _ in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    if errors:
        raise RuntimeError("%d creates failed, first: %r" % (len(errors), errors[0]))


def timed_lines(argv, env):
    """(wall seconds, peak RSS MiB, lines written) of one run."""
    wall, rss, out, err, _ = timed(argv, env, check=False)
    return wall, rss / 1024, len(out.splitlines()) + len(err.splitlines())


def bench_urls(cp, runs, counts):
    namespaces = 20
    for n in range(namespaces):
        cp.create_namespace("bench-%02d" % n)
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(KUBECONFIG=cp.admin_kubeconfig, HOME=cp.path())
    commands = [("orvane k8s find urls", [kr.ORVANE_BIN, "k8s", "find", "urls"]),
                ("kubectl get ingress -A", [kr.KUBECTL, "get", "ingress", "-A"])]
    # other page sizes of the tool, for comparison (BENCH_PAGE_SIZES, e.g. "500,2000")
    for size in filter(None, os.environ.get("BENCH_PAGE_SIZES", "").split(",")):
        commands.append(("orvane, pages of %s" % size,
                         ["env", "ORVANE_K8S_LIST_PAGE_SIZE=" + size, kr.ORVANE_BIN, "k8s", "find", "urls"]))
    created = 0
    for count in counts:
        started = time.monotonic()
        post_many(cp, [("/apis/networking.k8s.io/v1/namespaces/bench-%02d/ingresses" % (i % namespaces), {
            "apiVersion": "networking.k8s.io/v1", "kind": "Ingress",
            "metadata": {"name": "ing-%05d" % i, "namespace": "bench-%02d" % (i % namespaces)},
            "spec": {"rules": [{"host": "h%05d.bench.example.test" % i, "http": {"paths": [{
                "path": "/", "pathType": "Prefix",
                "backend": {"service": {"name": "web", "port": {"number": 80}}}}]}}]}}) for i in range(created, count)])
        print("created %d Ingresses (%d in all, %d namespaces) in %.0f s"
              % (count - created, count, namespaces, time.monotonic() - started))
        created = count
        results = {name: ([], [], 0) for name, _ in commands}
        for _, argv in commands:
            subprocess.run(argv, env=env, capture_output=True)  # warm-up
        for _ in range(runs):
            for name, argv in commands:  # alternating
                wall, rss, lines = timed_lines(argv, env)
                results[name][0].append(wall)
                results[name][1].append(rss)
                results[name] = (results[name][0], results[name][1], lines)
        print("%d Ingresses:" % count)
        for name, (walls, rss, lines) in results.items():
            print("  %-24s wall median %.3f s (min %.3f, max %.3f), peak RSS median %.1f MiB (max %.1f), "
                  "%d output lines (%d runs)" % (name, statistics.median(walls), min(walls), max(walls),
                                                 statistics.median(rss), max(rss), lines, len(walls)))
        (o_walls, o_rss, _), (k_walls, k_rss, _) = (results[n] for n, _ in commands[:2])
        print("  ratios orvane/kubectl: wall time %.3f, peak RSS %.3f"
              % (statistics.median(o_walls) / statistics.median(k_walls),
                 statistics.median(o_rss) / statistics.median(k_rss)))


class CpuSampler(threading.Thread):
    """Keeps the last CPU time read of a process until it ends."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.last, self.stop = pid, 0.0, False

    def run(self):
        while not self.stop:
            try:
                self.last = cpu_seconds(self.pid)
            except (OSError, IndexError):
                return
            time.sleep(0.05)


def empty(folder):
    """Removes what a folder holds, not the folder itself (a running pod has it bound at /data)."""
    for name in os.listdir(folder):
        p = os.path.join(folder, name)
        shutil.rmtree(p) if os.path.isdir(p) and not os.path.islink(p) else os.remove(p)


def rsync_argv(port, src, dst):
    """rsync as the tool runs it, to a port of 127.0.0.1 (or of the host that dst names)."""
    return ["rsync", "--compress-level=9", "--delete", "-zrtve",
            "ssh -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -p %d -l root" % port, "--", src, dst]


def as_root_key(ws, argv):
    return [*ws.as_root(), *argv]


def bench_rsync(cp, runs, megabytes, node=None):
    """node: the real node (kubenode.Node, whose .cp is cp) instead of the node agent."""
    ws = pvc.Workspace()
    ns, claim_name = "bench-rsync", "bulk"
    if node:
        node.namespace(ns)
        claim = node.claim(ns, claim_name)
    else:
        cp.create_namespace(ns)
        claim = cp.claim(claim_name, ns)
    image = node.image if node else "docker.io/orvane/pvc-rsync:latest"
    src_dir = ws.path("src")
    os.makedirs(src_dir)
    with open(os.path.join(src_dir, "blob.bin"), "wb") as f:
        for _ in range(megabytes):
            f.write(os.urandom(1 << 20))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(KUBECONFIG=cp.admin_kubeconfig, ORVANE_PVC_RSYNC_IMAGE=image)

    pod_name = "orvane-pvc-rsync-" + claim_name

    def wait_gone():
        """The copy pod of the run before is deleted but may still be on its way out: a run would take it over."""
        deadline = time.monotonic() + 60
        while cp.exists("pods", pod_name, ns):
            if time.monotonic() > deadline:
                raise RuntimeError("the copy pod stays")
            time.sleep(0.2)

    def tool_run(websockets):
        wait_gone()
        empty(claim)
        run_env = env if websockets else dict(env, ORVANE_PORT_FORWARD_WEBSOCKETS="false")
        proc = subprocess.Popen(as_root_key(ws, [kr.ORVANE_BIN, "k8s", "pvc", "rsync", ns, claim_name, src_dir + "/", ":/"]),
                                env=run_env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                text=True)
        sampler = CpuSampler(proc.pid)
        sampler.start()
        start = end = None
        lines = []
        for line in proc.stderr:
            lines.append(line)
            if line.startswith("Port forwarding started"):
                start = time.monotonic()
            elif start is not None and end is None and not line.startswith("Warning: Permanently"):
                end = time.monotonic()
        proc.wait()
        sampler.stop = True
        sampler.join()
        if proc.returncode != 0 or start is None or end is None:
            raise RuntimeError("the tool's copy failed:\n" + "".join(lines[-20:]))
        return end - start, sampler.last

    # the pod kubectl forwards to: the tool's own objects, created the same way
    keys = open(os.path.join(ws.home, ".ssh", "id_rsa.pub")).read()

    def kubectl_setup():
        wait_gone()
        cp.apply({"apiVersion": "v1", "kind": "ConfigMap", "metadata": {"namespace": ns, "name": "orvane-pvc-authorized-keys"},
                  "data": {"authorized_keys": keys}},
                 {"apiVersion": "v1", "kind": "Pod", "metadata": {"namespace": ns, "name": pod_name},
                  "spec": {"containers": [{"name": "ssh", "image": image, "imagePullPolicy": "Always",
                                           "ports": [{"name": "ssh", "containerPort": 22}],
                                           "volumeMounts": [{"name": "ssh", "mountPath": "/config"},
                                                            {"name": "data", "mountPath": "/data"}]}],
                           "volumes": [{"name": "ssh", "configMap": {"name": "orvane-pvc-authorized-keys"}},
                                       {"name": "data", "persistentVolumeClaim": {"claimName": claim_name}}]}})
        cp.kubectl("wait", "--for=jsonpath={.status.phase}=Running", "pod/" + pod_name, "-n", ns, "--timeout=90s")
        time.sleep(5)  # the tool's own pause for sshd

    def kubectl_teardown():
        cp.kubectl("delete", "pod", pod_name, "-n", ns, "--wait=true")
        cp.kubectl("delete", "configmap", "orvane-pvc-authorized-keys", "-n", ns)

    def kubectl_run(websockets):
        empty(claim)
        port = kr.free_port()
        e = dict(env, KUBECTL_PORT_FORWARD_WEBSOCKETS="true" if websockets else "false")
        pf = subprocess.Popen([kr.KUBECTL, "port-forward", "-n", ns, "pod/" + pod_name, "%d:22" % port], env=e,
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        pf.stdout.readline()  # "Forwarding from 127.0.0.1:<port> -> 22"
        sampler = CpuSampler(pf.pid)
        sampler.start()
        cpu_before = cpu_seconds(pf.pid)
        start = time.monotonic()
        r = subprocess.run(as_root_key(ws, rsync_argv(port, src_dir + "/", "127.0.0.1:/data")), env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        elapsed = time.monotonic() - start
        cpu = cpu_seconds(pf.pid)
        sampler.stop = True
        pf.terminate()
        pf.wait()
        if r.returncode != 0:
            raise RuntimeError("rsync through kubectl port-forward failed: " + r.stderr[-2000:])
        return elapsed, cpu, cpu - cpu_before

    def sshd_port():
        """The port the copy pod's sshd listens on, on this machine: the sshd listener whose process
        descends from the pod's container (the node agent notes its first process in the pod's folder)."""
        with open(os.path.join(cp.scratch, "pods", ns + "_" + pod_name, "pid")) as f:
            container = int(f.read().strip())

        def descends(pid):
            while pid > 1:
                if pid == container:
                    return True
                with open("/proc/%d/stat" % pid) as f:
                    pid = int(f.read().rsplit(")", 1)[1].split()[1])
            return False

        listeners = subprocess.run(["ss", "-Hltnp"], capture_output=True, text=True, check=True).stdout
        for m in re.finditer(r"(?:127\.0\.0\.1|0\.0\.0\.0|\*):(\d+)\s.*?users:\(\(\"sshd\",pid=(\d+)", listeners):
            try:
                if descends(int(m.group(2))):
                    return int(m.group(1))
            except OSError:
                continue
        raise RuntimeError("the copy pod's sshd was not found listening")

    def direct_run():
        empty(claim)
        # on the real node: the pod's own address on the bridge, port 22
        port, host = (22, node.pod_ip(ns, pod_name)) if node else (sshd_port(), "127.0.0.1")
        start = time.monotonic()
        r = subprocess.run(as_root_key(ws, rsync_argv(port, src_dir + "/", host + ":/data")), env=env,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise RuntimeError("rsync straight to the pod's sshd failed: " + r.stderr[-2000:])
        return time.monotonic() - start, 0.0

    modes = ["orvane websocket", "orvane spdy", "kubectl websocket", "kubectl spdy", "direct to sshd (floor)"]
    results = {m: [] for m in modes}
    for i in range(runs):
        results["orvane websocket"].append(tool_run(True))
        results["orvane spdy"].append(tool_run(False))
        kubectl_setup()
        results["kubectl websocket"].append(kubectl_run(True)[:2])
        results["kubectl spdy"].append(kubectl_run(False)[:2])
        results["direct to sshd (floor)"].append(direct_run())
        kubectl_teardown()
        print("run %d: " % (i + 1) + "; ".join("%s %.2f s (CPU %.2f s)" % (m, results[m][-1][0], results[m][-1][1])
                                                for m in modes), flush=True)
    med = {m: (statistics.median(r[0] for r in results[m]), statistics.median(r[1] for r in results[m]))
           for m in modes}
    print("%s: %d MB incompressible, %d runs each, medians (rsync phase, CPU of the forwarding process):"
          % ("real node" if node else "node agent", megabytes, runs))
    for m in modes:
        print("  %-24s %7.2f s  %6.1f MB/s  CPU %6.2f s" % (m, med[m][0], megabytes / med[m][0], med[m][1]))
    floor = med["direct to sshd (floor)"][0]
    for mode in ("websocket", "spdy"):
        o, k = med["orvane " + mode], med["kubectl " + mode]
        print("%s: orvane/kubectl time %.3f, CPU %.3f; orvane/floor %.3f, kubectl/floor %.3f"
              % (mode, o[0] / k[0], o[1] / k[1], o[0] / floor, k[0] / floor))
    ws.cleanup()


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "all"
    if what == "rsync-node":
        node = kubenode.Node()
        try:
            bench_rsync(node.cp, int(os.environ.get("BENCH_RSYNC_RUNS", "3")), int(os.environ.get("BENCH_MB", "500")),
                        node=node)
        finally:
            node.stop()
        return
    # the copy pod runs from the built image, as in the tests
    # bulk creation: more requests in flight, and room in etcd for the objects and their history
    limits = {"etcd": ["--quota-backend-bytes", str(8 << 30), "--max-request-bytes", str(32 << 20)],
              "kube-apiserver": ["--max-requests-inflight", "2000", "--max-mutating-requests-inflight", "1000"]}
    cp = kr.ControlPlane(image=pvc.pod_image() if what in ("rsync", "all") else None,
                         extra_args=limits if what in ("urls", "all") else None)
    try:
        if what in ("urls", "all"):
            counts = [int(c) for c in os.environ.get("BENCH_URLS_COUNTS", "10000,60000").split(",")]
            bench_urls(cp, int(os.environ.get("BENCH_RUNS", "7")), counts)
        if what in ("rsync", "all"):
            bench_rsync(cp, int(os.environ.get("BENCH_RSYNC_RUNS", "3")), int(os.environ.get("BENCH_MB", "500")))
    finally:
        cp.stop()


if __name__ == "__main__":
    main()
