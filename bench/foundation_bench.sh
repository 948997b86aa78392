#!/usr/bin/env bash
# Start-up, URL-check and state-file figures of the tool. Prints the figures; asserts nothing.
#   bench/foundation_bench.sh [path/to/orvane]
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=${1:-build/orvane}
WORK=$(mktemp -d)
trap 'kill $SERVER_PID 2>/dev/null || true; rm -rf "$WORK"' EXIT

peak_rss_kib() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }

echo "== start-up: orvane version"
hyperfine -N --warmup 20 --runs 500 "$BIN version" 2>/dev/null | grep -E 'Time|Range'
echo "peak RSS: $(peak_rss_kib "$BIN" version) KiB"

echo "== URL checks: 1000 GETs against a local server"
python3 - "$WORK/port" <<'PY' &
import http.server, sys, threading
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def do_GET(self):
        body = b"ok" * 512
        # headers and body in one write, so that neither client waits on delayed ACKs
        self.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
s.daemon_threads = True
open(sys.argv[1], "w").write(str(s.server_address[1]))
s.serve_forever()
PY
SERVER_PID=$!
for _ in $(seq 50); do [ -s "$WORK/port" ] && break; sleep 0.1; done
PORT=$(cat "$WORK/port")
URLS=()
: > "$WORK/curl.conf"
for i in $(seq 1000); do
  URLS+=("http://127.0.0.1:$PORT/page/$i")
  printf 'url = "http://127.0.0.1:%s/page/%s"\noutput = "/dev/null"\n' "$PORT" "$i" >> "$WORK/curl.conf"
done
t0=$(date +%s.%N); "$BIN" url-check "${URLS[@]}" 2>"$WORK/checks.txt"; t1=$(date +%s.%N)
echo "checks that passed: $(grep -c '^\[OK\]' "$WORK/checks.txt") of 1000"
curl -s -K "$WORK/curl.conf"; t2=$(date +%s.%N)
python3 - "$t0" "$t1" "$t2" <<'PY'
import sys
t0, t1, t2 = map(float, sys.argv[1:])
print("orvane url-check: %.3f s total, %.3f ms per check" % (t1 - t0, (t1 - t0)))
print("curl -s -o /dev/null: %.3f s total, %.3f ms per request" % (t2 - t1, (t2 - t1)))
print("per-check overhead vs curl: %.3f ms" % ((t1 - t0) - (t2 - t1)))
PY
echo "peak RSS of the 1000 checks: $(peak_rss_kib "$BIN" url-check "${URLS[@]}") KiB"

echo "== state: url-check add of one URL to a list of 100,000"
export ORVANE_CONFIG_DIR="$WORK/cfg"
mkdir -p "$ORVANE_CONFIG_DIR"
python3 - "$ORVANE_CONFIG_DIR/url-check.json" <<'PY'
import json, sys
json.dump({"urls": ["https://site-%06d.example.test/path?q=%d" % (i, i) for i in range(100000)]}, open(sys.argv[1], "w"))
PY
hyperfine -N --warmup 2 --runs 20 "$BIN url-check add https://new.example.test/" 2>/dev/null | grep -E 'Time|Range'
echo "peak RSS: $(peak_rss_kib "$BIN" url-check add https://new2.example.test/) KiB"

echo "== state: url-check add, then remove, of 100,000 URLs given at once"
export ORVANE_CONFIG_DIR="$WORK/cfg-many"
mapfile -t MANY < <(seq -f 'u%g' 1 100000)
t0=$(date +%s.%N); "$BIN" url-check add "${MANY[@]}"; t1=$(date +%s.%N)
"$BIN" url-check remove "${MANY[@]}"; t2=$(date +%s.%N)
python3 -c "import sys; t0, t1, t2 = map(float, sys.argv[1:]); print('add: %.2f s, remove: %.2f s' % (t1 - t0, t2 - t1))" "$t0" "$t1" "$t2"
