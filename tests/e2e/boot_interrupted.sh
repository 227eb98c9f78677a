#!/bin/bash
# The real boot path (mkinitramfs, the project's hook and boot scripts) on a
# disk that carries the mark of an interrupted decryption: a whole-disk xfs
# with the test's init on it, which the plain disk's wait would otherwise
# boot. The console says what happened and that the data must come from
# the backup, the wait never boots it, and the service keeps serving.
# usage: boot_interrupted.sh --work DIR --api PATH --client PATH --init PATH [--kver VERSION]
# Exit status: 0 passed, 1 failed, 77 skipped (not root), 2 usage or set-up error.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=initrd.sh
. "$(dirname "${BASH_SOURCE[0]}")/initrd.sh"

work="" api="" client="" init="" kver="" kernel=""  # set by e2e_test_start, e2e_kernel
e2e_test_start "--work DIR --api PATH --client PATH --init PATH" "work api client init" \
  "api client init" -- "$@"
vm_need_tools mkinitramfs qemu-system-x86_64 ssh-keygen xfs_admin timeout
e2e_kernel

wait_seconds=2
started=$(date +%s)
e2e_operator_initrd "$work" A k1 "$kver" "$api" "$client"

mkdir -p "$work/empty"
"$project/tools/vm/make-root-image.sh" --output "$work/disk.img" --size 700M \
  --add "$init:/usr/sbin/init" --add "$work/empty:/proc" --add "$work/empty:/sys" >/dev/null
# What a decryption leaves until its last write: the new filesystem's label.
xfs_admin -L vessmark-dec "$work/disk.img" >/dev/null

log=$work/console.log
: >"$log"
timeout -k 10 300 qemu-system-x86_64 -accel tcg -cpu max -m 1024 -smp 2 \
  -nodefaults -nographic -no-reboot -serial "file:$log" -kernel "$kernel" -initrd "$work/initrd-A.img" \
  -append "console=ttyS0 panic=-1 loglevel=4 ip=off vessmark.root=/dev/vda vessmark.wait=$wait_seconds" \
  -drive "file=$work/disk.img,format=raw,if=virtio,cache=unsafe" </dev/null >"$work/qemu.out" 2>&1 &
qemu_pid=$!
trap 'kill "$qemu_pid" 2>/dev/null || true; wait "$qemu_pid" 2>/dev/null || true' EXIT

console_has() { tr -d '\r' <"$log" | grep -qF "$1"; }
text="vessmark: the last decryption of /dev/vda was interrupted: the disk holds an incomplete copy of the root filesystem, and its data must come from the backup. It is not booted."
waited=0
until console_has "$text" || [[ $waited -ge 240 ]] || ! kill -0 "$qemu_pid" 2>/dev/null; do
  sleep 1
  waited=$((waited + 1))
done
console_has "$text" || fail "the console does not say that the decryption was interrupted"
# The service is up, and the wait of a plain disk would have ended by now.
until console_has "Stopping vessmark-api" || console_has "vessmark-api INFO: Starting vessmark-api" || [[ $waited -ge 240 ]]; do
  sleep 1
  waited=$((waited + 1))
done
sleep $((wait_seconds + 15))
kill -0 "$qemu_pid" 2>/dev/null || fail "the machine did not stay in the initrd"
! console_has "E2E-INIT:" || fail "the interrupted root was booted"
! console_has "the boot goes on" || fail "the wait went on to boot"
console_has "An operator can still log in" || fail "the console does not say that operators can log in"
if [[ $failures -ne 0 ]]; then
  echo "----- console (last 60 lines) -----"
  tail -n 60 "$log" | tr -d '\r'
  exit 1
fi
echo "boot_interrupted: passed in $(($(date +%s) - started))s"
