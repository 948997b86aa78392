#!/usr/bin/env bash
# k8s find urls on a fake cluster of 10,000 ingresses: wall time and peak RSS of the tool against
# kubectl get ingress -A -o jsonpath on the same fake, in the same run. Prints figures; asserts nothing.
#   bench/k8s_find_urls_bench.sh [path/to/orvane] [build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
export ORVANE_BIN=$(realpath "${1:-build/orvane}")
export ORVANE_BUILD_DIR=$(realpath "${2:-build}")
export ORVANE_SOURCE_DIR=$(pwd)
COUNT=${COUNT:-10000}
python3 - "$COUNT" <<'PY'
import os, shutil, statistics, subprocess, sys, tempfile
sys.path.insert(0, os.path.join(os.environ["ORVANE_SOURCE_DIR"], "tests", "e2e"))
from support import kubefake as kf

count = int(sys.argv[1])
work = tempfile.mkdtemp(prefix="orvane-k8s-bench-")
pki = kf.Pki(work)
config = {"generateIngresses": {"count": count, "namespaces": 20, "rulesPerObject": 1}}
with kf.FakeKube(pki, work, config) as fake:
    kc = kf.write(os.path.join(work, "kubeconfig"),
                  kf.kubeconfig(fake.url, cluster={"certificate-authority-data": pki.b64("ca.crt")}))
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(KUBECONFIG=kc, HOME=work)
    commands = {
        "orvane k8s find urls": [os.environ["ORVANE_BIN"], "k8s", "find", "urls"],
        "kubectl get ingress -A -o jsonpath": ["kubectl", "get", "ingress", "-A", "-o",
                                              "jsonpath={range .items[*]}{range .spec.rules[*]}{.host}{\"\\n\"}{end}{end}"],
    }
    print("fake cluster: %d ingresses, one rule each, over 20 namespaces" % count)
    for name, argv in commands.items():
        if shutil.which(argv[0]) is None:
            print("%s: not installed" % name)
            continue
        walls, rss, lines = [], [], 0
        subprocess.run(argv, env=env, capture_output=True)  # warm-up
        for _ in range(7):
            r = subprocess.run(["/usr/bin/time", "-f", "TIME %e %M", *argv], env=env, capture_output=True, text=True)
            stats = [l for l in r.stderr.splitlines() if l.startswith("TIME ")][-1].split()
            walls.append(float(stats[1]))
            rss.append(int(stats[2]))
            lines = len((r.stdout + r.stderr).splitlines()) - 1
        print("%-36s wall median %.3f s (min %.3f, max %.3f), peak RSS median %.1f MiB, %d output lines"
              % (name, statistics.median(walls), min(walls), max(walls), statistics.median(rss) / 1024, lines))
    reqs = fake.requests()
    print("requests to the fake: %d (orvane sends 1 per run; kubectl pages by 500 and runs discovery)" % len(reqs))
shutil.rmtree(work, ignore_errors=True)
PY
