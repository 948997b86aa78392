"""The real IPFS node as a test peer: built from its pinned Go module (tests/peers/ipfs/go.mod) by the one builder
of the Go test peers (support.gopeers), run from a throw-away repository whose config keeps everything on this
machine, and stopped by its pid."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.parse
import unittest
import urllib.request

from . import gopeers
from .ipfs_workspace import IpfsWorkspace
from .core import SERVER_DEADLINE, LoopbackServer, free_port


def ensure_node_binary():
    """Path of the node's binary, built by the one builder of the Go test peers (support.gopeers) when missing or
    stale. Fails loudly when it cannot be built (no Go, no module proxy)."""
    return gopeers.build(["ipfs"])["ipfs"]


LOOPBACK_RE = re.compile(r"^/(ip4/127\.\d+\.\d+\.\d+|ip6/::1)/")


def non_loopback_addresses(value, where=""):
    """Every multiaddr or URL in a config value that could reach outside the machine."""
    found = []
    if isinstance(value, dict):
        for k, v in value.items():
            found += non_loopback_addresses(v, where + "." + k)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            found += non_loopback_addresses(v, "%s[%d]" % (where, i))
    elif isinstance(value, str):
        if re.match(r"^/(ip4|ip6|dns|dns4|dns6|dnsaddr)/", value) and not LOOPBACK_RE.match(value):
            found.append((where, value))
        elif re.match(r"^[a-z]+://", value) and not re.match(r"^[a-z]+://(127\.|\[::1\]|localhost)", value):
            found.append((where, value))
    return found


class IpfsNode:
    """One throw-away node: repository, daemon, API on 127.0.0.1:<free port> and on a unix socket."""

    def __init__(self, root=None):
        self.binary = ensure_node_binary()
        self.own_root = root is None
        self.root = root or tempfile.mkdtemp(prefix="orvane-ipfs-node-")
        self.repo = os.path.join(self.root, "repo")
        self.socket_path = os.path.join(self.root, "api.sock")
        self.proc = None
        self.port = None
        self.log_path = os.path.join(self.root, "daemon.log")

    # -- set-up --

    def env(self):
        env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
        env.update(IPFS_PATH=self.repo, IPFS_TELEMETRY="off", DO_NOT_TRACK="1", HOME=self.root,
                   GOLOG_LOG_LEVEL="error")
        return env

    def init(self):
        subprocess.run([self.binary, "init", "--profile=test", "--empty-repo"], env=self.env(), check=True,
                       capture_output=True, timeout=120)
        self.port = free_port()
        cfg_path = os.path.join(self.repo, "config")
        with open(cfg_path) as f:
            cfg = json.load(f)
        addrs = cfg["Addresses"]
        addrs["API"] = ["/ip4/127.0.0.1/tcp/%d" % self.port, "/unix" + self.socket_path]
        addrs["Gateway"] = []
        addrs["Swarm"] = ["/ip4/127.0.0.1/tcp/0"]
        addrs["Announce"] = []
        addrs["AppendAnnounce"] = []
        addrs["NoAnnounce"] = []
        cfg["Bootstrap"] = []
        cfg.setdefault("Peering", {})["Peers"] = None
        cfg.setdefault("Discovery", {}).setdefault("MDNS", {})["Enabled"] = False
        cfg.setdefault("AutoConf", {})["Enabled"] = False
        cfg.setdefault("AutoTLS", {})["Enabled"] = False
        cfg.setdefault("AutoNAT", {})["ServiceMode"] = "disabled"
        swarm = cfg.setdefault("Swarm", {})
        swarm["DisableNatPortMap"] = True
        swarm.setdefault("RelayClient", {})["Enabled"] = False
        swarm.setdefault("RelayService", {})["Enabled"] = False
        routing = cfg.setdefault("Routing", {})
        # A DHT with no peers at all: a name publish is kept in the node's own store and succeeds while
        # the node is online, as the tool asks it to be.
        routing["Type"] = "dht"
        routing["DelegatedRouters"] = []
        routing["LoopbackAddressesOnLanDHT"] = True
        cfg.setdefault("Ipns", {})["DelegatedPublishers"] = []
        cfg.setdefault("DNS", {})["Resolvers"] = {}
        cfg.setdefault("Provide", {})["Enabled"] = False
        cfg["Plugins"] = {"Plugins": {"telemetry": {"Disabled": True, "Config": {"Mode": "off"}}}}
        with open(cfg_path, "w") as f:
            json.dump(cfg, f, indent=2)
        self.check_config()
        return self

    def config(self):
        with open(os.path.join(self.repo, "config")) as f:
            return json.load(f)

    def check_config(self):
        """Refuses a config that could reach outside the machine."""
        cfg = self.config()
        problems = non_loopback_addresses(cfg)
        if cfg.get("Bootstrap"):
            problems.append(("Bootstrap", cfg["Bootstrap"]))
        if (cfg.get("Peering") or {}).get("Peers"):
            problems.append(("Peering.Peers", cfg["Peering"]["Peers"]))
        if cfg["Discovery"]["MDNS"]["Enabled"] is not False:
            problems.append(("Discovery.MDNS.Enabled", True))
        for section in ("AutoConf", "AutoTLS"):
            if cfg[section].get("Enabled") is not False:
                problems.append((section + ".Enabled", cfg[section].get("Enabled")))
        if cfg["Routing"].get("DelegatedRouters") or cfg["Routing"].get("Routers"):
            problems.append(("Routing routers", cfg["Routing"]))
        if cfg["Ipns"].get("DelegatedPublishers"):
            problems.append(("Ipns.DelegatedPublishers", cfg["Ipns"]["DelegatedPublishers"]))
        if not cfg["Plugins"]["Plugins"]["telemetry"]["Disabled"]:
            problems.append(("telemetry", "enabled"))
        if problems:
            raise RuntimeError("the test node's config reaches outside the machine: %r" % problems)

    def start(self):
        if not os.path.exists(os.path.join(self.repo, "config")):
            self.init()
        self.log = open(self.log_path, "ab")
        self.proc = subprocess.Popen([self.binary, "daemon"], env=self.env(), stdin=subprocess.DEVNULL,
                                     stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 120
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError("the IPFS test node ended with %s before its API answered:\n%s"
                                   % (self.proc.returncode, self.daemon_log()))
            try:
                self.rpc("version", timeout=5)
                if os.path.exists(self.socket_path):
                    return self
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the IPFS test node's API did not answer within 120 s:\n" + self.daemon_log())
            time.sleep(0.1)

    def daemon_log(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return f.read()[-4000:]
        except OSError:
            return ""

    def stop(self):
        """Stops the daemon by its pid (SIGTERM, then SIGKILL after 30 s)."""
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        if getattr(self, "log", None):
            self.log.close()
            self.log = None

    def cleanup(self):
        self.stop()
        if self.own_root:
            shutil.rmtree(self.root, ignore_errors=True)

    # -- talking to the node --

    @property
    def api(self):
        return "/ip4/127.0.0.1/tcp/%d" % self.port

    @property
    def unix_api(self):
        return "/unix" + self.socket_path

    def rpc(self, command, *args, timeout=120, **options):
        """One RPC call of the node's API; gives the decoded JSON reply."""
        query = [("arg", a) for a in args] + sorted(options.items())
        url = "http://127.0.0.1:%d/api/v0/%s?%s" % (self.port, command, urllib.parse.urlencode(query))
        req = urllib.request.Request(url, method="POST", data=b"")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            body = r.read()
        return json.loads(body) if body.strip() else None

    def cli(self, *args, check=True, timeout=600, cwd=None):
        """The node's own command-line client against the running daemon; gives its stdout text."""
        proc = subprocess.run([self.binary, *args], env=self.env(), capture_output=True, timeout=timeout, cwd=cwd)
        if check and proc.returncode != 0:
            raise AssertionError("ipfs %s failed (%d): %s" % (" ".join(args), proc.returncode,
                                                            proc.stderr.decode(errors="replace")))
        return proc.stdout.decode("utf-8", "surrogateescape")

    def cli_add(self, path, cwd=None):
        """The CID the node's own client gives for a local file or folder."""
        return self.cli("add", "-r", "-Q", path, cwd=cwd).strip()

    def mfs_exists(self, path):
        proc = subprocess.run([self.binary, "files", "stat", "--hash", path], env=self.env(), capture_output=True,
                              timeout=60)
        return proc.returncode == 0

    def resolve(self, key_id):
        return self.cli("name", "resolve", "--nocache", "/ipns/" + key_id).strip()

    def tree(self, path):
        """A content tree read back from the node with its own client (ipfs get):
        {name: bytes | subtree | ("link", target)}; a single file gives its bytes."""
        out = tempfile.mkdtemp(prefix="get-", dir=self.root)
        try:
            self.cli("get", "-o", os.path.join(out, "t"), path)
            return local_tree(os.path.join(out, "t"))
        finally:
            shutil.rmtree(out, ignore_errors=True)

    def cat(self, path):
        return self.cli_bytes("cat", path)

    def cli_bytes(self, *args):
        proc = subprocess.run([self.binary, *args], env=self.env(), capture_output=True, timeout=600)
        if proc.returncode != 0:
            raise AssertionError("ipfs %s failed: %s" % (" ".join(args), proc.stderr.decode(errors="replace")))
        return proc.stdout


