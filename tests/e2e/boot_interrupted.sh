#!/bin/bash
# The real boot path (mkinitramfs, the project's hook and boot scripts) on
# disks that carry the mark of an interrupted conversion, booted side by
# side:
#   dec: a whole-disk xfs with the test's init on it and the label of an
#        interrupted decryption, which the plain disk's wait would otherwise
#        boot;
#   enc: what a cut just after the encryption's repartition leaves: the old
#        superblock zeroed, a GPT with the two new partitions, and the mark
#        block at 1 MiB; a layout vessmark would otherwise leave alone.
#   info: what a cut after the encryption's copy was whole leaves, before its
#        info partition is made: the encrypted layout, its mark block saying
#        so, and in partition 1 what was there before (here an xfs whose
#        authorized_keys is a FIFO, which a mount would name).
# For dec and enc the console says what happened and that the data must
# come from the backup; for info that the info partition is left to the
# unlock, which it is not mounted for. Dropbear and the service run (the
# boot script waits for the service, or the initramfs would have rebooted by
# now), and nothing boots.
# usage: boot_interrupted.sh --work DIR --api PATH --client PATH --init PATH [--kver VERSION]
# Exit status: 0 passed, 1 failed, 77 skipped (not root), 2 usage or set-up error.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=initrd.sh
. "$(dirname "${BASH_SOURCE[0]}")/initrd.sh"

work="" api="" client="" init="" kver="" kernel=""  # set by e2e_test_start, e2e_kernel
e2e_test_start "--work DIR --api PATH --client PATH --init PATH" "work api client init" \
  "api client init" -- "$@"
vm_need_tools mkinitramfs qemu-system-x86_64 ssh-keygen xfs_admin sgdisk timeout cryptsetup unshare mkfifo
e2e_kernel

wait_seconds=2
started=$(date +%s)
e2e_operator_initrd "$work" A k1 "$kver" "$api" "$client"

mkdir -p "$work/empty"
"$project/tools/vm/make-root-image.sh" --output "$work/disk-dec.img" --size 700M \
  --add "$init:/usr/sbin/init" --add "$work/empty:/proc" --add "$work/empty:/sys" >/dev/null
cp --sparse=always "$work/disk-dec.img" "$work/disk-enc.img"
# What a decryption leaves until its last write: the new filesystem's label.
xfs_admin -L vessmark-dec "$work/disk-dec.img" >/dev/null
# What an encryption has written by its partprobe: the mark block, the
# first 17 KiB zeroed, the new table.
{
  printf 'vessmark conversion in progress\nencryption\n'
  head -c $((4096 - 43)) /dev/zero
} | dd of="$work/disk-enc.img" bs=4096 seek=256 conv=notrunc status=none
dd if=/dev/zero of="$work/disk-enc.img" bs=512 count=34 conv=notrunc status=none
sgdisk -a 8192 -n 1:0:48M -N 2 "$work/disk-enc.img" >/dev/null
cp --sparse=always "$work/disk-enc.img" "$work/disk-info.img"
sector_of() { sgdisk -i "$2" "$1" | awk '/^First sector/ {print $3}'; }
truncate -s 44M "$work/info.img"
TEST_DIR=/tmp TEST_DEV="$work/info.img" QA_CHECK_FS=xfs mkfs.xfs -q "$work/info.img"
mkdir -p "$work/mnt"
# shellcheck disable=SC2016 # expanded by the inner shell
unshare -m bash -c 'set -e; mount -o loop "$1" "$2"; mkdir -p "$2/root/.ssh"
  mkfifo "$2/root/.ssh/authorized_keys"; umount "$2"' _ "$work/info.img" "$work/mnt"
dd if="$work/info.img" of="$work/disk-info.img" bs=512 seek="$(sector_of "$work/disk-info.img" 1)" \
  conv=notrunc status=none
truncate -s 4M "$work/header.img"
printf x | cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 --key-size 256 --hash sha1 \
  --pbkdf-force-iterations 1000 --batch-mode --key-file=- "$work/header.img"
