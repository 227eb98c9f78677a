# shellcheck shell=bash
# Shared by the VM tests of the encryption workflows and their benchmark
# (sourced, not run): the initrd that holds vessmark-api with every tool its
# workflows run, the initrd's own login material, and timed boots. Sources
# common.sh, and sets `wf_dir` to this directory.

wf_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
. "$wf_dir/common.sh"
wf_times=()

# wf_test_start "$@": the options every workflow test takes (--work DIR
# --manifest-bin PATH --service PATH) into work, manifest_bin and service;
# skips (77) without root; leaves the test in an empty DIR.
wf_test_start() {
  # shellcheck disable=SC2034 # the callers use them
  work="" manifest_bin="" service=""
  vm_test_start "--work DIR --manifest-bin PATH --service PATH" "work manifest_bin service" "" -- "$@"
}

# wf_login_material DIR: an authorized_keys and two dropbear host keys, as
# the initrd of an encrypted machine holds them; they differ from the root
# tree's own authorized_keys, so that a copy of the wrong one shows.
wf_login_material() {
  local dir=$1
  mkdir -p "$dir/dropbear"
  echo 'command="cd / && /usr/bin/vessmark-client" ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIGluaXRyZC1vcGVyYXRvci1rZXktbm90LWEtcmVhbC1rZXk operator@initrd' \
    >"$dir/authorized_keys"
  rm -f "$dir"/dropbear/*
  dropbearkey -t ed25519 -f "$dir/dropbear/dropbear_ed25519_host_key" >/dev/null 2>&1
  dropbearkey -t ecdsa -f "$dir/dropbear/dropbear_ecdsa_host_key" >/dev/null 2>&1
}

# wf_build_initrd OUTPUT SCENARIO SERVICE MANIFEST-BIN LOGIN-DIR [build-initrd.sh ARGS...]:
# the service at /usr/sbin/vessmark-api, the genuine tools it runs, curl and
# blkid for the scenario, the guest helpers and the login material.
wf_build_initrd() {
  local output=$1 scenario=$2 service=$3 manifest_bin=$4 login=$5
  shift 5
  vm_need_tools dropbearkey sgdisk partprobe mkfs mkfs.xfs xfs_db curl blkid
  # GNU cp and GNU tar where the initramfs hook puts them.
  "$wf_dir/build-initrd.sh" --output "$output" --scenario "$scenario" \
    --file "$wf_dir/../../tests/vm/workflows_guest.sh:/usr/lib/workflows-guest.sh" \
    --file "$login/authorized_keys:/root/.ssh/authorized_keys" \
    --file "$login/dropbear:/etc/dropbear" \
    --binary "$service:/usr/sbin/vessmark-api" \
    --binary "$(command -v cp):/usr/lib/vessmark/cp" \
    --binary "$(command -v tar):/usr/lib/vessmark/tar" \
    sgdisk partprobe mkfs mkfs.xfs xfs_db curl blkid "$manifest_bin" "$@"
}

# wf_boot NAME STAGE EXPECTED-STATUS [run-vm.sh ARGS...]: one boot; the
# console log is NAME.log, run-vm.sh's output NAME.txt, and the time is
# kept for wf_report_times.
wf_boot() {
  local name=$1 stage=$2 expected=$3 status seconds
  shift 3
  set +e
  "$wf_dir/run-vm.sh" --initrd initrd.img --log "$name.log" --stage "$stage" "$@" | tee "$name.txt"
  status=${PIPESTATUS[0]}
  set -e
  seconds=$(sed -n 's/^VM-RESULT: .* seconds=\([0-9.]*\)$/\1/p' "$name.txt")
  wf_times+=("$name ${seconds:-?}s")
  echo "${0##*/}: $name (stage $stage) took ${seconds:-?}s, status $status"
  [[ $status -eq $expected ]] || fail "$name ended with status $status, expected $expected"
}

# wf_boot_start NAME STAGE [run-vm.sh ARGS...]: the same boot in the
# background, its console only in NAME.log (boots that run side by side);
# wf_boot_wait NAME EXPECTED-STATUS waits for it and accounts for it as
# wf_boot does.
declare -A wf_pids=()
wf_boot_start() {
  local name=$1 stage=$2
  shift 2
  "$wf_dir/run-vm.sh" --initrd initrd.img --log "$name.log" --stage "$stage" --quiet "$@" \
    >"$name.txt" 2>&1 &
  wf_pids[$name]=$!
  echo "${0##*/}: $name (stage $stage) started"
}
wf_boot_wait() {
  local name=$1 expected=$2 status seconds
  set +e
  wait "${wf_pids[$name]}"
  status=$?
  set -e
  unset "wf_pids[$name]"
  seconds=$(sed -n 's/^VM-RESULT: .* seconds=\([0-9.]*\)$/\1/p' "$name.txt")
  wf_times+=("$name ${seconds:-?}s")
  echo "${0##*/}: $name took ${seconds:-?}s, status $status"
  [[ $status -eq $expected ]] || fail "$name ended with status $status, expected $expected"
}

# wf_results NAME CHECK...: every CHECK reported ok in NAME.log, none failed.
wf_results() {
  local name=$1
  shift
  "$wf_dir/vmtest-results.sh" "$name.log" "$@" || fail "$name reported failures"
}

# wf_info NAME KEY: the value of "VMTEST info KEY VALUE" in NAME.log.
wf_info() {
  tr -d '\r' <"$1.log" | sed -n "s/.*VMTEST info $2 \\(.*\\)$/\\1/p" | tail -n 1
}

wf_report_times() {
  local entry
  echo "${0##*/}: times:"
  for entry in "${wf_times[@]}"; do echo "  $entry"; done
}

# wf_finish: the summary and the exit status.
wf_finish() {
  wf_report_times
  # shellcheck disable=SC2154 # counted by common.sh's fail
  if [[ $failures -ne 0 ]]; then
    echo "${0##*/}: $failures failure(s)"
    exit 1
  fi
  echo "${0##*/}: all checks passed"
}
