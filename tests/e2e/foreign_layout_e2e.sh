#!/bin/bash
# Disks that vessmark does not manage boot as if it were not installed: the
# real initrd (mkinitramfs with the project's hook and boot scripts) with
# vessmark.root naming the whole disk, in qemu (TCG).
#   1. a stock install: a GPT disk with the root filesystem on partition 2,
#      root=/dev/vda2: the boot script says what it found and that it does
#      nothing, starts neither dropbear nor the service, and the machine
#      boots into /dev/vda2;
#   2. vessmark's own layout after a self-destruct (xfs info partition,
#      zeroes where the LUKS1 header was), no root=: the console says that
#      the passphrases were destroyed (not "is not encrypted"), and the boot
#      stops as it would without vessmark (no root).
# usage: foreign_layout_e2e.sh --work DIR --api PATH --client PATH --init PATH [--kver VERSION]
# Exit status: 0 passed, 1 a stage failed, 77 skipped (not root), 2 set-up error.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=initrd.sh
. "$(dirname "${BASH_SOURCE[0]}")/initrd.sh"

work="" api="" client="" init="" kver="" kernel=""  # set by e2e_test_start, e2e_kernel
e2e_test_start "--work DIR --api PATH --client PATH --init PATH" "work api client init" \
  "api client init" -- "$@"
vm_need_tools mkinitramfs qemu-system-x86_64 ssh-keygen sgdisk mkfs.xfs timeout
e2e_kernel

note() {
  echo "foreign_layout_e2e: $*"
}

started=$(date +%s)
e2e_operator_initrd "$work" F operator "$kver" "$api" "$client"

# first_byte IMAGE N: the byte offset of partition N.
first_byte() {
  echo $(($(sgdisk -i "$2" "$1" | awk '/^First sector/ {print $3}') * 512))
}

# Stage 1's disk: a 16 MiB first partition (as an EFI system partition
# would be) and the root filesystem in partition 2.
mkdir -p "$work/empty"
"$project/tools/vm/make-root-image.sh" --output "$work/root.img" --size 700M \
  --add "$init:/usr/sbin/init" --add "$work/empty:/proc" --add "$work/empty:/sys" >/dev/null
truncate -s 740M "$work/stock.img"
sgdisk -n 1:0:+16M -n 2:0:0 "$work/stock.img" >/dev/null
dd if="$work/root.img" of="$work/stock.img" bs=1M seek="$(first_byte "$work/stock.img" 2)" \
  oflag=seek_bytes conv=notrunc,sparse status=none
rm -f "$work/root.img"

# Stage 2's disk: what encryption and then the self-destruct leave.
truncate -s 200M "$work/destroyed.img"
sgdisk -a 8192 -n 1:0:48M -N 2 "$work/destroyed.img" >/dev/null
truncate -s 40M "$work/info.img"
TEST_DIR=/tmp TEST_DEV="$work/info.img" QA_CHECK_FS=xfs mkfs.xfs -q "$work/info.img"
dd if="$work/info.img" of="$work/destroyed.img" bs=1M seek="$(first_byte "$work/destroyed.img" 1)" \
  oflag=seek_bytes conv=notrunc status=none
note "initrd and disks made in $(($(date +%s) - started))s"

# boot STAGE DISK ARGS: boots the machine once; its console in $log, how it
# ended in $end.
log="" end=""
boot() {
  local stage=$1 disk=$2 args=$3 status=0
  log=$work/console-$stage.log
  "$project/tools/vm/run-vm.sh" --quiet --initrd "$work/initrd-F.img" --log "$log" \
    --kernel "$kernel" --memory 1024 --timeout 300 --disk "$disk" \
    --append "vessmark.root=/dev/vda vessmark.name=foreign $args" >"$work/run-$stage.out" || status=$?
  end=$(sed -n 's/^VM-RESULT: \([a-z-]*\).*/\1/p' "$work/run-$stage.out")
  note "stage $stage: $(tail -n 1 "$work/run-$stage.out") (run-vm status $status)"
}

console_has() {
  tr -d '\r' <"$log" | grep -q -- "$1"
}

# expect_untouched STAGE: neither dropbear nor the service ran.
expect_untouched() {
  local text
  for text in "dropbear listens" "vessmark-api" "is not encrypted" "the root filesystem is"; do
    ! console_has "$text" || fail "stage $1: the console shows \"$text\""
  done
}

show_console() {
  echo "----- console of stage $1 (last 60 lines) -----"
  tail -n 60 "$log" | tr -d '\r'
  echo "-----"
}

note "stage 1: a stock install, root=/dev/vda2"
boot 1 "$work/stock.img" "root=/dev/vda2"
before=$failures
[[ $end == other-poweroff ]] || fail "stage 1: the machine ended with $end, not by its init"
console_has "E2E-INIT: root=/dev/vda2 fstype=xfs" || fail "stage 1: /dev/vda2 was not booted"
console_has "vessmark: /dev/vda: the disk has a GPT partition table with 2 partitions; vessmark needs one xfs filesystem over the whole disk, or its own encrypted layout. vessmark does nothing on this disk" ||
  fail "stage 1: the console does not say what was found and that vessmark does nothing"
expect_untouched 1
[[ $failures -eq $before ]] || show_console 1

note "stage 2: after a self-destruct, no root="
boot 2 "$work/destroyed.img" ""
before=$failures
console_has "vessmark: /dev/vda: the passphrases of this disk were destroyed" ||
  fail "stage 2: the console does not say that the passphrases were destroyed"
console_has "No root device specified" || fail "stage 2: the boot did not go on as without vessmark"
expect_untouched 2
[[ $failures -eq $before ]] || show_console 2

note "took $(($(date +%s) - started))s"
if [[ $failures -ne 0 ]]; then
  note "$failures failure(s)"
  exit 1
fi
note "all stages passed"
