#!/bin/bash
# Proves the VM harness: device-mapper activation, /dev/mapper nodes, xfs,
# comparable manifests, files passed out of the guest, and the telling of
# the guest's end (own power-off, restart, foreign power-off).
# usage: harness_smoke.sh --work DIR --manifest-bin PATH
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
vm=$(cd "$here/../../tools/vm" && pwd)

# shellcheck source=../../tools/vm/common.sh
. "$vm/common.sh"
work="" manifest_bin=""  # set by vm_test_start
vm_test_start "--work DIR --manifest-bin PATH" "work manifest_bin" "" -- "$@"

"$vm/make-root-image.sh" --output root.img --size 700M --manifest original.manifest --manifest-bin "$manifest_bin"
"$vm/build-initrd.sh" --output initrd.img --scenario "$here/harness_smoke_scenario.sh" \
  --file original.manifest:/expected.manifest \
  cryptsetup mkfs mkfs.xfs sgdisk partprobe rsync getcap "$manifest_bin"
truncate -s 64M out.img

# boot STAGE EXPECTED-STATUS [run-vm options...]: the console shows, and
# run-vm.sh's output is kept in runSTAGE.txt.
boot() {
  local stage=$1 expected=$2 status
  shift 2
  set +e
  "$vm/run-vm.sh" --initrd initrd.img --log "boot$stage.log" --stage "$stage" --disk root.img "$@" |
    tee "run$stage.txt"
  status=${PIPESTATUS[0]}
  set -e
  echo "harness_smoke: boot $stage took $(grep -o 'seconds=[0-9.]*' "run$stage.txt" | cut -d= -f2)s, status $status"
  [[ $status -eq $expected ]] || fail "boot $stage ended with status $status, expected $expected"
}

boot 1 0 --disk out.img
grep -q '^VM-RESULT: poweroff scenario-status=0' run1.txt || fail "boot 1 did not end with the scenario's power-off"
"$vm/vmtest-results.sh" boot1.log mount-plain memory-store copy-to-memory memory-manifest partition partprobe partitions \
  luks-format luks-open mapper-node mkfs-data mount-data copy-from-memory data-manifest capability \
  umount-data luks-close mapper-node-removed export || fail "boot 1 reported failures"

mkdir -p exported
if tar -xf out.img -C exported; then
  # Without file flags, which rsync does not copy.
  diff -u <(sed -E 's/ (flags|projid|extsize)=[^ ]*//g' original.manifest) exported/data.manifest ||
    fail "manifest passed out of the guest differs from the original"
else
  fail "no tar on the export disk"
fi

boot 2 0
"$vm/vmtest-results.sh" boot2.log partitions-at-boot is-luks wrong-passphrase reopen mount-again \
  manifest-again umount-again close-again || fail "boot 2 reported failures"

# A restart and a power-off that /init did not ask for, as the service does them.
boot 3 10
grep -q '^VM-RESULT: restart ' run3.txt || fail "boot 3 was not told as a restart"
boot 4 11
grep -q '^VM-RESULT: other-poweroff ' run4.txt || fail "boot 4 was not told as a foreign power-off"

echo "harness_smoke: boot times: $(grep -ho "seconds=[0-9.]*" run[1-4].txt | tr "\n" " ")"
if [[ $failures -ne 0 ]]; then
  echo "harness_smoke: $failures failure(s)"
  exit 1
fi
echo "harness_smoke: all checks passed"
