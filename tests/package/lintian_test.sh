#!/bin/bash
# lintian on the built package: no errors and no warnings; what is
# overridden is in debian/vessmark.lintian-overrides with its reason.
#   lintian_test.sh DEB_DIR
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: ${0##*/} DEB_DIR" >&2; exit 2; }
changes=("$1"/vessmark_*.changes)
[[ -f ${changes[0]} ]] || { echo "${0##*/}: no vessmark_*.changes in $1 (package_build makes it)" >&2; exit 2; }
status=0
lintian --info --display-info --pedantic --fail-on error,warning "${changes[@]}" >"$1/lintian.log" 2>&1 || status=$?
grep -v 'running with root privileges' "$1/lintian.log" || true
echo "lintian: $(grep -c '^E:' "$1/lintian.log" || true) errors, $(grep -c '^W:' "$1/lintian.log" || true) warnings," \
  "$(grep -c '^I:' "$1/lintian.log" || true) info, $(grep -c '^P:' "$1/lintian.log" || true) pedantic (status $status)"
exit "$status"
