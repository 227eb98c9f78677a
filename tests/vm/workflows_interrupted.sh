#!/bin/bash
# Power cuts in the window where the only complete copy of the root is in
# memory: three points of the encryption and three of the decryption, each
# on a disk of its own, and the next boot of each disk. The guest cuts the
# power itself (sysrq "o": no sync, no unmount) at the moment it picks from
# the service's log and the disk: just after the repartition, half-way
# through the copy back, and with everything written but the mark cleared
# (the step before the clear made to fail: a container held open, a
# filesystem held busy). Every disk afterwards: status says what happened,
# unlock, init and remove refuse with that text, and nothing is opened.
# usage: workflows_interrupted.sh --work DIR --manifest-bin PATH --service PATH
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../tools/vm/workflows-lib.sh
. "$here/../../tools/vm/workflows-lib.sh"

wf_test_start "$@"

"$wf_dir/make-root-image.sh" --output plain.img --size 700M --manifest-bin "$manifest_bin"
wf_login_material login
wf_build_initrd initrd.img "$here/workflows_interrupted_scenario.sh" "$service" "$manifest_bin" login

# Stage N cuts the conversion on disk N and checks disk N-1, whose cut came
# in the boot before; all six disks are attached to every boot. The three
# decryptions start from what the cut just before the clear leaves of an
# encryption: every byte written and unmounted, only the mark standing.
# With the mark cleared here, that is a finished encryption (and saves a
# boot that would make one).
disks=()
for name in enc-repartition enc-copy enc-clear dec-repartition dec-copy dec-clear; do
  case $name in
    enc-*) cp --sparse=always plain.img "$name.img" ;;
    *) truncate -s 700M "$name.img" ;;
  esac
  disks+=(--disk "$name.img")
done
rm -f plain.img

wf_boot cut1 1 11 "${disks[@]}" -t 300
wf_results cut1 cut-enc-repartition
wf_boot cut2 2 11 "${disks[@]}" -t 300
wf_results cut2 enc-repartition-status enc-repartition-unlock enc-repartition-init \
  enc-repartition-remove enc-repartition-closed cut-enc-copy-during-copy cut-enc-copy
wf_boot cut3 3 11 "${disks[@]}" -t 300
wf_results cut3 enc-copy-status enc-copy-unlock enc-copy-init enc-copy-remove enc-copy-closed \
  cut-enc-clear-failed cut-enc-clear-mark-stands cut-enc-clear
magic=$(dd if=enc-clear.img bs=4096 skip=256 count=1 status=none | head -c 32)
[[ $magic == "vessmark conversion in progress" ]] || fail "enc-clear.img does not carry the mark: $magic"
for name in dec-repartition dec-copy dec-clear; do
  cp --sparse=always enc-clear.img "$name.img"
  dd if=/dev/zero of="$name.img" bs=4096 seek=256 count=1 conv=notrunc status=none
done
wf_boot cut4 4 11 "${disks[@]}" -t 300
wf_results cut4 enc-clear-status enc-clear-unlock enc-clear-init enc-clear-remove \
  enc-clear-closed cut-dec-repartition
wf_boot cut5 5 11 "${disks[@]}" -t 300
wf_results cut5 dec-repartition-status dec-repartition-unlock dec-repartition-init \
  dec-repartition-remove dec-repartition-closed cut-dec-copy-during-copy cut-dec-copy
wf_boot cut6 6 11 "${disks[@]}" -t 300
wf_results cut6 dec-copy-status dec-copy-unlock dec-copy-init dec-copy-remove dec-copy-closed \
  cut-dec-clear-failed cut-dec-clear-mark-stands cut-dec-clear
# The last disk, and self-destruct still runs on an interrupted encryption.
wf_boot cut7 7 11 "${disks[@]}" -t 300
wf_results cut7 dec-clear-status dec-clear-unlock dec-clear-init dec-clear-remove \
  dec-clear-closed selfdestruct
wf_finish
