#!/usr/bin/env bash
# Builds the copy pod's image of `orvane k8s pvc rsync` without a container engine, from Debian packages:
# a minimal bookworm root filesystem (debootstrap) with openssh-server and rsync, the start-up script
# image/pvc-rsync-sshd.sh as the entrypoint, port 22 exposed, and no SSH host keys (the start-up script makes
# them when the pod starts). The result is an OCI image archive, written by umoci and tar:
#
#   scripts/build-pod-image.sh [OUT_DIR]     (default: build/pod-image; run as root)
#
# It prints the archive's path (OUT_DIR/orvane-pvc-rsync.oci.tar, image tag "latest") on standard output.
# The archive is kept and only built again when an input changes (this script, the start-up script, the
# mirror, the suite, SOURCE_DATE_EPOCH). Every time stamp in the image is SOURCE_DATE_EPOCH and the apt lists,
# logs and caches are removed, so that two builds from the same mirror state give the same archive.
#
# Settings (environment):
#   ORVANE_IMAGE_MIRROR  the Debian mirror; default: the first one of the machine's apt sources that serves
#                        the suite's main component
#   SOURCE_DATE_EPOCH    the time stamp of every file and of the image (default below)
#
# image/Dockerfile describes the same image for those who build with Docker; keep the two alike (same
# packages, same start-up script path, port, entrypoint and environment): tests/e2e/test_pod_image.py checks it.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
OUT="${1:-$ROOT/build/pod-image}"
SUITE=bookworm
PACKAGES=(openssh-server rsync)
ENTRYPOINT=/usr/local/bin/pvc-rsync-sshd.sh
IMAGE_PATH_ENV="PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-1735689600}"  # 2025-01-01T00:00:00Z
ARCHIVE="$OUT/orvane-pvc-rsync.oci.tar"

die() { echo "build-pod-image: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap and chroot)"
for tool in debootstrap umoci tar sha256sum flock unshare chroot python3; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh installs it)"
done