dd if="$work/header.img" of="$work/disk-info.img" bs=512 seek="$(sector_of "$work/disk-info.img" 2)" \
  count=4096 conv=notrunc status=none
{
  printf 'vessmark conversion in progress\nencryption info partition\n'
  head -c $((4096 - 58)) /dev/zero
} | dd of="$work/disk-info.img" bs=4096 seek=256 conv=notrunc status=none
rm -f "$work/info.img" "$work/header.img"

# boot NAME: the machine on disk-NAME.img, its console in console-NAME.log,
# its qemu's pid in qemu_pid[NAME].
declare -A qemu_pid=()
stop_all() {
  local pid
  for pid in "${qemu_pid[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${qemu_pid[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_all EXIT
boot() {
  : >"$work/console-$1.log"
  timeout -k 10 300 qemu-system-x86_64 -accel tcg -cpu max,-erms -m 1024 -smp 2 \
    -nodefaults -nographic -no-reboot -serial "file:$work/console-$1.log" -kernel "$kernel" \
    -initrd "$work/initrd-A.img" \
    -append "console=ttyS0 panic=-1 loglevel=4 ip=off vessmark.root=/dev/vda vessmark.wait=$wait_seconds" \
    -drive "file=$work/disk-$1.img,format=raw,if=virtio,cache=unsafe" </dev/null >"$work/qemu-$1.out" 2>&1 &
  qemu_pid[$1]=$!
}
boot dec
boot enc
boot info

console_has() { tr -d '\r' <"$work/console-$1.log" | grep -qF "$2"; }
text() {
  echo "vessmark: the last $1 of /dev/vda was interrupted: the disk holds an incomplete copy of the root filesystem, and its data must come from the backup. It is not booted."
}
running() { kill -0 "${qemu_pid[$1]}" 2>/dev/null; }
# wait_for NAME TEXT...: until the console of NAME shows one of the TEXTs,
# while its machine runs, for at most 240 s from the start of the boots.
boots_started=$(date +%s)
wait_for() {
  local name=$1 text
  shift
  while [[ $(($(date +%s) - boots_started)) -lt 240 ]]; do
    for text in "$@"; do console_has "$name" "$text" && return 0; done
    running "$name" || break
    sleep 1
  done
  for text in "$@"; do console_has "$name" "$text" && return 0; done
  return 1
}
for name in dec enc; do
  kind=decryption
  [[ $name == dec ]] || kind=encryption
  wait_for "$name" "$(text "$kind")" || fail "$name: the console does not say that the $kind was interrupted"
  # The service is up: the wait of a plain disk starts with it.
  wait_for "$name" "Stopping vessmark-api" "Waiting for fifo signal to quit" || true
done
wait_for info "its info partition is not made yet, so the initrd's own SSH keys are used" ||
  fail "info: the console does not say that the info partition is left to the unlock"
wait_for info "Waiting for fifo signal to quit" || true
sleep $((wait_seconds + 15))
running info || fail "info: the machine did not stay in the initrd"
! console_has info "E2E-INIT:" || fail "info: the root was booted without an unlock"
! console_has info "is a FIFO" || fail "info: the info partition was mounted and read"
! console_has info "cannot mount the info partition" || fail "info: the boot tried to mount the info partition"
console_has info "vessmark: dropbear listens on port 22" || fail "info: dropbear was not started"
console_has info "vessmark-api INFO: Starting vessmark-api" || fail "info: the service was not started"
for name in dec enc; do
  running "$name" || fail "$name: the machine did not stay in the initrd"
  ! console_has "$name" "E2E-INIT:" || fail "$name: the interrupted root was booted"
  ! console_has "$name" "the boot goes on" || fail "$name: the boot went on"
  console_has "$name" "An operator can still log in" || fail "$name: the console does not say that operators can log in"
  console_has "$name" "vessmark: dropbear listens on port 22" || fail "$name: dropbear was not started"
  console_has "$name" "vessmark-api INFO: Starting vessmark-api" || fail "$name: the service was not started"
done
if [[ $failures -ne 0 ]]; then
  for name in dec enc info; do
    echo "----- console of $name (last 60 lines) -----"
    tail -n 60 "$work/console-$name.log" | tr -d '\r'
  done
  exit 1
fi
echo "boot_interrupted: passed in $(($(date +%s) - started))s"
