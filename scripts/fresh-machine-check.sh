#!/usr/bin/env bash
# Tries the tool as a new user would, on freshly bootstrapped minimal Debian 12 systems (run as root):
#  1. a fresh tree gets a clone of the commit under test and runs the README's set-up command exactly as the
#     README writes it, then `orvane version`, then the unit tests, then builds the Debian package;
#  2. a second fresh tree, with no build tools, installs that package with apt-get and runs the installed
#     tool, its man page and its shell completions from the search path.
# Every run starts from pristine trees. The bootstrapped base system is cached as a tarball in
# build/fresh-machine/ (ORVANE_FRESH_DIR), so later runs download only what the set-up installs.
# The Debian mirror is the first one the machine's own apt sources list for bookworm.
# ORVANE_FRESH_COMMIT names another commit than HEAD to try (it is checked out detached).
#
# With --windows it tries the Windows build instead (not part of CI: a cold build of the cross-built libraries
# takes a quarter of an hour): a fresh tree gets the clone and runs `bash scripts/build-windows.sh` as the README
# gives it, with no cached library prefix, and the zip and the .msi it packs are checked.
set -euo pipefail
# The whole script is one block, read before it runs: editing the file meanwhile cannot change a running check.
{
SRC=$(cd "$(dirname "$0")/.." && pwd)
WORK=${ORVANE_FRESH_DIR:-$SRC/build/fresh-machine}
SUITE=bookworm
START=$(date +%s)
WINDOWS=0
case "${1:-}" in
  "") ;;
  --windows) WINDOWS=1 ;;
  *) printf 'usage: %s [--windows]\n' "$0" >&2; exit 2 ;;
esac