# The mirror: the machine's own apt sources (one-line and deb822 formats), never a name written here.
find_mirror() {
  python3 - "$SUITE" <<'PY'
import glob, sys
suite = sys.argv[1]
files = ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")) + \
        sorted(glob.glob("/etc/apt/sources.list.d/*.sources"))
for path in files:
    try:
        text = open(path).read()
    except OSError:
        continue
    if path.endswith(".sources"):
        for stanza in text.split("\n\n"):
            f = {}
            for line in stanza.splitlines():
                if line.startswith("#") or ":" not in line or line[0].isspace():
                    continue
                k, v = line.split(":", 1)
                f[k.strip().lower()] = v.split()
            if "deb" in f.get("types", []) and suite in f.get("suites", []) and "main" in f.get("components", []) \
                    and f.get("enabled", ["yes"])[0].lower() != "no" and f.get("uris"):
                print(f["uris"][0]); sys.exit(0)
    else:
        for line in text.splitlines():
            w = line.split("#", 1)[0].split()
            if len(w) > 1 and w[1].startswith("["):  # options: deb [arch=...] uri suite comps
                while w and not w[1].endswith("]"):
                    del w[1]
                del w[1]
            if len(w) >= 4 and w[0] == "deb" and w[2] == suite and "main" in w[3:]:
                print(w[1]); sys.exit(0)
sys.exit(1)
PY
}
MIRROR="${ORVANE_IMAGE_MIRROR:-$(find_mirror || true)}"
[ -n "$MIRROR" ] || die "no Debian $SUITE mirror in the apt sources; set ORVANE_IMAGE_MIRROR"

mkdir -p "$OUT"
exec 9>"$OUT/.lock"
flock 9  # one build at a time in this folder

INPUTS="$( { sha256sum "$0" "$ROOT/image/pvc-rsync-sshd.sh" | cut -d' ' -f1
             echo "$MIRROR $SUITE $SOURCE_DATE_EPOCH $(dpkg --print-architecture)"; } | sha256sum | cut -d' ' -f1)"
if [ -f "$ARCHIVE" ] && [ "$(cat "$OUT/inputs" 2>/dev/null)" = "$INPUTS" ]; then
  echo "$ARCHIVE"
  exit 0
fi

WORK="$OUT/work"
ROOTFS="$WORK/rootfs"
rm -rf "$WORK" "$ARCHIVE" "$OUT/inputs"
mkdir -p "$WORK" "$OUT/debs"

echo "build-pod-image: debootstrap $SUITE from $MIRROR" >&2
debootstrap --variant=minbase --cache-dir="$OUT/debs" "$SUITE" "$ROOTFS" "$MIRROR" >"$WORK/debootstrap.log" 2>&1 \
  || { tail -n 20 "$WORK/debootstrap.log" >&2; die "debootstrap failed (log: $WORK/debootstrap.log)"; }

# The packages, installed inside the root filesystem in a mount namespace of its own (so nothing stays
# mounted if this fails), with services kept from starting and the downloads kept in OUT/debs.
echo "build-pod-image: installing ${PACKAGES[*]}" >&2
printf '#!/bin/sh\nexit 101\n' >"$ROOTFS/usr/sbin/policy-rc.d"
chmod 755 "$ROOTFS/usr/sbin/policy-rc.d"
cp /etc/resolv.conf "$ROOTFS/etc/resolv.conf" 2>/dev/null || true
unshare --mount --propagation private sh -c '
  set -e
  mount -t proc proc "$1/proc"
  mount --bind "$2" "$1/var/cache/apt/archives"
  shift 2
  exec chroot "$0" env -i DEBIAN_FRONTEND=noninteractive SOURCE_DATE_EPOCH="$SOURCE_DATE_EPOCH" \
    PATH=/usr/sbin:/usr/bin:/sbin:/bin sh -c "apt-get update -qq && apt-get install -y -qq --no-install-recommends \"\$@\"" sh "$@"
' "$ROOTFS" "$ROOTFS" "$OUT/debs" "${PACKAGES[@]}" >"$WORK/install.log" 2>&1 \
  || { tail -n 20 "$WORK/install.log" >&2; die "installing the packages failed (log: $WORK/install.log)"; }

install -m 0755 "$ROOT/image/pvc-rsync-sshd.sh" "$ROOTFS$ENTRYPOINT"

# What the image must not carry: host keys (made at start), this machine's name and resolver, apt lists,
# logs and caches, and files whose content depends on the day of the build.
rm -f "$ROOTFS/usr/sbin/policy-rc.d" "$ROOTFS"/etc/ssh/ssh_host_* "$ROOTFS/etc/resolv.conf" "$ROOTFS/etc/hostname"
rm -rf "$ROOTFS"/var/lib/apt/lists/* "$ROOTFS"/var/cache/apt/* "$ROOTFS"/var/cache/debconf/*-old \
       "$ROOTFS"/var/lib/dpkg/*-old "$ROOTFS/var/cache/ldconfig/aux-cache" "$ROOTFS"/tmp/* "$ROOTFS"/var/tmp/* \
       "$ROOTFS"/root/.bash_history
mkdir -p "$ROOTFS/var/lib/apt/lists/partial" "$ROOTFS/var/cache/apt/archives/partial"
find "$ROOTFS/var/log" -type f -delete
: >"$ROOTFS/etc/machine-id"
[ -s "$ROOTFS/usr/sbin/sshd" ] || die "sshd is missing from the root filesystem"
[ -s "$ROOTFS/usr/bin/rsync" ] || die "rsync is missing from the root filesystem"
find "$ROOTFS" -depth -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

# The OCI image: one layer with the whole root filesystem, then the configuration.
CREATED="$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%dT%H:%M:%SZ)"
LAYOUT="$WORK/layout"
umoci init --layout "$LAYOUT"
umoci new --image "$LAYOUT:latest"
umoci insert --history.created "$CREATED" --history.created_by "scripts/build-pod-image.sh" \
  --image "$LAYOUT:latest" "$ROOTFS" /
umoci config --no-history --image "$LAYOUT:latest" --created "$CREATED" --os linux \
  --architecture "$(dpkg --print-architecture)" --config.entrypoint "$ENTRYPOINT" --config.exposedports 22/tcp \
  --config.env "$IMAGE_PATH_ENV"
umoci gc --layout "$LAYOUT"
find "$LAYOUT" -depth -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +
tar --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner --format=posix \
  --pax-option=exthdr.name=%d/PaxHeaders/%f,delete=atime,delete=ctime -C "$LAYOUT" -cf "$ARCHIVE.tmp" .
mv "$ARCHIVE.tmp" "$ARCHIVE"
echo "$INPUTS" >"$OUT/inputs"
rm -rf "$WORK"
echo "$ARCHIVE"
