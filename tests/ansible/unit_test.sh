#!/bin/bash
# The collection's own unit tests (tests/unit, Python's unittest, which
# ansible-test's pytest also runs), with the system's Python and the
# collection below WORK/ansible_collections/vessmark/fleet, where its
# imports find it.
#   unit_test.sh --work DIR
set -euo pipefail
[[ ${1:-} == --work && -n ${2:-} ]] || { echo "usage: ${0##*/} --work DIR" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source=$(cd "$here/../../ansible-collection" && pwd)
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
work=$2
rm -rf "$work"
mkdir -p "$work/ansible_collections/vessmark"
work=$(cd "$work" && pwd)
cp -a "$source" "$work/ansible_collections/vessmark/fleet"
cd "$work"
mapfile -t modules < <(cd "$work" && find ansible_collections/vessmark/fleet/tests/unit -name 'test_*.py' |
  sed 's/\.py$//; s|/|.|g' | sort)
[[ ${#modules[@]} -gt 0 ]] || { echo "${0##*/}: no unit tests found"; exit 1; }
PYTHONPATH=$work PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m unittest -v "${modules[@]}"
