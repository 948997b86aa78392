#!/usr/bin/env bash
# Installs every Debian package the tool, its tests and its benchmarks need (run as root, or with sudo).
set -euo pipefail
PACKAGES=(
  build-essential cmake git pkg-config ca-certificates
  libexpected-dev libcurl4-openssl-dev nlohmann-json3-dev libyaml-cpp-dev zlib1g-dev libfmt-dev libssl-dev libidn2-dev
  libgtest-dev libgmock-dev
  python3 openssl curl tinyproxy rsync openssh-server openssh-client util-linux iproute2
  golang-go
  hyperfine time
  debootstrap debian-archive-keyring umoci skopeo docker-registry
  containerd runc containernetworking-plugins iptables
  file groff-base
  zsh fish gawk original-awk busybox
  clang libclang-rt-14-dev clang-format
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
