#!/bin/bash
# Builds the Debian package with dpkg-buildpackage, in a copy of the
# checkout so that the checkout stays clean, and writes the .deb (with its
# .changes and .buildinfo) into the current directory or --output DIR.
# Installs the build dependencies first, unless --no-build-deps.
#   build-deb.sh [--output DIR] [--no-build-deps]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$PWD
build_deps=y
while [[ $# -gt 0 ]]; do
  case $1 in
    --output) [[ $# -ge 2 ]] || { echo "usage: ${0##*/} [--output DIR] [--no-build-deps]" >&2; exit 2; }
      out=$2; shift 2 ;;
    --no-build-deps) build_deps=n; shift ;;
    *) echo "usage: ${0##*/} [--output DIR] [--no-build-deps]" >&2; exit 2 ;;
  esac
done
mkdir -p "$out"
out=$(cd "$out" && pwd)

if [[ $build_deps == y ]] && ! dpkg-checkbuilddeps "$root/debian/control" 2>/dev/null; then
  DEBIAN_FRONTEND=noninteractive apt-get build-dep -y "$root"
fi

work=$(mktemp -d "$out/.build-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/vessmark"
tar -C "$root" --exclude-vcs --exclude='./build*' --exclude='./obj-*' --exclude='./.build-deb.*' \
  --exclude='./vessmark_*' --exclude='./vessmark-dbgsym_*' \
  --exclude='./debian/vessmark' --exclude='./debian/.debhelper' -cf - . | tar -C "$work/vessmark" -xf -
(cd "$work/vessmark" && DEB_BUILD_OPTIONS="parallel=4 ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b)
rm -f "$out"/vessmark_*.deb "$out"/vessmark-dbgsym_*.deb "$out"/vessmark_*.changes "$out"/vessmark_*.buildinfo
mv "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/"
ls "$out"/vessmark_*.deb
