#!/usr/bin/env bash
# Installs a build into a staging folder and uses it as someone else's project would:
#   - the installed tree: every program has a manual page, every page passes the lint, every
#     program answers --version with the project's version;
#   - a C99 and a C++ program built outside the source tree against the staging install, once
#     through find_package(zerik) and once through pkg-config, run with no scanner present;
#   - find_package(zerik 1.0) is refused (same major version only).
#
#   scripts/install_test.sh [--tree] [BUILD_DIR]      (default: build)
#
# --tree stops after the installed tree (ctest runs it so: a program added without a manual
# page or --version shows there).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
tree_only=0
[ "${1:-}" = "--tree" ] && { tree_only=1; shift; }
build=$(cd "${1:-$source_dir/build}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/zerik-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
# Installed below DESTDIR: files that go to absolute places (udev's and systemd's folders)
# land in the staging root too, never on this machine.
root=$work/root
prefix=/opt/zerik
stage=$root$prefix
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
step() { printf '\n== %s\n' "$*"; }

version=$(sed -n 's/^#define ZERIK_DLL_VERSION_STRING "\(.*\)"$/\1/p' \
  "$source_dir/zerik_dll/include/zerik_dll.h")
step "DESTDIR=$root cmake --install $build --prefix $prefix (version $version)"
DESTDIR=$root cmake --install "$build" --prefix "$prefix" > "$work/install.log"
libdir=$(dirname "$(find "$stage" -name 'libzerik_dll.so' -print -quit)")
[ -d "$libdir" ] || { cat "$work/install.log"; echo "no libzerik_dll.so installed"; exit 1; }
(cd "$root" && find . -type f -o -type l | sort | sed 's|^\./|  /|')

step "the installed tree"
soname=$(readelf -d "$libdir/libzerik_dll.so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libzerik_dll.so.${version%%.*}" ] || fail "SONAME is '$soname'"
[ -e "$libdir/$soname" ] || fail "no $soname beside libzerik_dll.so"
[ -f "$stage/include/zerik_dll.h" ] || fail "no include/zerik_dll.h"
[ -f "$stage/share/zerik/drivers/zerik_dsp.out" ] || fail "no DSP firmware"
pages=()
for page in "$stage"/share/man/man*/*; do pages+=("$page"); done
programs=0
for program in "$stage"/bin/*; do
  programs=$((programs + 1))
  name=$(basename "$program")
  [ -f "$stage/share/man/man1/$name.1" ] || fail "$name has no manual page"
  answer=$(LD_LIBRARY_PATH="$libdir" "$program" --version < /dev/null 2>&1) ||
    fail "$name --version: exit status $?"
  [[ "$answer" == *"$version"* ]] || fail "$name --version says '$answer'"
  help=$(LD_LIBRARY_PATH="$libdir" "$program" --help < /dev/null 2>&1) ||
    fail "$name --help: exit status $?"
  [[ "$help" == *"$name"* ]] || fail "$name --help does not name the program"
done
for section in 3/zerik_dll.3 7/zerik_driver.7; do
  [ -f "$stage/share/man/man$section" ] || fail "no man$section"
done
"$source_dir/packaging/man/lint.sh" "${pages[@]}" || fail "manual page lint"
echo "$programs programs, ${#pages[@]} manual pages"
if [ "$tree_only" -eq 1 ]; then
  echo "install test (tree): $failures failed"
  [ "$failures" -eq 0 ]
  exit
fi

# The consumers run with no scanner: an empty device folder, their own log.
mkdir -m 700 "$work/dev"
export ZERIK_DEVICE_DIR="$work/dev" ZERIK_LOG="$work/zerik_dll.log"
cp -r "$source_dir/packaging/consumer" "$work/consumer"
run() {  # NAME PROGRAM: runs one consumer, checks what its binary needs
  local needed
  needed=$(readelf -d "$2" | sed -n 's/.*(NEEDED).*\[\(libzerik.*\)\]/\1/p')
  [ "$needed" = "$soname" ] || fail "$1 needs '$needed', not $soname"
  LD_LIBRARY_PATH="$libdir" "$2" "$version" || fail "$1"
}

step "find_package(zerik 0.1): C99 and C++ consumers"
cmake -S "$work/consumer" -B "$work/cmake-build" -DCMAKE_PREFIX_PATH="$stage" \
  -DCMAKE_BUILD_TYPE=Release > "$work/cmake-configure.log" ||
  { cat "$work/cmake-configure.log"; fail "configure with find_package"; }
if cmake --build "$work/cmake-build" > "$work/cmake-build.log" 2>&1; then
  run "find_package C consumer" "$work/cmake-build/consumer_c"
  run "find_package C++ consumer" "$work/cmake-build/consumer_cpp"
else
  cat "$work/cmake-build.log"
  fail "build with find_package"
fi

step "find_package(zerik 1.0) is refused"
if cmake -S "$work/consumer" -B "$work/cmake-build-1" -DCMAKE_PREFIX_PATH="$stage" \
     -DZERIK_WANTED_VERSION=1.0 > "$work/cmake-1.log" 2>&1; then
  fail "find_package(zerik 1.0) accepted version $version"
else
  grep -o 'version: [0-9.]*' "$work/cmake-1.log" | head -1 | sed 's/^/  refused; found /'
fi

step "pkg-config --cflags --libs zerik_dll: C99 and C++ consumers"
# The .pc file names the prefix; the sysroot puts the staging root in front of it.
export PKG_CONFIG_PATH="$libdir/pkgconfig" PKG_CONFIG_SYSROOT_DIR="$root"
[ "$(pkg-config --modversion zerik_dll)" = "$version" ] || fail "pkg-config --modversion"
flags=$(pkg-config --cflags --libs zerik_dll)
echo "  $flags"
mkdir "$work/pc-build"
# shellcheck disable=SC2086 # the flags are words
if cc -std=c99 -Wall -Wextra -Werror -pedantic "$work/consumer/consumer.c" $flags \
     -o "$work/pc-build/consumer_c"; then
  run "pkg-config C consumer" "$work/pc-build/consumer_c"
else
  fail "build with pkg-config (C)"
fi
# shellcheck disable=SC2086
if c++ -std=c++17 -Wall -Wextra -Werror -pedantic "$work/consumer/consumer.cpp" $flags \
     -o "$work/pc-build/consumer_cpp"; then
  run "pkg-config C++ consumer" "$work/pc-build/consumer_cpp"
else
  fail "build with pkg-config (C++)"
fi

step "result"
echo "install test: $failures failed"
[ "$failures" -eq 0 ]
