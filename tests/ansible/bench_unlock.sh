#!/bin/bash
# Benchmark, not a test: unlocking N waiting namespace machines
# (fleet_lib.sh) with the collection's unlock_waiting playbook, all in
# parallel (forks N) against one by one (forks 1). It measures the
# transport: status, then the unlock sent over SSH through the forced
# command to the real service. This kernel has no device-mapper, so each
# service answers the unlock with a failure (status 4) once it has read the
# passphrase; the real unlocks are measured on qemu machines by
# fleet_vms.sh. Prints the figures; asserts nothing.
#   bench_unlock.sh --work DIR --api PATH --client PATH [--machines N]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
work="" api="" client="" machines=20
while [[ $# -gt 0 ]]; do
  case $1 in
    --work | --api | --client | --machines) [[ $# -ge 2 ]] || exit 2; printf -v "${1#--}" '%s' "$2"; shift 2 ;;
    *) echo "usage: ${0##*/} --work DIR --api PATH --client PATH [--machines N]" >&2; exit 2 ;;
  esac
done
[[ -n $work && -x $api && -x $client && $machines =~ ^[0-9]+$ && $machines -ge 1 && $machines -le 200 ]] ||
  { echo "usage: ${0##*/} --work DIR --api PATH --client PATH [--machines N (1 to 200)]" >&2; exit 2; }
mkdir -p "$work"
work=$(cd "$work" && pwd)
api=$(realpath "$api")
client=$(realpath "$client")
# shellcheck source=fleet_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/fleet_lib.sh"
fleet_in_sandbox --work "$work" --api "$api" --client "$client" --machines "$machines"
find "$work" -mindepth 1 -delete
cd "$work"
export FLEET_WORK=$work
trap fleet_stop_machines EXIT

fleet_collection "$work/collections"
fleet_ansible_config "$work"
fleet_operator "$work"
passphrase='bench: correct horse battery staple'
fleet_luks_image "$work/disk.luks" "$passphrase"
: >"$work/initrd_known_hosts"
{
  echo "[bench]"
  for i in $(seq 1 "$machines"); do
    fleet_machine "$work/m$i" "$i" encrypted "$api" "$client" "$work/disk.luks"
    echo "m$i ansible_host=10.77.$i.2"
  done
} >"$work/inventory.ini"
for i in $(seq 1 "$machines"); do
  fleet_wait_machines "$work/m$i"
  fleet_known_host "$work/initrd_known_hosts" "m$i-initrd" "$work/m$i/host_key"
done
mkdir -p "$work/group_vars"
cat >"$work/group_vars/all.yml" <<VARS
vessmark_passphrase: "$passphrase"
vessmark_known_hosts_file: "$work/initrd_known_hosts"
vessmark_initrd_private_key: "$work/operator"
ansible_user: root
VARS

run() {  # FORKS: prints the wall time of the playbook
  local forks=$1 begun
  begun=$(date +%s.%N)
  ANSIBLE_FORKS=$forks ANSIBLE_CALLBACKS_ENABLED=ansible.builtin.tree ANSIBLE_CALLBACK_TREE_DIR=$work/results-$forks \
    ansible-playbook vessmark.fleet.unlock_waiting -e vessmark_hosts=bench >"$work/forks-$forks.out" 2>&1 || true
  echo "$(date +%s.%N) $begun" | awk '{ printf "%.1f", $1 - $2 }'
}
summary() {  # FORKS: the outcomes and the mean unlock time of one run
  /usr/bin/python3 - "$work/results-$1" <<'PY'
import collections, json, os, sys
outcomes, seconds = collections.Counter(), []
for name in os.listdir(sys.argv[1]):
    r = json.load(open(os.path.join(sys.argv[1], name)))
    outcomes[r.get('outcome')] += 1
    seconds.append(r.get('unlock_seconds', 0))
print('outcomes %s, unlock request %.2f s on average (max %.2f s)' % (
    dict(outcomes), sum(seconds) / max(len(seconds), 1), max(seconds or [0])))
PY
}
parallel=$(run "$machines")
sequential=$(run 1)
fleet_note "$machines machines, in parallel (forks $machines): $parallel s; $(summary "$machines")"
fleet_note "$machines machines, one by one (forks 1): $sequential s; $(summary 1)"
echo "$parallel $sequential $machines" | awk '{ printf "bench_unlock: one by one / parallel = %.1f; parallel per machine = %.2f s\n", $2 / $1, $1 / $3 }'