def local_tree(path, hidden=True):
    """A local tree in the form of IpfsNode.tree; hidden=False leaves out names beginning with "."."""
    if os.path.islink(path):
        return ("link", os.readlink(path))
    if not os.path.isdir(path):
        with open(path, "rb") as f:
            return f.read()
    return {name: local_tree(os.path.join(path, name), hidden) for name in sorted(os.listdir(path))
            if hidden or not name.startswith(".")}


class VersionProxy(LoopbackServer):
    """A loopback relay in front of the node that rewrites the node's version answer (to make the tool use
    the older upload header form; version None leaves it alone), and counts the request bytes and the
    absolute-path headers that pass."""

    def __init__(self, node, version="0.22.0"):
        self.node = node
        self.version = version
        self.headers_seen = {"abspath": 0, "abspath-encoded": 0}
        self.bytes_up = 0
        self.lock = threading.Lock()
        super().__init__(backlog=16)

    @property
    def api(self):
        return "/ip4/127.0.0.1/tcp/%d" % self.port

    def stop(self):
        self.close()

    def handle(self, client):
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = client.recv(65536)
            if not chunk:
                return
            head += chunk
        request_line = head.split(b"\r\n", 1)[0]
        if self.version is not None and b" /api/v0/version" in request_line:
            reply = self.node.rpc("version")
            reply["Version"] = self.version
            body = json.dumps(reply).encode()
            client.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                           b"Connection: close\r\n\r\n%s" % (len(body), body))
            return
        with socket.create_connection(("127.0.0.1", self.node.port), timeout=SERVER_DEADLINE) as upstream:
            done = threading.Event()

            def back():
                try:
                    while True:
                        data = upstream.recv(65536)
                        if not data:
                            break
                        client.sendall(data)
                except OSError:
                    pass
                done.set()

            threading.Thread(target=back, daemon=True).start()
            tail = b""
            data = head
            try:
                while data:
                    self._count(tail + data, len(tail))
                    with self.lock:
                        self.bytes_up += len(data)
                    tail = data[-64:]
                    upstream.sendall(data)
                    data = client.recv(65536)
                upstream.shutdown(socket.SHUT_WR)
            except OSError:
                pass
            done.wait(SERVER_DEADLINE)

    def _count(self, joined, tail_len):
        # a header cut between two reads is found in the joined bytes; it counts where it ends in the new part
        with self.lock:
            for name, pattern in (("abspath", rb"\r\nAbspath: "), ("abspath-encoded", rb"\r\nAbspath-Encoded: ")):
                self.headers_seen[name] += sum(1 for m in re.finditer(pattern, joined) if m.end() > tail_len)


class RealNodeTestCase(IpfsWorkspace, unittest.TestCase):
    """One real node per test class; a fresh work folder and config folder per test."""
    node = None
    tool_timeout = 600

    @classmethod
    def setUpClass(cls):
        cls.node = IpfsNode().start()

    @classmethod
    def tearDownClass(cls):
        if cls.node is not None:
            cls.node.cleanup()

    def setUp(self):
        self.make_workspace("orvane-real-")
        self.api = self.node.api

    def tearDown(self):
        self.remove_workspace()

    def saved(self):
        return json.loads(self.read_state())["publishPathByKeyName"]

    def node_keys(self):
        """{name: (base58 ID, base36 /ipns/ path)} as the node lists them (ipfs key list -l --ipns-base ...)."""
        b58 = {k["Name"]: k["Id"] for k in self.node.rpc("key/list", l="true", **{"ipns-base": "b58mh"})["Keys"]}
        b36 = {k["Name"]: k["Id"] for k in self.node.rpc("key/list", l="true", **{"ipns-base": "base36"})["Keys"]}
        return {name: (b58[name], "/ipns/" + b36[name]) for name in b58}


