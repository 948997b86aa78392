"""The copy pod's image: time of a build from scratch (its .deb downloads taken from the build folder's cache,
so the figure is the build, not the mirror), time of a call that finds the build current, the archive's and the
unpacked root filesystem's size, and the time from creating a copy pod in the fake API server to its sshd
accepting connections. Run as root: python3 bench/pod_image_bench.py (ORVANE_BUILD_DIR names the build folder)."""
import json
import os
import shutil
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
from support import kubefake  # noqa: E402
from support import pvc  # noqa: E402

SCRIPT = os.path.join(kubefake.SOURCE_DIR, "scripts", "build-pod-image.sh")


def timed(f):
    t = time.monotonic()
    out = f()
    return time.monotonic() - t, out


def build(out_dir):
    return subprocess.run(["bash", SCRIPT, out_dir], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                          check=True).stdout.strip()


def tree_bytes(root):
    return sum(os.lstat(os.path.join(d, n)).st_size for d, _, names in os.walk(root) for n in names)


def main():
    layout, rootfs = pvc.pod_image()  # the build folder's image, built when missing
    archive = build(pvc.IMAGE_DIR)
    cached, _ = timed(lambda: build(pvc.IMAGE_DIR))

    scratch = tempfile.mkdtemp(prefix="orvane-image-bench-")
    try:
        shutil.copytree(os.path.join(pvc.IMAGE_DIR, "debs"), os.path.join(scratch, "debs"))
        cold, fresh = timed(lambda: build(scratch))
        same = subprocess.run(["cmp", "-s", archive, fresh]).returncode == 0
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    ws = pvc.Workspace()
    try:
        seeded = {"metadata": {"namespace": pvc.NS, "name": pvc.POD},
                  "spec": {"containers": [{"name": "ssh", "image": "any", "volumeMounts": [
                      {"name": "ssh", "mountPath": "/config"}, {"name": "data", "mountPath": "/data"}]}],
                      "volumes": [{"name": "ssh", "configMap": {"name": pvc.CM}},
                                  {"name": "data", "persistentVolumeClaim": {"claimName": pvc.CLAIM}}]}}
        starts = []
        for i in range(5):
            c = pvc.Cluster(ws, "start-%d" % i, config={"configmaps": [
                {"metadata": {"namespace": pvc.NS, "name": pvc.CM}, "data": {"authorized_keys": ws.public_key}}]})
            try:
                t = time.monotonic()
                status, _ = post_pod(c, seeded)
                assert status == 201, status
                while c.get("/api/v1/namespaces/%s/pods/%s" % (pvc.NS, pvc.POD))[1].get("status", {}).get("phase") != "Running":
                    time.sleep(0.01)
                starts.append(time.monotonic() - t)
            finally:
                c.stop()
    finally:
        ws.cleanup()

    print("pod image: build from scratch (cached .debs)  %.1f s  (same bytes as the kept archive: %s)" % (cold, same))
    print("pod image: call with the build current       %.2f s" % cached)
    print("pod image: archive                           %.1f MiB" % (os.path.getsize(archive) / (1 << 20)))
    print("pod image: unpacked root filesystem          %.1f MiB" % (tree_bytes(rootfs) / (1 << 20)))
    starts.sort()
    print("copy pod: create to sshd listening           median %.2f s, max %.2f s (%d pods)"
          % (starts[len(starts) // 2], starts[-1], len(starts)))


def post_pod(c, pod):
    ctx = ssl.create_default_context(cafile=c.ws.pki.path("ca.crt"))
    req = urllib.request.Request(c.fake.url + "/api/v1/namespaces/%s/pods" % pvc.NS, data=json.dumps(pod).encode(),
                                 headers={"Authorization": "Bearer " + kubefake.TOKEN,
                                          "Content-Type": "application/json"}, method="POST")
    with urllib.request.urlopen(req, context=ctx, timeout=10) as r:
        return r.status, json.load(r)


if __name__ == "__main__":
    main()
