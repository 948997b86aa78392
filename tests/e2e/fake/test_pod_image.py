"""The copy pod's image: the archive of scripts/build-pod-image.sh is the image image/Dockerfile describes, the
fake's copy pod is a container of it (its entrypoint as PID 1 in namespaces of its own, the volumes bound), and
scripts/push-pod-image.sh puts it in a registry on loopback with the credentials of an auth file."""
import base64
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import crypt  # bcrypt for the registry's password file

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))  # the support package
from support import kubefake  # noqa: E402
from support import pvc  # noqa: E402
from support.pvc import CM, NS, POD  # noqa: E402
from support.core import free_port  # noqa: E402

BUILD_SCRIPT = os.path.join(kubefake.SOURCE_DIR, "scripts", "build-pod-image.sh")
PUSH_SCRIPT = os.path.join(kubefake.SOURCE_DIR, "scripts", "push-pod-image.sh")
SOURCE_DATE_EPOCH = 1735689600


def dockerfile():
    """What image/Dockerfile says: packages, the start-up script's destination, ports, entrypoint."""
    with open(os.path.join(kubefake.SOURCE_DIR, "image", "Dockerfile")) as f:
        text = f.read().replace("\\\n", " ")
    out = {"packages": [], "copy": None, "expose": [], "entrypoint": None}
    for line in text.splitlines():
        words = line.split()
        if not words or words[0].startswith("#"):
            continue
        if words[0] == "RUN" and "install" in words:
            rest = words[words.index("install") + 1:]
            out["packages"] = [w for w in rest[:rest.index("&&") if "&&" in rest else len(rest)] if not w.startswith("-")]
        elif words[0] == "COPY":
            out["copy"] = (words[1], words[2])
        elif words[0] == "EXPOSE":
            out["expose"] += [p if "/" in p else p + "/tcp" for p in words[1:]]
        elif words[0] == "ENTRYPOINT":
            out["entrypoint"] = json.loads(line.split(None, 1)[1])
    return out


def archive():
    return subprocess.run(["bash", BUILD_SCRIPT, pvc.IMAGE_DIR], stdout=subprocess.PIPE, text=True,
                          check=True).stdout.strip()


def skopeo_inspect(*args):
    return json.loads(subprocess.run(["skopeo", "inspect", *args], stdout=subprocess.PIPE, text=True,
                                     check=True).stdout)


