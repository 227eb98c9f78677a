#!/bin/bash
# Installs what is missing, builds, and passes every test: once in a plain
# build (the VM tests included), once under AddressSanitizer and
# UndefinedBehaviorSanitizer. Run as root on Debian 12.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-dependencies.sh"
jobs=$(nproc)

build() {  # DIR CMAKE-ARGS...
  local dir=$1
  shift
  cmake -S "$root" -B "$dir" "$@"
  cmake --build "$dir" -j "$jobs"
}

build "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
(cd "$root/build" && ctest --output-on-failure -j 4 -LE 'vm|package')

build "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVESSMARK_SANITIZE=ON
(cd "$root/build-asan" && ctest --output-on-failure -j 4 -LE 'vm|package')

# The Debian package (built once, label package) and the tests that boot
# or install it.
(cd "$root/build" && ctest --output-on-failure -j 3 -L 'vm|package')
