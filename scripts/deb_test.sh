#!/usr/bin/env bash
# Builds the Debian packages, lints them, installs them, runs the road of one sheet with the
# installed programs from /usr, and purges them, checking that nothing is left behind.
# Needs root (dpkg) and the packages of scripts/setup.sh. The .deb files stay in OUT_DIR.
#
#   scripts/deb_test.sh [OUT_DIR]        (default: build-deb)
#
# ZERIK_DPKG_LOCK names a lock file taken around every dpkg call, for machines where others
# may run apt at the same time.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "${1:-$source_dir/build-deb}"
out=$(cd "${1:-$source_dir/build-deb}" && pwd)
packages=(zerik-tools libzerik-dll-dev libzerik-dll0)
step() { printf '\n== %s\n' "$*"; }
fail() { echo "deb: $*" >&2; exit 1; }
dpkg_locked() {
  if [ -n "${ZERIK_DPKG_LOCK:-}" ]; then flock "$ZERIK_DPKG_LOCK" dpkg "$@"; else dpkg "$@"; fi
}
[ "$(id -u)" -eq 0 ] || fail "run as root: the packages are installed and purged"
for p in "${packages[@]}"; do
  ! dpkg -s "$p" > /dev/null 2>&1 || fail "$p is installed already; purge it first"
done

version=$(sed -n 's/^#define ZERIK_DLL_VERSION_STRING "\(.*\)"$/\1/p' \
  "$source_dir/zerik_dll/include/zerik_dll.h")
changelog_version=$(dpkg-parsechangelog -l "$source_dir/packaging/debian/changelog" -S Version)
[ "$changelog_version" = "$version" ] ||
  fail "packaging/debian/changelog is at $changelog_version, zerik_dll.h at $version"

step "dpkg-buildpackage -b (zerik $version)"
# The tracked files only, into a folder of their own with packaging/debian as debian/.
tree=$out/zerik-$version
rm -rf "$tree" "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$tree"
(cd "$source_dir" && git ls-files -z | xargs -0 cp --parents -t "$tree")
cp -r "$source_dir/packaging/debian" "$tree/debian"
(cd "$tree" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" \
  dpkg-buildpackage -b -us -uc > "$out/dpkg-buildpackage.log" 2>&1) ||
  { tail -n 60 "$out/dpkg-buildpackage.log"; fail "dpkg-buildpackage failed"; }
changes=$(ls "$out"/zerik_"$version"_*.changes)
for p in "${packages[@]}"; do
  deb=$(ls "$out/${p}_${version}"_*.deb)
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

step "lintian"
# Errors fail; warnings and notes are listed (there are none today). Tags we accept are
# overridden, each with its reason, in packaging/debian/*.lintian-overrides.
lintian --fail-on error --display-info "$changes" || fail "lintian found errors"

step "install"
debs=()
for p in "${packages[@]}"; do debs+=("$(ls "$out/${p}_${version}"_*.deb)"); done
dpkg_locked -i "${debs[@]}" > "$out/dpkg-install.log"
declare -A listed=()
for p in "${packages[@]}"; do
  while read -r path; do listed[$path]=$p; done < <(dpkg -L "$p")
done
for p in "${packages[@]}"; do echo "$p: $(dpkg -L "$p" | grep -c '') paths"; done
trap 'dpkg_locked --purge "${packages[@]}" > /dev/null 2>&1 || true' EXIT

step "the road of one sheet, from /usr"
[ "$(command -v dspmon)" = /usr/bin/dspmon ] || fail "dspmon is not /usr/bin/dspmon"
"$source_dir/scripts/road.sh" /usr "$out/road" || fail "the road from /usr"

step "the development package: find_package, pkg-config and man"
work=$(mktemp -d)
mkdir -m 700 "$work/dev"
export ZERIK_DEVICE_DIR="$work/dev" ZERIK_LOG="$work/log"
cp -r "$source_dir/packaging/consumer" "$work/consumer"
cmake -S "$work/consumer" -B "$work/build" > "$work/configure.log" ||
  { cat "$work/configure.log"; fail "find_package(zerik) against /usr"; }
cmake --build "$work/build" > "$work/build.log" || { cat "$work/build.log"; fail "consumer build"; }
"$work/build/consumer_c" "$version"
"$work/build/consumer_cpp" "$version"
# shellcheck disable=SC2046 # the flags are words
cc -std=c99 -Wall -Wextra -Werror -pedantic "$work/consumer/consumer.c" \
  $(pkg-config --cflags --libs zerik_dll) -o "$work/consumer_pc"
"$work/consumer_pc" "$version"
unset ZERIK_DEVICE_DIR ZERIK_LOG
rm -rf "$work"
for page in dspmon.1 zerik_sim.1 zerik_dll.3 zerik_driver.7; do
  man -w "${page##*.}" "${page%.*}" > /dev/null || fail "man cannot find $page"
done
echo "man finds dspmon(1), zerik_sim(1), zerik_dll(3), zerik_driver(7)"

step "purge"
trap - EXIT
dpkg_locked --purge "${packages[@]}" > "$out/dpkg-purge.log"
left=0
for path in "${!listed[@]}"; do
  # Folders that other packages share (/usr/bin, the man folders) stay; ours must go.
  if [ -e "$path" ] && { [ ! -d "$path" ] || [[ "$path" == *zerik* ]]; }; then
    echo "left behind: $path (${listed[$path]})"
    left=$((left + 1))
  fi
done
for p in "${packages[@]}"; do
  ! dpkg -s "$p" > /dev/null 2>&1 || { echo "$p still known to dpkg"; left=$((left + 1)); }
done
! ldconfig -p | grep -q libzerik_dll || { echo "libzerik_dll still in the linker cache"; left=$((left + 1)); }
[ "$left" -eq 0 ] || fail "$left things left behind"
echo "purged: ${#listed[@]} paths of ${#packages[@]} packages gone"
