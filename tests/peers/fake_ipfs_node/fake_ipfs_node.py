"""A fake IPFS node RPC API for the tests: standard library only.

It records every raw request (method, path, query, headers, decoded chunked body, multipart parts), answers
scripted replies (status, content type, body, streamed chunks, X-Stream-Error trailer, redirects, a connection
closed in the middle of an upload), and otherwise answers as a node does, with a small in-memory key store, a
content store and a mutable file system, so that publish and publish-add run end to end.

Run alone (for benchmarks):  python3 fake_ipfs_node.py [--unix PATH] [--sink] [--publish-delay SECONDS]
It prints the node's multiaddr on its first line and serves until killed.
"""
import base64
import copy
import hashlib
import http.server
import json
import os
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

# How long the node waits on a client (bytes of a request) or on a test (to let a held request go) before it
# drops the connection, so that a test whose other side went quiet fails instead of hanging.
DEADLINE = 120

B58 = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz"
B36 = "0123456789abcdefghijklmnopqrstuvwxyz"


def _radix(data, alphabet):
    zeros = len(data) - len(data.lstrip(b"\0"))
    n = int.from_bytes(data, "big")
    out = ""
    while n > 0:
        n, r = divmod(n, len(alphabet))
        out = alphabet[r] + out
    return alphabet[0] * zeros + out


def base58(data):
    return _radix(data, B58)


def base36(data):
    return _radix(data, B36)


def base32(data):
    return base64.b32encode(data).decode().lower().rstrip("=")


def cid_v1(codec, digest):
    return "b" + base32(bytes([0x01, codec, 0x12, 0x20]) + digest)


def new_peer_id():
    """An ed25519-style peer ID: identity multihash of a public key protobuf, as base58 text."""
    key = b"\x08\x01\x12\x20" + os.urandom(32)
    return base58(bytes([0x00, len(key)]) + key)