say() { printf '[fresh-machine %4ds] %s\n' "$(($(date +%s) - START))" "$*"; }
die() { printf 'fresh-machine check FAILED: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "must run as root (debootstrap, mount and chroot)"
command -v debootstrap >/dev/null || PATH=$PATH:/usr/sbin:/sbin
command -v debootstrap >/dev/null || die "debootstrap is not installed (scripts/install-deps.sh installs it)"
git -C "$SRC" rev-parse --verify -q HEAD >/dev/null || die "$SRC is not a git checkout with a commit"

# The mirror: the first URI of the machine's apt sources that serves the suite itself (not -security or
# -updates), from deb822 .sources files or one-line sources.list entries.
mirror_from_apt_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    # deb822: paragraphs of "Field: value"; pick the URIs of a paragraph whose Suites has the bare suite.
    awk -v suite="$SUITE" '
      function flush() { if (uris != "" && types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " suite " ")) { split(uris, u, " "); print u[1]; found = 1; exit } uris = ""; suites = ""; types = "" }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      tolower($1) == "types:" { $1 = ""; types = $0; sub(/^ +/, "", types) }
      tolower($1) == "uris:" { $1 = ""; uris = $0; sub(/^ +/, "", uris) }
      tolower($1) == "suites:" { $1 = ""; suites = $0; sub(/^ +/, "", suites) }
      END { if (!found) flush() }' "$f" | head -n1
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    # One-line form: deb [options] URI suite components...
    awk -v suite="$SUITE" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      if ($(i + 1) == suite) { print $i; exit } }' "$f"
  done
}
MIRROR=$(mirror_from_apt_sources | head -n1)
[ -n "$MIRROR" ] || die "no apt source for $SUITE found in /etc/apt/sources.list.d/*.sources or sources.list"

mkdir -p "$WORK"
TARBALL=$WORK/$SUITE-minbase.tgz
TREES=()

# Mount points at or under a folder, deepest first, from /proc/self/mountinfo (field 5, octal escapes).
mounts_under() {
  awk -v root="$1" '{ p = $5; gsub(/\\040/, " ", p); if (p == root || index(p, root "/") == 1) print length(p) "\t" p }' \
    /proc/self/mountinfo | sort -rn | cut -f2-
}

# Ends the programs still running inside a tree (only ever ones this script started there).
stop_tree_processes() {
  local tree=$1 pid root
  for pid in $(ls /proc | grep -E '^[0-9]+$'); do
    root=$(readlink "/proc/$pid/root" 2>/dev/null) || continue
    if [ "$root" = "$tree" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
  done
}

# Lazily unmounts everything under a tree, then deletes it only when /proc/self/mountinfo shows no mount
# left there: deleting through a live bind mount of /dev would delete the machine's own device nodes.
remove_tree() {
  local tree=$1 m
  [ -d "$tree" ] || return 0
  stop_tree_processes "$tree"
  while IFS= read -r m; do umount -l "$m" 2>/dev/null || true; done < <(mounts_under "$tree")
  if [ -n "$(mounts_under "$tree")" ]; then
    printf 'fresh-machine check: mounts remain under %s, not deleting it:\n%s\n' "$tree" "$(mounts_under "$tree")" >&2
    return 1
  fi
  rm -rf --one-file-system "$tree"
}

cleanup() {
  local rc=$? t
  for t in "${TREES[@]}"; do remove_tree "$t" || rc=1; done
  exit $rc
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A pristine minimal system in $1: unpacked from the cached tarball, which is made on first use.
new_tree() {
  local tree=$1
  remove_tree "$tree" || die "could not clear the old tree $tree"
  TREES+=("$tree")
  if [ ! -s "$TARBALL" ]; then
    say "making the $SUITE minbase tarball from $MIRROR"
    debootstrap --variant=minbase --make-tarball="$TARBALL.part" "$SUITE" "$WORK/tarball-scratch" "$MIRROR" \
      >"$WORK/debootstrap-tarball.log" 2>&1 || { tail -n 20 "$WORK/debootstrap-tarball.log" >&2; die "debootstrap --make-tarball failed"; }
    rm -rf --one-file-system "$WORK/tarball-scratch"
    mv "$TARBALL.part" "$TARBALL"
  fi
  say "bootstrapping a fresh $SUITE minbase tree in $tree"
  mkdir -p "$tree"
  debootstrap --variant=minbase --unpack-tarball="$TARBALL" "$SUITE" "$tree" "$MIRROR" \
    >"$WORK/debootstrap-$(basename "$tree").log" 2>&1 || { tail -n 20 "$WORK/debootstrap-$(basename "$tree").log" >&2; die "debootstrap failed"; }
  cp /etc/resolv.conf "$tree/etc/resolv.conf"
  # The tree is made a mount point of its own (tests that make mount namespaces need a root they can make
  # private), with its own kernel file systems inside.
  mount --bind "$tree" "$tree"
  mount --make-private "$tree"
  mount -t proc proc "$tree/proc"
  mount -t sysfs sysfs "$tree/sys"
  mount --bind /dev "$tree/dev"
  mount --make-slave "$tree/dev"
  mount -t tmpfs tmpfs "$tree/dev/shm" 2>/dev/null || true
}

# Runs a shell command inside a tree as root with a clean environment.
in_tree() {
  local tree=$1
  shift
  chroot "$tree" /usr/bin/env -i HOME=/root USER=root LOGNAME=root LANG=C.UTF-8 TERM=dumb \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    /bin/bash -c "$*"
}

COMMIT=$(git -C "$SRC" rev-parse --verify "${ORVANE_FRESH_COMMIT:-HEAD}^{commit}") || die "no commit ${ORVANE_FRESH_COMMIT:-HEAD}"
BRANCH=HEAD
[ -n "${ORVANE_FRESH_COMMIT:-}" ] || BRANCH=$(git -C "$SRC" rev-parse --abbrev-ref HEAD)
# The set-up command, taken from the README's "Set-up on a fresh Debian machine" section: the first line of
# its first sh block.
SETUP_CMD=$(awk '/^## Set-up on a fresh Debian machine/ { s = 1; next } s && /^## / { exit }
  s && /^```sh/ { b = 1; next } s && b && /^```/ { exit } s && b { print; exit }' <(git -C "$SRC" show "$COMMIT:README.md"))
[ -n "$SETUP_CMD" ] || die "no set-up command found in README.md"

EXPECTED_VERSION="$BRANCH-${COMMIT:0:7}"

# A clone of the commit under test in the tree $1, at /root/orvane.
clone_into() {
  local tree=$1
  say "cloning $COMMIT ($BRANCH) into the tree"
  git clone -q --no-hardlinks "$SRC" "$tree/root/orvane"
  if [ "$BRANCH" = HEAD ]; then
    git -C "$tree/root/orvane" checkout -q --detach "$COMMIT"
  else
    git -C "$tree/root/orvane" checkout -q -B "$BRANCH" "$COMMIT"
  fi
}

if [ "$WINDOWS" -eq 1 ]; then
  # The Windows build on a fresh tree: everything it needs comes from the script itself.
  WIN_TREE=$WORK/windows-tree
  new_tree "$WIN_TREE"
  clone_into "$WIN_TREE"
  say "running bash scripts/build-windows.sh (the libraries from a cold start)"
  in_tree "$WIN_TREE" "cd /root/orvane && bash scripts/build-windows.sh" >"$WORK/windows.log" 2>&1 || {
    tail -n 30 "$WORK/windows.log" >&2; die "scripts/build-windows.sh failed (log: $WORK/windows.log)"; }
  grep -E '^\[build-windows' "$WORK/windows.log" | sed 's/^/    /'
  zips=("$WIN_TREE"/root/orvane/build-windows/orvane-*-windows-amd64.zip)
  [ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || die "expected one orvane-*-windows-amd64.zip, found: ${zips[*]}"
  listing=$(unzip -Z1 "${zips[0]}") || die "unzip could not list ${zips[0]}"
  for f in orvane.exe README.md LICENSE.txt; do
    printf '%s\n' "$listing" | grep -qE "(^|/)$f\$" || die "the zip lacks $f: $listing"
  done
  exe=$(mktemp)
  unzip -p "${zips[0]}" "$(printf '%s\n' "$listing" | grep -E '(^|/)orvane\.exe$')" >"$exe"
  kind=$(file -b "$exe"); rm -f "$exe"
  case $kind in "PE32+ executable (console) x86-64"*) ;; *) die "orvane.exe is not a 64-bit Windows console program: $kind" ;; esac
  msis=("$WIN_TREE"/root/orvane/build-windows/orvane-*-windows-amd64.msi)
  [ -f "${msis[0]}" ] || die "no .msi was packed"
  say "packed $(basename "${zips[0]}") ($(du -k "${zips[0]}" | cut -f1) KiB: $kind) and $(basename "${msis[0]}")"
  remove_tree "$WIN_TREE" || die "could not remove $WIN_TREE"
  say "fresh-machine check of the Windows build passed in $(($(date +%s) - START)) s"
  exit 0
fi

# 1. Build tree: the README's set-up, the version, the unit tests and the package.
BUILD_TREE=$WORK/build-tree
new_tree "$BUILD_TREE"
clone_into "$BUILD_TREE"

say "running the README's set-up command: $SETUP_CMD"
in_tree "$BUILD_TREE" "cd /root/orvane && $SETUP_CMD" >"$WORK/setup.log" 2>&1 || {
  tail -n 30 "$WORK/setup.log" >&2; die "the README's set-up command failed (log: $WORK/setup.log)"; }
say "set-up done"

version=$(in_tree "$BUILD_TREE" "cd /root/orvane && build/orvane version 2>&1") || die "orvane version failed: $version"
[ "$version" = "$EXPECTED_VERSION" ] || die "orvane version printed '$version', expected '$EXPECTED_VERSION'"
say "orvane version: $version"

say "running the unit tests"
in_tree "$BUILD_TREE" "cd /root/orvane && build/tests/orvane_unit_tests --gtest_brief=1" >"$WORK/unit-tests.log" 2>&1 || {
  tail -n 40 "$WORK/unit-tests.log" >&2; die "unit tests failed (log: $WORK/unit-tests.log)"; }
tail -n 1 "$WORK/unit-tests.log" | sed 's/^/    /'

say "building the Debian package"
in_tree "$BUILD_TREE" "cd /root/orvane && bash scripts/build-deb.sh" >"$WORK/build-deb.log" 2>&1 || {
  tail -n 30 "$WORK/build-deb.log" >&2; die "building the Debian package failed (log: $WORK/build-deb.log)"; }
debs=("$BUILD_TREE"/root/orvane/build-deb/orvane_*_amd64.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || die "expected one orvane_*_amd64.deb, found: ${debs[*]}"
DEB=$(basename "${debs[0]}")
mkdir -p "$WORK/package"
cp "${debs[0]}" "$WORK/package/"
say "package: $DEB"
remove_tree "$BUILD_TREE" || die "could not remove $BUILD_TREE"

# 2. Install tree: nothing but apt resolves the package's dependencies.
INSTALL_TREE=$WORK/install-tree
new_tree "$INSTALL_TREE"
cp "$WORK/package/$DEB" "$INSTALL_TREE/root/"
say "installing $DEB with apt-get"
in_tree "$INSTALL_TREE" "apt-get update -qq && cd /root && apt-get install -y -qq ./$DEB" >"$WORK/install.log" 2>&1 || {
  tail -n 30 "$WORK/install.log" >&2; die "apt-get install ./$DEB failed (log: $WORK/install.log)"; }
in_tree "$INSTALL_TREE" "! command -v g++ && ! command -v cmake" >/dev/null || die "the install tree has build tools"

version=$(in_tree "$INSTALL_TREE" "orvane version 2>&1") || die "installed orvane version failed: $version"
[ "$version" = "$EXPECTED_VERSION" ] || die "installed orvane version printed '$version', expected '$EXPECTED_VERSION'"
say "installed orvane version: $version"
listed=$(in_tree "$INSTALL_TREE" "orvane url-check add 'https://one.example.test/' 'https://two.example.test/?a=1&b=2' 2>/dev/null && orvane url-check list 2>&1") ||
  die "installed orvane url-check list failed: $listed"
[ "$listed" = $'https://one.example.test/\nhttps://two.example.test/?a=1&b=2' ] || die "orvane url-check list printed: $listed"
say "installed orvane url-check list: ok"

# The man page and the completions need the programs that read them; a user installs those separately.
in_tree "$INSTALL_TREE" "apt-get install -y -qq --no-install-recommends man-db bash-completion zsh fish" \
  >"$WORK/shells.log" 2>&1 || { tail -n 30 "$WORK/shells.log" >&2; die "installing man-db and the shells failed"; }
man_out=$(in_tree "$INSTALL_TREE" 'MANWIDTH=80 man --warnings -l "$(dpkg -L orvane | grep "/man1/orvane.1")" 2>&1 >/tmp/man.txt; grep -q "k8s pvc rsync" /tmp/man.txt || echo "man page text lacks k8s pvc rsync"') ||
  die "man -l failed: $man_out"
[ -z "$man_out" ] || die "man -l printed warnings: $man_out"
say "man -l: renders without warnings"

# Each shell loads the completion from where it looks by itself, and completes from the saved URL list.
got=$(in_tree "$INSTALL_TREE" 'source /usr/share/bash-completion/bash_completion; _completion_loader orvane;
  COMP_WORDS=(orvane url-check remove ""); COMP_CWORD=3; COMP_LINE="orvane url-check remove "; COMP_POINT=${#COMP_LINE}
  $(complete -p orvane | sed -E "s/.*-F ([^ ]+).*/\1/") orvane "" remove; printf "%s\n" "${COMPREPLY[@]}"') || true
[ "$got" = $'https://one.example.test/\nhttps://two.example.test/\\?a=1\\&b=2' ] || die "bash completion of url-check remove gave: $got"
got=$(in_tree "$INSTALL_TREE" "fish -c 'complete -C \"orvane ur\"'" 2>&1) || true
[ "$(printf '%s\n' "$got" | cut -f1)" = "url-check" ] || die "fish completion of 'orvane ur' gave: $got"
got=$(in_tree "$INSTALL_TREE" "zsh -c 'autoload -Uz compinit && compinit -u && print -r -- \$_comps[orvane]'" 2>&1) || true
[ "$got" = "_orvane" ] || die "zsh did not register the completion of orvane: $got"
say "completions: bash, fish and zsh load them from the system folders"

remove_tree "$INSTALL_TREE" || die "could not remove $INSTALL_TREE"
say "fresh-machine check passed in $(($(date +%s) - START)) s"
exit 0
}