@unittest.skipIf(pvc.missing_requirements(), pvc.missing_requirements())
class PodImage(pvc.PvcTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.layout, cls.rootfs = pvc.pod_image()
        cls.archive = archive()

    def test_archive_is_the_image_the_dockerfile_describes(self):
        want = dockerfile()
        config = skopeo_inspect("--config", "oci-archive:" + self.archive)
        self.assertEqual(config["config"]["Entrypoint"], want["entrypoint"])
        self.assertEqual(sorted(config["config"]["ExposedPorts"]), sorted(want["expose"]))
        self.assertIn("PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin", config["config"]["Env"])
        self.assertEqual(config["created"], "2025-01-01T00:00:00Z")

        # the Dockerfile's packages are installed, its start-up script is the entrypoint
        with open(os.path.join(self.rootfs, "var/lib/dpkg/status")) as f:
            installed = {s.split("\n", 1)[0][len("Package: "):] for s in f.read().split("\n\n")
                         if "Status: install ok installed" in s}
        self.assertEqual(sorted(want["packages"]), ["openssh-server", "rsync"])
        self.assertLessEqual(set(want["packages"]), installed)
        src, dest = want["copy"]
        self.assertEqual(want["entrypoint"], [dest])
        with open(os.path.join(kubefake.SOURCE_DIR, "image", src), "rb") as a, \
                open(os.path.join(self.rootfs, dest.lstrip("/")), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertTrue(os.access(os.path.join(self.rootfs, dest.lstrip("/")), os.X_OK))

        # nothing of the build machine or of the day of the build: no host keys, name, resolver, apt lists, logs
        def files(rel):
            return [os.path.join(d, n) for d, _, names in os.walk(os.path.join(self.rootfs, rel)) for n in names]
        self.assertEqual([n for n in os.listdir(os.path.join(self.rootfs, "etc/ssh")) if n.startswith("ssh_host_")], [])
        for rel in ("etc/hostname", "etc/resolv.conf", "usr/sbin/policy-rc.d"):
            self.assertFalse(os.path.lexists(os.path.join(self.rootfs, rel)), rel)
        self.assertEqual(files("var/lib/apt/lists") + files("var/log") + files("var/cache/apt"), [])
        self.assertEqual(os.path.getsize(os.path.join(self.rootfs, "etc/machine-id")), 0)
        stamps = {os.lstat(p).st_mtime for d, dirs, names in os.walk(self.rootfs)
                  for p in [os.path.join(d, n) for n in names + dirs]}
        self.assertEqual(stamps, {SOURCE_DATE_EPOCH})

        # kept in the build folder: a second call builds nothing
        before = os.stat(self.archive)
        self.assertEqual(archive(), self.archive)
        self.assertEqual(os.stat(self.archive).st_mtime_ns, before.st_mtime_ns)

    def test_copy_pod_is_a_container_of_the_image(self):
        seeded = {"metadata": {"namespace": NS, "name": POD},
                  "spec": {"containers": [{"name": "ssh", "image": "any",
                                           "volumeMounts": [{"name": "ssh", "mountPath": "/config"},
                                                            {"name": "data", "mountPath": "/data"}]}],
                           "volumes": [{"name": "ssh", "configMap": {"name": CM}},
                                       {"name": "data", "persistentVolumeClaim": {"claimName": "claim"}}]}}
        c = self.cluster("sandbox", config={
            "pods": [seeded], "configmaps": [{"metadata": {"namespace": NS, "name": CM},
                                              "data": {"authorized_keys": self.ws.public_key}}]})
        deadline = time.monotonic() + 60
        while c.get("/api/v1/namespaces/%s/pods/%s" % (NS, POD))[1].get("status", {}).get("phase") != "Running":
            self.assertLess(time.monotonic(), deadline, "the copy pod never ran")
            time.sleep(0.2)
        with open(os.path.join(c.pod_dir(), "pid")) as f:
            pid = int(f.read())
        proc = "/proc/%d" % pid
        root = os.readlink(proc + "/root")
        self.assertEqual(root, os.path.join(c.pod_dir(), "container", "root"))
        # PID 1 of its own PID namespace is the image's entrypoint, which became the image's sshd
        with open(proc + "/status") as f:
            nspid = [l.split()[1:] for l in f if l.startswith("NSpid:")][0]
        self.assertEqual(nspid, [str(pid), "1"])
        self.assertEqual(os.readlink(proc + "/exe"), root + "/usr/sbin/sshd")
        for ns in ("pid", "mnt"):
            self.assertNotEqual(os.readlink("%s/ns/%s" % (proc, ns)), os.readlink("/proc/self/ns/" + ns), ns)
        # the volumes are bound where the pod mounts them; the image's files are under them
        with open(proc + "/root/config/authorized_keys") as f:
            self.assertEqual(f.read(), self.ws.public_key)
        pvc.write_tree(c.claim(), {"seen-inside": b"x"})
        self.assertEqual(os.listdir(proc + "/root/data"), ["seen-inside"])
        with open(proc + "/root/etc/os-release") as f:
            self.assertIn('VERSION_CODENAME=bookworm', f.read())
        # the image's own root filesystem is shared, never written: the pod writes to its own layer
        self.assertFalse(os.path.exists(os.path.join(self.rootfs, "root/.ssh")))
        self.assertTrue(os.path.exists(os.path.join(c.pod_dir(), "container", "upper", "root/.ssh/authorized_keys")))


@unittest.skipIf(pvc.missing_requirements() or shutil.which("docker-registry") is None or shutil.which("skopeo") is None,
                 "needs root, the image build tools, docker-registry and skopeo")
class PushPodImage(unittest.TestCase):
    USER, PASSWORD = "pusher", "pw-6d1e-not-to-be-shown"

    @classmethod
    def setUpClass(cls):
        pvc.pod_image()
        cls.archive = archive()
        cls.dir = tempfile.mkdtemp(prefix="orvane-registry-")
        hashed = crypt.crypt(cls.PASSWORD, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 4))
        with open(os.path.join(cls.dir, "htpasswd"), "w") as f:
            f.write("%s:%s\n" % (cls.USER, hashed))
        cls.address = "127.0.0.1:%d" % free_port()
        with open(os.path.join(cls.dir, "config.yml"), "w") as f:
            f.write("version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    rootdirectory: %s\n"
                    "auth:\n  htpasswd:\n    realm: test\n    path: %s\nhttp:\n  addr: %s\n"
                    % (os.path.join(cls.dir, "data"), os.path.join(cls.dir, "htpasswd"), cls.address))
        cls.registry = subprocess.Popen(["docker-registry", "serve", os.path.join(cls.dir, "config.yml")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(tuple([cls.address.split(":")[0], int(cls.address.split(":")[1])]), 1).close()
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        cls.registry.terminate()
        cls.registry.wait()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def push(self, ref, auth_file=None, *extra):
        env = {k: v for k, v in os.environ.items() if k not in ("REGISTRY_AUTH_FILE", "XDG_RUNTIME_DIR")}
        env.update(HOME=os.path.join(self.dir, "home"), SKOPEO_DEST_TLS_VERIFY="false")
        if auth_file:
            env["REGISTRY_AUTH_FILE"] = auth_file
        p = subprocess.run(["bash", PUSH_SCRIPT, ref, *extra], env=env, capture_output=True, text=True, timeout=300)
        return p.returncode, p.stdout + p.stderr

    def test_push_with_the_auth_file_and_nothing_else(self):
        ref = self.address + "/ops/orvane-pvc-rsync:1"
        # no credentials: the registry refuses
        rc, out = self.push(ref, None, self.archive)
        self.assertNotEqual(rc, 0, out)
        self.assertNotIn(self.PASSWORD, out)

        auth = os.path.join(self.dir, "auth.json")
        token = base64.b64encode(("%s:%s" % (self.USER, self.PASSWORD)).encode()).decode()
        with open(auth, "w") as f:
            json.dump({"auths": {self.address: {"auth": token}}}, f)
        rc, out = self.push(ref, auth, self.archive)
        self.assertEqual(rc, 0, out)
        self.assertNotIn(self.PASSWORD, out)
        self.assertNotIn(token, out)
        self.assertIn("ORVANE_PVC_RSYNC_IMAGE=" + ref, out)
        pushed = skopeo_inspect("--tls-verify=false", "--authfile", auth, "docker://" + ref)
        local = skopeo_inspect("oci-archive:" + self.archive)
        self.assertEqual((pushed["Digest"], pushed["Layers"]), (local["Digest"], local["Layers"]))

    def test_reference_must_name_registry_and_tag(self):
        for ref in ("orvane-pvc-rsync", "docker://%s/x:1" % self.address, "reg.test:5000/no-tag", "reg.test/x:"):
            with self.subTest(ref):
                rc, out = self.push(ref, None, self.archive)
                self.assertEqual(rc, 1)
                self.assertEqual(len(out.strip().splitlines()), 1, out)
                self.assertTrue(out.startswith("push-pod-image: "), out)


if __name__ == "__main__":
    unittest.main()