def peer_id_base36(peer_b58):
    n = 0
    for ch in peer_b58:
        n = n * 58 + B58.index(ch)
    raw = n.to_bytes((n.bit_length() + 7) // 8, "big")
    raw = b"\0" * (len(peer_b58) - len(peer_b58.lstrip("1"))) + raw
    return "k" + base36(bytes([0x01, 0x72]) + raw)


class NodeError(Exception):
    def __init__(self, message, status=500):
        super().__init__(message)
        self.message = message
        self.status = status


class Request:
    def __init__(self):
        self.method = ""
        self.raw_path = ""
        self.command = ""
        self.query = []  # list of (key, value) in order
        self.raw_query = ""
        self.headers = []  # list of (name, value) in order
        self.chunked = False
        self.body = b""
        self.parts = None  # list of {"headers": {lower: value}, "header_order": [...], "body": bytes}
        self.multipart_error = None

    def header(self, name):
        for k, v in self.headers:
            if k.lower() == name.lower():
                return v
        return None

    def args(self):
        return [v for k, v in self.query if k == "arg"]

    def option(self, name):
        for k, v in self.query:
            if k == name:
                return v
        return None


def parse_multipart(body, boundary):
    """Strict parse of the multipart body as a writer lays it out; raises ValueError on a format fault."""
    delim = b"--" + boundary.encode()
    if not body.startswith(delim + b"\r\n"):
        raise ValueError("body does not begin with the boundary line")
    pos = len(delim) + 2
    parts = []
    sep = b"\r\n" + delim
    while True:
        end_headers = body.find(b"\r\n\r\n", pos)
        if end_headers < 0:
            raise ValueError("part headers not terminated")
        header_block = body[pos:end_headers].decode("utf-8", "replace")
        headers = {}
        order = []
        for line in header_block.split("\r\n"):
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
            order.append(name.strip())
        data_start = end_headers + 4
        nxt = body.find(sep, data_start)
        if nxt < 0:
            raise ValueError("part not terminated by a boundary")
        parts.append({"headers": headers, "header_order": order, "body": body[data_start:nxt]})
        after = nxt + len(sep)
        if body[after:after + 4] == b"--\r\n":
            if after + 4 != len(body):
                raise ValueError("bytes after the closing boundary")
            return parts
        if body[after:after + 2] != b"\r\n":
            raise ValueError("boundary not followed by a line break")
        pos = after + 2


def disposition_params(value):
    """{'name': ..., 'filename': ...} of a Content-Disposition value."""
    out = {}
    for item in value.split(";")[1:]:
        k, _, v = item.strip().partition("=")
        out[k] = v.strip('"')
    return out


class Hold:
    """One request held by the node before it reads the body: arrived is set when the request came in,
    and the node goes on with it (reads, answers) once released."""

    def __init__(self, command, nth):
        self.command = command
        self.nth = nth
        self.arrived = threading.Event()
        self.released = threading.Event()

    def wait_arrived(self, timeout=60):
        if not self.arrived.wait(timeout):
            raise AssertionError("no %s request came in" % self.command)

    def release(self):
        self.released.set()


class FakeIpfsNode:
    def __init__(self, unix_path=None, version="0.24.0", sink=False):
        self.unix_path = unix_path
        self.version = version
        self.sink = sink
        self.publish_delay = 0.0
        self.lock = threading.Lock()
        self.requests = []
        self.scripts = {}  # command -> list of reply dicts, used first to last
        self.holds = []  # Hold, first match used
        self.calls = {}  # command -> how many requests it has had
        self.keys = {"self": new_peer_id()}
        self.published = {}  # key name -> path
        self.objects = {}  # cid -> node
        self.mfs = {"type": "dir", "entries": {}}
        self.sink_bytes = 0
        self.concurrent_publishes = 0
        self.max_concurrent_publishes = 0
        self.server = None
        self.thread = None

    # ---- life cycle ----
    def start(self):
        node = self

        class Handler(_Handler):
            fake = node

        if self.unix_path:
            if os.path.exists(self.unix_path):
                os.unlink(self.unix_path)
            self.server = _UnixServer(self.unix_path, Handler)
        else:
            self.server = _TcpServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()
        return self

    def stop(self):
        for h in self.holds:
            h.release()
        if self.server:
            self.server.shutdown()
            self.server.server_close()
            self.server = None
        if self.unix_path and os.path.exists(self.unix_path):
            os.unlink(self.unix_path)

    @property
    def api(self):
        if self.unix_path:
            return "/unix" + os.path.abspath(self.unix_path)
        return "/ip4/127.0.0.1/tcp/%d" % self.server.server_address[1]

    @property
    def base_url(self):
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def script(self, command, **reply):
        """Queues one scripted reply for a command (used once, in order; with nth=N only for the command's
        N-th request counted from the node's start)."""
        with self.lock:
            self.scripts.setdefault(command, []).append(reply)

    def hold(self, command, nth=None):
        """Holds the next request for a command (with nth=N only the command's N-th request counted from the
        node's start) before its body is read, until the Hold given back is released."""
        h = Hold(command, nth)
        with self.lock:
            self.holds.append(h)
        return h

    def requests_for(self, command):
        with self.lock:
            return [r for r in self.requests if r.command == command]

    def commands(self):
        with self.lock:
            return [r.command for r in self.requests]

    # ---- content model ----
    def _store(self, node):
        if node["type"] == "file":
            cid = cid_v1(0x55, hashlib.sha256(node["data"]).digest())
        elif node["type"] == "symlink":
            cid = cid_v1(0x55, hashlib.sha256(b"symlink:" + node["target"].encode()).digest())
        else:
            h = hashlib.sha256(b"dir\n")
            for name in sorted(node["entries"]):
                h.update(name.encode() + b"\0" + self._store(node["entries"][name]).encode() + b"\n")
            cid = cid_v1(0x70, h.digest())
        self.objects[cid] = node
        return cid

    def tree_of(self, cid):
        """The stored node of a CID as plain data: bytes for a file, ('link', target), or a dict."""
        return self._plain(self.objects[cid])

    def _plain(self, node):
        if node["type"] == "file":
            return node["data"]
        if node["type"] == "symlink":
            return ("link", node["target"])
        return {k: self._plain(v) for k, v in node["entries"].items()}

    def mfs_tree(self, path="/"):
        node = self._mfs_lookup(path)
        return None if node is None else self._plain(node)

    def _split(self, path):
        return [p for p in path.split("/") if p]

    def _mfs_lookup(self, path):
        node = self.mfs
        for el in self._split(path):
            if node["type"] != "dir" or el not in node["entries"]:
                return None
            node = node["entries"][el]
        return node

    def _resolve_source(self, path):
        if path.startswith("/ipfs/"):
            els = self._split(path[len("/ipfs/"):])
            node = self.objects.get(els[0]) if els else None
            if node is None:
                raise NodeError("block was not found locally (offline): ipld: could not find %s" % (els[0] if els else ""))
            for el in els[1:]:
                if node["type"] != "dir" or el not in node["entries"]:
                    raise NodeError("no link named %r under %s" % (el, els[0]))
                node = node["entries"][el]
            return node
        node = self._mfs_lookup(path)
        if node is None:
            raise NodeError("file does not exist")
        return node

    # ---- commands ----
    def handle(self, req, rfile_body):
        cmd = req.command
        if cmd == "version":
            return self._json({"Version": self.version, "Commit": "", "Repo": "15", "System": "amd64/linux"})
        if cmd == "key/list":
            return self._json({"Keys": [{"Name": n, "Id": i} for n, i in self.keys.items()]})
        if cmd == "key/gen":
            name = req.args()[0]
            if name == "self":  # as the real node answers
                raise NodeError("cannot create key with name 'self'")
            if name in self.keys:
                raise NodeError("key with name '%s' already exists" % name)
            self.keys[name] = new_peer_id()
            return self._json({"Name": name, "Id": self.keys[name]})
        if cmd == "name/publish":
            key = req.option("key") or "self"
            if key not in self.keys:
                raise NodeError("no key by the given name was found")
            self.concurrent_publishes += 1
            self.max_concurrent_publishes = max(self.max_concurrent_publishes, self.concurrent_publishes)
            self.lock.release()
            try:
                time.sleep(self.publish_delay)
            finally:
                self.lock.acquire()
                self.concurrent_publishes -= 1
            self.published[key] = req.args()[0]
            return self._json({"Name": self.keys[key], "Value": req.args()[0]})
        if cmd == "add":
            return self._add(req)
        if cmd == "files/mkdir":
            path = req.args()[0]
            node = self.mfs
            els = self._split(path)
            for i, el in enumerate(els):
                if el not in node["entries"]:
                    if req.option("parents") != "true" and i < len(els) - 1:
                        raise NodeError("file does not exist")
                    node["entries"][el] = {"type": "dir", "entries": {}}
                node = node["entries"][el]
                if node["type"] != "dir":
                    raise NodeError("%s is not a directory" % el)
            return (200, "text/plain", b"")
        if cmd == "files/rm":
            path = req.args()[0]
            els = self._split(path)
            if not els:
                raise NodeError("cannot delete root")
            parent = self._mfs_lookup("/".join(els[:-1]))
            if parent is None or els[-1] not in parent["entries"]:
                if req.option("force") == "true":
                    return (200, "text/plain", b"")
                raise NodeError("file does not exist")
            del parent["entries"][els[-1]]
            return (200, "text/plain", b"")
        if cmd == "files/cp":
            src, dst = req.args()
            node = self._resolve_source(src)
            els = self._split(dst)
            parent = self._mfs_lookup("/".join(els[:-1]))
            if parent is None or parent["type"] != "dir":
                raise NodeError("cp: cannot get node from path %s: file does not exist" % dst)
            if els[-1] in parent["entries"]:
                raise NodeError("cp: cannot put node in path %s: directory already has entry by that name" % dst)
            parent["entries"][els[-1]] = copy.deepcopy(node)
            return (200, "text/plain", b"")
        if cmd == "files/stat":
            node = self._mfs_lookup(req.args()[0])
            if node is None:
                raise NodeError("file does not exist")
            cid = self._store(node)
            return self._json({"Hash": cid, "Size": 0, "CumulativeSize": 0, "Blocks": 0,
                               "Type": "directory" if node["type"] == "dir" else "file"})
        return (404, "text/plain", b"404 page not found")

    def _json(self, obj):
        return (200, "application/json", json.dumps(obj).encode() + b"\n")

    def _add(self, req):
        ctype = req.header("Content-Type") or ""
        boundary = ctype.partition("boundary=")[2]
        try:
            req.parts = parse_multipart(req.body, boundary)
        except ValueError as e:
            req.multipart_error = str(e)
            raise NodeError("multipart: " + str(e), 400)
        objects = []
        roots = {}
        nodes = {}
        for part in req.parts:
            h = part["headers"]
            name = urllib.parse.unquote_plus(disposition_params(h.get("content-disposition", "")).get("filename", ""))
            kind = h.get("content-type")
            if kind == "application/x-directory":
                node = {"type": "dir", "entries": {}}
            elif kind == "application/symlink":
                node = {"type": "symlink", "target": part["body"].decode()}
            else:
                node = {"type": "file", "data": part["body"]}
            parent_name, _, base = name.rpartition("/")
            if parent_name and parent_name in nodes:
                nodes[parent_name]["entries"][base] = node
            else:
                roots[name] = node
            nodes[name] = node
            if node["type"] != "dir":
                cid = self._store(node)
                objects.append({"Name": name or cid, "Hash": cid, "Size": str(len(part["body"]))})
        for name in sorted((n for n in nodes if nodes[n]["type"] == "dir"), key=lambda n: -n.count("/")):
            objects.append({"Name": name, "Hash": self._store(nodes[name]), "Size": "0"})
        body = b"".join(json.dumps(o).encode() + b"\n" for o in objects)
        return (200, "application/json", body, True)


class _QuietErrors:
    def handle_error(self, request, client_address):
        # a client that goes away mid-reply is part of the tests
        if not isinstance(sys.exc_info()[1], (ConnectionError, BrokenPipeError)):
            super().handle_error(request, client_address)


class _TcpServer(_QuietErrors, socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 256  # many clients connect at once in a re-publish


class _UnixServer(_QuietErrors, socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True
    request_queue_size = 256


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    fake = None
    timeout = DEADLINE

    def log_message(self, *args):
        pass

    def address_string(self):
        return "local"

    def _read_body(self, req, limit=None):
        """The request body, chunked or by length; limit stops early (for a close in mid-upload)."""
        out = bytearray()
        if (req.header("Transfer-Encoding") or "").lower() == "chunked":
            req.chunked = True
            while True:
                line = self.rfile.readline()
                if not line:
                    raise ConnectionError("body ended early")
                size = int(line.split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    break
                data = self.rfile.read(size)
                if self.fake.sink and req.command == "add":
                    self.fake.sink_bytes += len(data)
                else:
                    out += data
                self.rfile.read(2)
                if limit is not None and len(out) >= limit:
                    return bytes(out)
        else:
            n = int(req.header("Content-Length") or 0)
            if self.fake.sink and req.command == "add":
                while n > 0:
                    data = self.rfile.read(min(n, 1 << 20))
                    if not data:
                        raise ConnectionError("body ended early")
                    self.fake.sink_bytes += len(data)
                    n -= len(data)
            else:
                out += self.rfile.read(n)
        return bytes(out)

    def do_GET(self):
        self.do_POST()

    def do_POST(self):
        fake = self.fake
        req = Request()
        req.method = self.command
        req.raw_path = self.path
        parsed = urllib.parse.urlsplit(self.path)
        req.command = parsed.path[len("/api/v0/"):] if parsed.path.startswith("/api/v0/") else parsed.path
        req.raw_query = parsed.query
        req.query = urllib.parse.parse_qsl(parsed.query, keep_blank_values=True)
        req.headers = list(self.headers.items())
        with fake.lock:
            fake.calls[req.command] = fake.calls.get(req.command, 0) + 1
            reply = None
            scripted = fake.scripts.get(req.command, [])
            for i, r in enumerate(scripted):
                if r.get("nth") in (None, fake.calls[req.command]):
                    reply = scripted.pop(i)
                    break
            fake.requests.append(req)
            held = None
            for h in fake.holds:
                if h.command == req.command and h.nth in (None, fake.calls[req.command]) and not h.arrived.is_set():
                    held = h
                    break
        if held is not None:
            held.arrived.set()
            if not held.released.wait(DEADLINE):
                self.close_connection = True
                return
        if reply and reply.get("close_mid_upload"):
            try:
                req.body = self._read_body(req, limit=reply["close_mid_upload"])
            except (ConnectionError, ValueError):
                pass
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        try:
            req.body = self._read_body(req)
        except (ConnectionError, ValueError):
            self.close_connection = True
            return
        if reply is not None:
            self._send_scripted(reply)
            return
        if fake.sink and req.command == "add":
            body = json.dumps({"Name": "sink", "Hash": cid_v1(0x70, hashlib.sha256(b"sink").digest())}).encode()
            self._send(200, "application/json", body)
            return
        try:
            with fake.lock:
                result = fake.handle(req, None)
        except NodeError as e:
            self._send(e.status, "application/json",
                       json.dumps({"Message": e.message, "Code": 0, "Type": "error"}).encode() + b"\n")
            return
        if len(result) == 4:
            self._send_stream(result[0], result[1], [result[2]], "")
        else:
            self._send(*result)

    def _send(self, status, ctype, body, extra=None):
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.close_connection = True

    def _send_stream(self, status, ctype, chunks, trailer, extra=None, finish=True):
        self.send_response(status)
        if ctype is not None:
            self.send_header("Content-Type", ctype)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.send_header("Transfer-Encoding", "chunked")
        self.send_header("Trailer", "X-Stream-Error")
        self.send_header("Connection", "close")
        self.end_headers()
        for chunk in chunks:
            if isinstance(chunk, str):
                chunk = chunk.encode()
            if chunk:
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        if finish:
            self.wfile.write(b"0\r\n")
            if trailer:
                self.wfile.write(b"X-Stream-Error: " + trailer.encode() + b"\r\n")
            self.wfile.write(b"\r\n")
        self.wfile.flush()
        self.close_connection = True

    def _send_scripted(self, r):
        status = r.get("status", 200)
        ctype = r.get("content_type", "application/json")
        extra = dict(r.get("headers", {}))
        if "redirect" in r:
            extra["Location"] = r["redirect"]
        if r.get("delay"):
            time.sleep(r["delay"])
        if "chunks" in r or "trailer" in r:
            chunks = r.get("chunks", [r.get("body", b"")])
            self._send_stream(status, ctype, chunks, r.get("trailer", ""), extra, finish=not r.get("truncate"))
            return
        body = r.get("body", b"")
        if isinstance(body, str):
            body = body.encode()
        if r.get("truncate"):
            # announce more than is sent, then close
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body) + 100))
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()
            self.connection.shutdown(socket.SHUT_RDWR)
            self.close_connection = True
            return
        self._send(status, ctype, body, extra)


def main(argv):
    unix_path = None
    sink = False
    delay = 0.0
    i = 0
    while i < len(argv):
        if argv[i] == "--unix":
            unix_path = argv[i + 1]
            i += 1
        elif argv[i] == "--sink":
            sink = True
        elif argv[i] == "--publish-delay":
            delay = float(argv[i + 1])
            i += 1
        i += 1
    node = FakeIpfsNode(unix_path=unix_path, sink=sink)
    node.publish_delay = delay
    node.start()
    print(node.api, flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main(sys.argv[1:])
