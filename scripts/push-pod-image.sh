#!/usr/bin/env bash
# Pushes the copy pod's image, built by scripts/build-pod-image.sh, to a registry the cluster can pull from:
#
#   scripts/push-pod-image.sh <registry>/<name>:<tag> [ARCHIVE]
#
# ARCHIVE defaults to build/pod-image/orvane-pvc-rsync.oci.tar (built first when missing or out of date).
# The registry's credentials come from the usual container auth file (REGISTRY_AUTH_FILE, else
# ${XDG_RUNTIME_DIR}/containers/auth.json, else ~/.docker/config.json; `skopeo login <registry>` writes one);
# nothing of them is printed. Afterwards point the tool at the image:
#   ORVANE_PVC_RSYNC_IMAGE=<registry>/<name>:<tag> orvane k8s pvc rsync ...
# Settings: SKOPEO_DEST_TLS_VERIFY=false for a registry without TLS (a local test registry).
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
die() { echo "push-pod-image: $*" >&2; exit 1; }

[ $# -ge 1 ] && [ $# -le 2 ] || die "usage: $0 <registry>/<name>:<tag> [ARCHIVE]"
REF="$1"
case "$REF" in
  *://*) die "give the reference without a scheme, as <registry>/<name>:<tag>" ;;
esac
LAST="${REF##*/}"
[[ "$REF" == */* && "$LAST" == *:* && "${LAST##*:}" != "" ]] || die "the reference must be <registry>/<name>:<tag>, got: $REF"
command -v skopeo >/dev/null || die "skopeo is not installed (scripts/install-deps.sh installs it)"

if [ $# -eq 2 ]; then
  ARCHIVE="$2"
  [ -f "$ARCHIVE" ] || die "no such archive: $ARCHIVE"
else
  ARCHIVE="$(bash "$ROOT/scripts/build-pod-image.sh")"
fi

ARGS=()
[ -n "${REGISTRY_AUTH_FILE:-}" ] && ARGS+=(--authfile "$REGISTRY_AUTH_FILE")
[ "${SKOPEO_DEST_TLS_VERIFY:-true}" = "false" ] && ARGS+=(--dest-tls-verify=false)

echo "push-pod-image: pushing $ARCHIVE to $REF" >&2
# skopeo never prints the credentials it reads; its own progress goes to standard error.
skopeo copy --quiet "${ARGS[@]}" "oci-archive:$ARCHIVE:latest" "docker://$REF" >&2
echo "push-pod-image: pushed; use it with ORVANE_PVC_RSYNC_IMAGE=$REF" >&2
