#!/bin/bash
# Checks the VMTEST lines of a serial console log (see vmtest.sh).
# usage: vmtest-results.sh LOG [NAME...]
# Prints the VMTEST lines and a count; exits 1 when any line reports a
# failure or a NAME has no "VMTEST ok NAME" line, 2 on a usage error.
set -euo pipefail

[[ $# -ge 1 && -f $1 ]] || { echo "usage: vmtest-results.sh LOG [NAME...]" >&2; exit 2; }
log=$1
shift
# Kernel messages may land in front of a line, so the prefix is looked for anywhere.
lines=$(tr -d '\r' <"$log" | grep -ao 'VMTEST \(ok\|fail\|info\) .*' || true)
[[ -z $lines ]] || printf '%s\n' "$lines"
passed=$(grep -c '^VMTEST ok ' <<<"$lines" || true)
failed=$(grep -c '^VMTEST fail ' <<<"$lines" || true)
missing=0
for name in "$@"; do
  if ! grep -qx "VMTEST ok $name" <<<"$lines"; then
    echo "vmtest-results: no success reported for $name"
    missing=$((missing + 1))
  fi
done
echo "vmtest-results: $passed ok, $failed failed, $missing missing in $log"
[[ $failed -eq 0 && $missing -eq 0 ]]
