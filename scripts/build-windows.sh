#!/usr/bin/env bash
# Builds the tool for 64-bit Windows on Debian 12 (run as root): installs the MinGW-w64 cross compiler, Wine and
# the packing tools from Debian, cross-builds the libraries the tool links from Debian's source packages into a
# static prefix, cross-builds orvane.exe against it and packs orvane-<version>-windows-amd64.zip (and an .msi).
#
#   bash scripts/build-windows.sh [STEP...]     steps: deps tool package test (default: deps tool package)
#
#   deps     the static libraries, in $ORVANE_WIN_DEPS_DIR/deps-<hash>/ (default build-windows/), where <hash>
#            names the source package versions and the recipes below: a prefix already built is reused
#   tool     orvane.exe and the unit tests, in build-windows/tool/
#   package  build-windows/orvane-<version>-windows-amd64.zip and .msi
#   test     the installer, installed and removed again under Wine; the unit tests through ctest under Wine;
#            the end-to-end tests of tests/windows/ under Wine against the real test peers, which need what
#            scripts/install-deps.sh installs, the peers (ORVANE_PEERS_DIR as scripts/test.sh uses it) and the
#            copy pod image of the Linux build folder (ORVANE_LINUX_BUILD, default build/; its orvane, when
#            there, is the Linux build the results are compared with)
#
# The source packages come through apt with a private deb-src list made from the machine's own apt sources
# (the system's apt configuration is not changed), so the libraries are the ones Debian ships, with Debian's
# patches.
set -euo pipefail
# The whole script is one block, read before it runs: editing the file meanwhile cannot change a running build.
{
SRC=$(cd "$(dirname "$0")/.." && pwd)
OUT=${ORVANE_WIN_BUILD:-$SRC/build-windows}
DEPS_ROOT=${ORVANE_WIN_DEPS_DIR:-$OUT}
JOBS=${ORVANE_WIN_JOBS:-2}
TRIPLE=x86_64-w64-mingw32
TOOLCHAIN=$SRC/cmake/mingw-w64-x86_64.cmake
START=$(date +%s)
STEPS=("$@")
FAILED=()  # what failed in a step that goes on (the unit tests, the tests under Wine)
[ ${#STEPS[@]} -gt 0 ] || STEPS=(deps tool package)

say() { printf '[build-windows %4ds] %s\n' "$(($(date +%s) - START))" "$*"; }
die() { printf 'build-windows FAILED: %s\n' "$*" >&2; exit 1; }
for s in "${STEPS[@]}"; do
  case $s in deps | tool | package | test) ;; *) die "unknown step '$s' (deps, tool, package, test)" ;; esac
done
[ "$(id -u)" -eq 0 ] || die "must run as root (installs Debian packages)"

# ---- the Debian packages of the cross build and of the Wine tests ----
PACKAGES=(
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64
  wine wine64 msitools wixl
  dpkg-dev ca-certificates cmake make pkg-config perl python3 zip unzip xz-utils file
)
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  say "installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# ---- the private deb-src sources ----
APTDIR=$DEPS_ROOT/apt
SUITE=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
# The machine's Debian entries for the suite and its -updates/-security suites, as deb-src entries: deb822
# paragraphs of Types "deb" and one-line "deb" entries. Other archives (which serve no sources) are left out.
debsrc_from_apt_sources() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v suite="$SUITE" '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && suites != "") {
          n = split(suites, s, " "); keep = ""
          for (i = 1; i <= n; i++) if (s[i] == suite || index(s[i], suite "-") == 1) keep = keep " " s[i]
          if (keep != "") {
            print "Types: deb-src"; print "URIs: " uris; print "Suites:" keep; print "Components: " comps
            if (signed != "") print "Signed-By: " signed
            print ""
          }
        }
        types = ""; uris = ""; suites = ""; comps = ""; signed = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      { key = tolower($1); $1 = ""; val = $0; sub(/^ +/, "", val) }
      key == "types:" { types = val } key == "uris:" { uris = val } key == "suites:" { suites = val }
      key == "components:" { comps = val } key == "signed-by:" { signed = val }
      END { flush() }' "$f"
  done
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v suite="$SUITE" '$1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
      s = $(i + 1); if (s == suite || index(s, suite "-") == 1) { $1 = "deb-src"; print } }' "$f"
  done
}
APT_OPTS=(-o "Dir::Etc::SourceList=$APTDIR/sources.list" -o "Dir::Etc::SourceParts=$APTDIR/sources.list.d"
  -o "Dir::State::Lists=$APTDIR/lists" -o "Dir::Cache=$APTDIR/cache" -o "Dir::Cache::archives=$APTDIR/cache/archives")

