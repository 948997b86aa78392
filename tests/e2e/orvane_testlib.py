"""Shared helpers of the end-to-end tests: the built binary, scratch folders, a test CA."""
import os
import shutil
import socket
import subprocess
import tempfile

ORVANE_BIN = os.environ.get("ORVANE_BIN") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "orvane")


def run_orvane(args, env=None, timeout=120, cwd=None, user=None):
    """Runs the tool (as another user when user is given); gives (exit status, stdout text, stderr lines)."""
    full_env = {k: v for k, v in os.environ.items()
                if not k.lower().endswith("_proxy") and k not in ("IPFS_API", "IPFS_PATH", "KUBECONFIG")}
    full_env.update(env or {})
    proc = subprocess.run([ORVANE_BIN] + list(args), env=full_env, cwd=cwd, timeout=timeout,
                          stdin=subprocess.DEVNULL, capture_output=True, user=user)
    stderr = proc.stderr.decode("utf-8", "surrogateescape")
    lines = stderr.split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return proc.returncode, proc.stdout.decode("utf-8", "surrogateescape"), lines


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ScratchDir:
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="orvane-e2e-")

    def join(self, *parts):
        return os.path.join(self.path, *parts)

    def cleanup(self):
        shutil.rmtree(self.path, ignore_errors=True)


def make_ca(directory, name="test-ca"):
    """A CA key and certificate; gives the certificate's path."""
    key = os.path.join(directory, name + ".key")
    crt = os.path.join(directory, name + ".crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", crt,
                    "-days", "2", "-subj", "/CN=" + name], check=True, capture_output=True)
    return crt


def make_cert(directory, ca_name, name, sans=("IP:127.0.0.1", "IP:::1", "DNS:localhost"), client=False):
    """A certificate signed by the CA ca_name; gives (certificate path, key path)."""
    key = os.path.join(directory, name + ".key")
    csr = os.path.join(directory, name + ".csr")
    crt = os.path.join(directory, name + ".crt")
    ext = os.path.join(directory, name + ".ext")
    with open(ext, "w") as f:
        if client:
            f.write("extendedKeyUsage=clientAuth\n")
        else:
            f.write("subjectAltName=" + ",".join(sans) + "\nextendedKeyUsage=serverAuth\n")
    subprocess.run(["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr,
                    "-subj", "/CN=" + name], check=True, capture_output=True)
    subprocess.run(["openssl", "x509", "-req", "-in", csr, "-CA", os.path.join(directory, ca_name + ".crt"),
                    "-CAkey", os.path.join(directory, ca_name + ".key"), "-CAcreateserial", "-out", crt,
                    "-days", "2", "-extfile", ext], check=True, capture_output=True)
    return crt, key