# The source packages the tool links (curl stays at the version the Linux build uses).
SOURCE_PACKAGES=(zlib openssl libidn2 curl yaml-cpp fmtlib nlohmann-json3 googletest tl-expected)
declare -A VERSION
declare -A BINARY_FALLBACK=([tl-expected]=libexpected-dev)
SOURCES=$DEPS_ROOT/sources

resolve_versions() {
  rm -rf "$APTDIR/sources.list.d"
  mkdir -p "$APTDIR/sources.list.d" "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial"
  : >"$APTDIR/sources.list"
  debsrc_from_apt_sources >"$APTDIR/sources.list.d/debian-src.sources"
  [ -s "$APTDIR/sources.list.d/debian-src.sources" ] || die "no Debian $SUITE entry in the machine's apt sources"
  # One-line entries and deb822 paragraphs cannot share a file.
  grep -q '^deb-src ' "$APTDIR/sources.list.d/debian-src.sources" &&
    mv "$APTDIR/sources.list.d/debian-src.sources" "$APTDIR/sources.list.d/debian-src.list"
  apt-get "${APT_OPTS[@]}" update -qq || die "apt-get update of the deb-src lists failed"
  local p v served
  for p in "${SOURCE_PACKAGES[@]}"; do
    # The newest version whose files the mirror serves (a security update's files may not be there yet):
    # downloaded once into the sources cache, later runs find them there.
    served=""
    mkdir -p "$SOURCES/$p"
    for v in $(apt-cache "${APT_OPTS[@]}" showsrc --only-source "$p" 2>/dev/null | awk '/^Version:/ { print $2 }' |
      sort -u | sort_debian_versions); do
      if (cd "$SOURCES/$p" && apt-get "${APT_OPTS[@]}" source -qq --download-only --only-source "$p=$v" \
        >"$SOURCES/$p/_fetch.log" 2>&1); then
        served=$v
        break
      fi
      say "source package $p $v is not served, trying an older one"
    done
    if [ -z "$served" ] && [ -n "${BINARY_FALLBACK[$p]:-}" ]; then
      # Header-only libraries: Debian's architecture-independent -dev package holds the same files.
      local b=${BINARY_FALLBACK[$p]}
      (cd "$SOURCES/$p" && apt-get download -qq "$b" >"$SOURCES/$p/_fetch.log" 2>&1) ||
        { cat "$SOURCES/$p/_fetch.log"; die "neither the source package $p nor $b is served"; }
      served=deb:$(dpkg-deb -f "$(ls -t "$SOURCES/$p"/"$b"_*.deb | head -n1)" Version)
      say "source package $p is not served: using the headers of the package $b ${served#deb:}"
    fi
    [ -n "$served" ] || { cat "$SOURCES/$p/_fetch.log"; die "apt serves no version of the source package $p"; }
    VERSION[$p]=$served
  done
  case ${VERSION[curl]} in 7.88.1-*) ;; *) die "curl source is ${VERSION[curl]}, not 7.88.1" ;; esac
}
# Newest first, in Debian's version order.
sort_debian_versions() {
  local -a vs
  mapfile -t vs
  local i j t
  for ((i = 0; i < ${#vs[@]}; i++)); do
    for ((j = i + 1; j < ${#vs[@]}; j++)); do
      if dpkg --compare-versions "${vs[j]}" gt "${vs[i]}"; then t=${vs[i]}; vs[i]=${vs[j]}; vs[j]=$t; fi
    done
  done
  [ ${#vs[@]} -eq 0 ] || printf '%s\n' "${vs[@]}"
}
# Unpacks a fetched package into a folder of $work and prints that folder.
unpack() {
  local p=$1 v=${VERSION[$1]} dsc
  if [ "${v#deb:}" != "$v" ]; then
    local b=${BINARY_FALLBACK[$p]}
    mkdir -p "$work/$p"
    dpkg-deb -x "$SOURCES/$p/${b}_${v#deb:}_all.deb" "$work/$p/root"
    echo "$work/$p/root"
    return
  fi
  dsc="$SOURCES/$p/${p}_${v#*:}.dsc"
  [ -f "$dsc" ] || die "missing $dsc"
  mkdir -p "$work/$p"
  dpkg-source --no-check -x "$dsc" "$work/$p/src" >"$work/$p.unpack.log" 2>&1 || { cat "$work/$p.unpack.log"; die "unpacking $p failed"; }
  echo "$work/$p/src"
}

# ---- the recipes: each builds one unpacked source package into $PREFIX ----
# (The prefix's hash covers these functions and the compiler's version; the toolchain file is left out: what
# the libraries take from it, the compilers and the search roots, does not change.)
CC_W="$TRIPLE-gcc-posix"
CXX_W="$TRIPLE-g++-posix"
cmake_dep() { # source folder, extra cmake arguments...
  local dir=$1
  shift
  cmake -S "$dir" -B "$dir/_build" -G "Unix Makefiles" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" \
    -DORVANE_WIN_PREFIX="$PREFIX" -DCMAKE_INSTALL_PREFIX="$PREFIX" -DCMAKE_BUILD_TYPE=Release \
    -DBUILD_SHARED_LIBS=OFF -DBUILD_TESTING=OFF "$@" >"$dir/_build.log" 2>&1 || { tail -40 "$dir/_build.log"; return 1; }
  cmake --build "$dir/_build" -j"$JOBS" >>"$dir/_build.log" 2>&1 || { tail -40 "$dir/_build.log"; return 1; }
  cmake --install "$dir/_build" >>"$dir/_build.log" 2>&1 || { tail -40 "$dir/_build.log"; return 1; }
}
build_zlib() {
  # Debian's source package leaves out the win32/ makefiles: the library is its fifteen C files.
  (cd "$1" && set -e && for f in adler32 compress crc32 deflate gzclose gzlib gzread gzwrite infback inffast inflate \
    inftrees trees uncompr zutil; do "$CC_W" -O2 -D_LARGEFILE64_SOURCE=1 -c "$f.c" -o "$f.o"; done &&
    $TRIPLE-ar rcs libz.a ./*.o) >"$1/_build.log" 2>&1 || { tail -40 "$1/_build.log"; return 1; }
  install -D -m644 "$1/libz.a" "$PREFIX/lib/libz.a"
  install -D -m644 -t "$PREFIX/include" "$1/zlib.h" "$1/zconf.h"
}
build_openssl() {
  # Static, providers built in (no module DLLs), no engines; the tool turns the configuration file's
  # auto-load off itself.
  (cd "$1" && CC="$CC_W" AR=$TRIPLE-ar RANLIB=$TRIPLE-ranlib RC=$TRIPLE-windres \
    perl Configure mingw64 no-shared no-module no-engine no-tests no-legacy \
    --prefix="$PREFIX" --libdir=lib --openssldir="$PREFIX/ssl" &&
    make -j"$JOBS" build_libs && make install_dev) >"$1/_build.log" 2>&1 || { tail -40 "$1/_build.log"; return 1; }
}
build_libidn2() {
  # Without a libunistring for the target, configure takes the copy of it inside the source package.
  (cd "$1" && ./configure --host=$TRIPLE CC="$CC_W" --prefix="$PREFIX" --disable-shared --enable-static \
    --disable-doc --disable-nls --without-libiconv-prefix --disable-valgrind-tests &&
    make -j"$JOBS" -C gl && make -j"$JOBS" -C unistring && make -j"$JOBS" -C lib && make -C lib install &&
    make install-pkgconfigDATA) >"$1/_build.log" 2>&1 || { tail -40 "$1/_build.log"; return 1; }
}
build_curl() {
  # OpenSSL for TLS, the system's IDN conversion, IPv6; no LDAP, no curl.exe.
  cmake_dep "$1" -DBUILD_CURL_EXE=OFF -DCURL_USE_OPENSSL=ON -DOPENSSL_ROOT_DIR="$PREFIX" -DUSE_WIN32_IDN=ON \
    -DUSE_LIBIDN2=OFF -DENABLE_IPV6=ON -DCURL_ZLIB=ON -DCURL_DISABLE_LDAP=ON -DCURL_USE_LIBSSH2=OFF \
    -DCURL_USE_LIBPSL=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_NGHTTP2=OFF -DENABLE_MANUAL=OFF \
    -DCURL_CA_BUNDLE=none -DCURL_CA_PATH=none
}
build_yaml_cpp() { cmake_dep "$1" -DYAML_BUILD_SHARED_LIBS=OFF -DYAML_CPP_BUILD_TESTS=OFF -DYAML_CPP_BUILD_TOOLS=OFF -DYAML_CPP_BUILD_CONTRIB=OFF; }
build_fmtlib() { cmake_dep "$1" -DFMT_TEST=OFF -DFMT_DOC=OFF; }
build_nlohmann_json3() { cmake_dep "$1" -DJSON_BuildTests=OFF; }
build_googletest() { cmake_dep "$1" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON; }
build_tl_expected() {
  if [ -d "$1/usr/include/tl" ]; then # Debian's -dev package: the header and its CMake package files
    cp -r "$1/usr/include/tl" "$PREFIX/include/"
    mkdir -p "$PREFIX/share/cmake"
    cp -r "$1/usr/share/cmake/tl-expected" "$PREFIX/share/cmake/"
  else
    cmake_dep "$1" -DEXPECTED_BUILD_TESTS=OFF -DEXPECTED_BUILD_PACKAGE=OFF
  fi
}
RECIPES=$(declare -f cmake_dep build_zlib build_openssl build_libidn2 build_curl build_yaml_cpp build_fmtlib \
  build_nlohmann_json3 build_googletest build_tl_expected; $CXX_W --version | head -n1)

step_deps() {
  resolve_versions
  local key p
  key=$(for p in "${SOURCE_PACKAGES[@]}"; do echo "$p=${VERSION[$p]}"; done; echo "$RECIPES")
  HASH=$(printf '%s' "$key" | sha256sum | cut -c1-12)
  PREFIX=$DEPS_ROOT/deps-$HASH
  if [ -f "$PREFIX/.complete" ]; then
    say "dependencies: $PREFIX (built before)"
    return 0
  fi
  local t0 work old
  t0=$(date +%s)
  work=$DEPS_ROOT/src-$HASH
  # Prefixes and sources of other versions go (one prefix is kept); a run that stopped half-way goes on with
  # the packages it had not finished.
  for old in "$DEPS_ROOT"/deps-* "$DEPS_ROOT"/src-*; do
    case $old in "$PREFIX" | "$work" | *'*') ;; *) rm -rf "$old" ;; esac
  done
  mkdir -p "$work" "$PREFIX/include" "$PREFIX/lib" "$PREFIX/.built"
  for p in "${SOURCE_PACKAGES[@]}"; do
    [ -f "$PREFIX/.built/$p" ] && continue
    local dir
    rm -rf "${work:?}/$p"
    dir=$(unpack "$p") && [ -n "$dir" ] || die "unpacking $p failed"
    say "building $p ${VERSION[$p]}"
    "build_${p//-/_}" "$dir" || die "building $p failed (log: $dir/_build.log)"
    touch "$PREFIX/.built/$p"
  done
  for p in "${SOURCE_PACKAGES[@]}"; do echo "$p ${VERSION[$p]}"; done >"$PREFIX/versions.txt"
  touch "$PREFIX/.complete"
  rm -rf "$work"
  say "dependencies built in $(($(date +%s) - t0)) s: $PREFIX"
}

# The prefix of the last deps step (so later steps find it without resolving versions again).
current_prefix() {
  [ -n "${PREFIX:-}" ] && return 0
  local f
  f=$(ls -td "$DEPS_ROOT"/deps-*/.complete 2>/dev/null | head -n1) || true
  [ -n "$f" ] || die "no dependency prefix in $DEPS_ROOT: run the deps step first"
  PREFIX=$(dirname "$f")
}

# ---- the tool ----
TOOL=$OUT/tool
# DLLs every Windows installation has; orvane.exe may import these and no others.
SYSTEM_DLLS=" kernel32 advapi32 user32 ws2_32 crypt32 bcrypt msvcrt shell32 ole32 secur32 iphlpapi normaliz
  userenv ntdll shlwapi rpcrt4 gdi32 wldap32 dnsapi "
imports() { $TRIPLE-objdump -p "$1" | awk '/DLL Name:/ { print tolower($3) }'; }
check_imports() { # an .exe
  local dll bad=""
  for dll in $(imports "$1"); do
    case $dll in api-ms-win-*) continue ;; esac
    case $SYSTEM_DLLS in *[[:space:]]"${dll%.dll}"[[:space:]]*) ;; *) bad="$bad $dll" ;; esac
  done
  [ -z "$bad" ] || die "$1 imports DLLs that are not part of Windows:$bad"
}
step_tool() {
  local t0 launcher=()
  t0=$(date +%s)
  mkdir -p "$OUT"
  # ccache, when there, with paths taken relative to the checkout, so that another clone hits the same cache.
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
    export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$SRC}
  fi
  cmake -S "$SRC" -B "$TOOL" -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DORVANE_WIN_PREFIX="$PREFIX" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_WERROR=ON "${launcher[@]}" >"$OUT/tool-configure.log" 2>&1 ||
    { tail -40 "$OUT/tool-configure.log"; die "configuring the Windows build failed"; }
  cmake --build "$TOOL" -j"$JOBS" --target orvane || die "the Windows build of orvane.exe failed"
  check_imports "$TOOL/orvane.exe"
  say "orvane.exe built in $(($(date +%s) - t0)) s; it imports: $(imports "$TOOL/orvane.exe" | tr '\n' ' ')"
  # The unit tests: a failure here is reported at the end, after the package and the other tests.
  t0=$(date +%s)
  if cmake --build "$TOOL" -j"$JOBS"; then
    say "unit tests built in $(($(date +%s) - t0)) s"
  else
    FAILED+=("building the unit tests")
  fi
}

# ---- the zip and the msi ----
step_package() {
  local version stage zip
  [ -f "$TOOL/orvane.exe" ] || die "no $TOOL/orvane.exe: run the tool step first"
  version=$(sed -n 's/^set(ORVANE_PACKAGE_VERSION "\(.*\)")$/\1/p' "$TOOL/generated/package_version.cmake")
  [ -n "$version" ] || die "no package version in $TOOL/generated/package_version.cmake"
  stage=$OUT/package/orvane-$version-windows-amd64
  rm -rf "$OUT/package"
  mkdir -p "$stage"
  $TRIPLE-strip -o "$stage/orvane.exe" "$TOOL/orvane.exe"
  # Text files with CRLF line ends, as Windows editors expect them.
  sed 's/$/\r/' "$SRC/README.md" >"$stage/README.md"
  sed 's/$/\r/' "$SRC/LICENSE" >"$stage/LICENSE.txt"
  zip="$OUT/orvane-$version-windows-amd64.zip"
  rm -f "$zip"
  (cd "$OUT/package" && TZ=UTC zip -X -q -r "$zip" "orvane-$version-windows-amd64")
  say "packed $zip ($(du -k "$zip" | cut -f1) KiB)"
  make_msi "$version" "$stage"
}
# An installer that puts orvane.exe into Program Files\orvane and that folder on the system PATH. Windows
# Installer versions are three numbers (255.255.65535 at most): the project version's first two, and the
# number of commits in the history as the third. Debian's wixl writes the package but knows no Environment
# element, so the PATH entry (appended on install, taken out on removal) and the two standard actions that
# write and remove it go in afterwards with msibuild.
make_msi() {
  local version=$1 stage=$2 msiver dir msi
  msiver=$(sed -n 's/^project(orvane VERSION \([0-9]*\.[0-9]*\).*/\1/p' "$SRC/CMakeLists.txt")
  msiver="$msiver.$(git -C "$SRC" rev-list --count HEAD 2>/dev/null || echo 0)"
  dir=$OUT/package/msi
  msi="$OUT/orvane-$version-windows-amd64.msi"
  mkdir -p "$dir"
  sed -e "s|@MSIVERSION@|$msiver|g" -e "s|@VERSION@|$version|g" "$SRC/scripts/orvane.wxs.in" >"$dir/orvane.wxs"
  printf 'Environment\tName\tValue\tComponent_\ns72\tl255\tL255\ts72\nEnvironment\tEnvironment\n%s\t%s\t%s\t%s\n' \
    PathEntry '=-*PATH' '[~];[INSTALLDIR]' Program >"$dir/Environment.idt"
  rm -f "$msi"
  if (cd "$stage" && wixl -a x64 -o "$msi" "$dir/orvane.wxs") >"$dir/wixl.log" 2>&1 &&
    { msiinfo export "$msi" InstallExecuteSequence &&
      printf 'RemoveEnvironmentStrings\t\t3300\nWriteEnvironmentStrings\t\t5200\n'; } >"$dir/InstallExecuteSequence.idt" &&
    msibuild "$msi" -i "$dir/Environment.idt" "$dir/InstallExecuteSequence.idt" >>"$dir/wixl.log" 2>&1; then
    say "packed $msi ($(du -k "$msi" | cut -f1) KiB)"
  else
    cat "$dir/wixl.log" >&2
    die "the msi could not be made"
  fi
}

# ---- the tests under Wine ----
# A private Wine prefix in the build folder, and one Wine server kept running for the whole step (without it
# every program start under Wine would start and stop a server of its own, seconds each).
WINE64=/usr/lib/wine/wine64
# The text a program wrote to Wine's console as script recorded it: without the escape sequences and blanks
# (Wine's console draws a blank as a cursor move).
console_text() { tr -d '\r' | sed 's/\x1b\[[0-9;?]*[a-zA-Z]//g' | tr -d '\033 \t'; }

step_test() {
  [ -f "$TOOL/orvane.exe" ] || die "no $TOOL/orvane.exe: run the tool step first"
  export WINEPREFIX=$OUT/wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  local t0 linux_build=${ORVANE_LINUX_BUILD:-$SRC/build} f
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    say "making the Wine prefix $WINEPREFIX"
    rm -rf "$WINEPREFIX"
    "$WINE64" wineboot -i >/dev/null 2>&1 || die "wineboot failed"
  fi
  wineserver -p 2>/dev/null || true  # (a server already running for the prefix stays)
  trap 'wineserver -k 2>/dev/null || true' EXIT
  # Wine's own services start with the first program and live as long as the server: started here with no
  # pipes, so that they hold none of a later program's output open.
  "$WINE64" wineboot </dev/null >/dev/null 2>&1 || die "wineboot failed"

  # The installer: installed into the prefix, it puts the program into Program Files\orvane (which runs from
  # there) and that folder on the system PATH; its removal takes both away again. (Wine's cmd does not find a
  # program through a PATH entry added meanwhile, so the program is started by its full path.)
  local msi direct installed env_key='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
  msi=$(ls -t "$OUT"/orvane-*-windows-amd64.msi 2>/dev/null | head -n1 || true)
  if [ -n "$msi" ]; then
    say "the installer under Wine: $(basename "$msi")"
    direct=$("$WINE64" "$TOOL/orvane.exe" version 2>&1 </dev/null | tr -d '\r')
    if "$WINE64" msiexec /i "$msi" /qn </dev/null &&
      installed=$("$WINE64" 'C:\Program Files\orvane\orvane.exe' version 2>&1 </dev/null | tr -d '\r') &&
      [ "$installed" = "$direct" ] &&
      "$WINE64" reg query "$env_key" /v PATH </dev/null | grep -qi 'C:\\Program Files\\orvane' &&
      "$WINE64" msiexec /x "$msi" /qn </dev/null &&
      [ ! -e "$WINEPREFIX/drive_c/Program Files/orvane/orvane.exe" ] &&
      ! "$WINE64" reg query "$env_key" /v PATH </dev/null | grep -qi 'Program Files\\orvane'; then
      say "the installer put orvane ($installed) into Program Files and on PATH, and its removal took both away"
    else
      say "the installer check FAILED (orvane.exe version: '$direct'; installed: '${installed:-}')"
      FAILED+=("the installer under Wine")
    fi
  fi

  t0=$(date +%s)
  say "unit tests under Wine"
  if [ -f "$TOOL/tests/orvane_unit_tests.exe" ]; then
    (cd "$TOOL" && ctest --output-on-failure -j2 --timeout 600) || FAILED+=("the unit tests under Wine")
    # The console tests once more in a terminal (script's pseudo-terminal): Wine gives a program a console
    # only there, and without one they skip.
    local console_log=$OUT/console-tests.log
    if timeout 300 script -qec "'$WINE64' '$TOOL/tests/orvane_unit_tests.exe' --gtest_filter='Console.*' --gtest_color=no" \
      /dev/null </dev/null >"$console_log" 2>&1 &&
      console_text <"$console_log" | grep -q '\[PASSED\]1test' && ! console_text <"$console_log" | grep -q SKIPPED; then
      say "console tests in a terminal under Wine: passed"
    else
      say "console tests in a terminal under Wine FAILED (log: $console_log)"
      FAILED+=("the console tests in a terminal under Wine")
    fi
  else
    FAILED+=("the unit tests under Wine (not built)")
  fi
  say "unit tests under Wine: $(($(date +%s) - t0)) s"

  # The peers of the end-to-end tests, as scripts/test.sh prepares them (reused when built before).
  export ORVANE_SOURCE_DIR=$SRC ORVANE_BUILD_DIR=$linux_build ORVANE_WIN_BIN=$TOOL/orvane.exe ORVANE_WIN_BUILD=$OUT
  export ORVANE_WINE=$WINE64
  [ -x "$linux_build/orvane" ] && export ORVANE_LINUX_BIN=$linux_build/orvane
  mkdir -p "$linux_build"
  PYTHONPATH="$SRC/tests/e2e" python3 -m support.gopeers || FAILED+=("building the test peers")
  t0=$(date +%s)
  for f in "$SRC"/tests/windows/test_*.py; do
    say "end-to-end under Wine: $(basename "$f")"
    (cd "$SRC/tests/windows" && timeout 1500 python3 "$f" -v) || FAILED+=("$(basename "$f") under Wine")
  done
  say "end-to-end tests under Wine: $(($(date +%s) - t0)) s"
  wineserver -k 2>/dev/null || true
  trap - EXIT
}

for s in "${STEPS[@]}"; do
  case $s in
    deps) step_deps ;;
    tool) current_prefix; step_tool ;;
    package) current_prefix; step_package ;;
    test) current_prefix; step_test ;;
  esac
done
if [ ${#FAILED[@]} -gt 0 ]; then
  printf 'build-windows FAILED: %s\n' "${FAILED[@]}" >&2
  exit 1
fi
say "done: ${STEPS[*]}"
exit 0
}
