#!/bin/bash
# What someone who had an encrypted machine's disk in hand can write on its
# unencrypted parts, against the real initrd (mkinitramfs with the project's
# hook and boot scripts) in qemu, under vessmark.require=encrypted. Two boots:
#   1. the info partition as an attacker left it: their key in
#      root/.ssh/authorized_keys, a link root/.ssh/authorized_keys.new ->
#      /scripts/init-bottom/ORDER, and beside the disk's host key a FIFO, a
#      1 GiB sparse file and a device node named as host keys. The boot does
#      not stall: the console names each of the three, dropbear shows the
#      disk's host key, the attacker logs in (the keys on the disk count:
#      that is inherent) and adds a key whose comment is shell. The save
#      removes the link without following it and writes the info partition
#      only; the unlock boots the root on the container, and the shell of
#      the comment never runs (init-bottom would have sourced it from ORDER).
#      The boot is pinned to the container (vessmark.container, the pin
#      `pin` prints), which the unlock checks again once it is open.
#   2. the same disk, its first 40 MiB overwritten by a whole-disk xfs with
#      an /sbin/init of its own, under "vessmark.require=encrypted
#      vessmark.require=" (an empty one takes nothing back): the console
#      says why it is refused, and nothing is started or booted.
#   3. the same disguise without vessmark.require, root=/dev/vda as boot
#      loaders write it: refused all the same, nothing started or booted.
#   4. partition 2 replaced by a LUKS1 container of someone else's, under
#      the pin of the first: refused before anything starts (and
#      vessmark.name=../x is told and not taken).
# The encrypted root is made on the host (e2e-luks1-payload), without a
# conversion.
# usage: hostile_disk_e2e.sh --work DIR --api PATH --client PATH --init PATH
#          --luks-payload PATH [--kver VERSION]
# Exit status: 0 passed, 1 a check failed, 77 skipped (not root), 2 set-up error.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=initrd.sh
. "$(dirname "${BASH_SOURCE[0]}")/initrd.sh"

work="" api="" client="" init="" luks_payload="" kver="" kernel=""  # set by e2e_test_start, e2e_kernel
e2e_test_start "--work DIR --api PATH --client PATH --init PATH --luks-payload PATH" \
  "work api client init luks_payload" "api client init luks_payload" -- "$@"
vm_need_tools mkinitramfs qemu-system-x86_64 ssh ssh-keygen dropbearkey cryptsetup sgdisk mkfs.xfs \
  unshare timeout pgrep
e2e_kernel

note() {
  echo "hostile_disk_e2e: $*"
}

crypt_name=hostile
passphrase='hostile disk passphrase'
# shellcheck disable=SC2016 # the comment is shell, never run here
payload_comment='x;echo PAYLOAD-uid$(id -u) >/dev/console'
started=$(date +%s)
e2e_operator_initrd "$work" H operator "$kver" "$api" "$client"
ssh-keygen -q -t ed25519 -N '' -C attacker -f "$work/attacker"
ssh-keygen -q -t ed25519 -N '' -C "$payload_comment" -f "$work/payload"
dropbearkey -t ed25519 -f "$work/disk_host_key" >/dev/null 2>&1
echo "vessmark-e2e $(dropbearkey -y -f "$work/disk_host_key" | grep '^ssh-ed25519 ' | cut -d' ' -f1,2)" \
  >"$work/known_hosts"

# in_xfs IMAGE OPTIONS COMMANDS: COMMANDS in the image's filesystem, mounted
# with OPTIONS in a mount namespace of its own, so that the host never sees it.
in_xfs() {
  mkdir -p "$work/mnt"
  # shellcheck disable=SC2016 # expanded by the inner shell
  unshare -m bash -c 'set -e; mount -o "loop,$2" "$1" "$4"; cd "$4"; eval "$3"; cd /; umount "$4"' \
    _ "$1" "$2" "$3" "$work/mnt"
}

small_xfs() {
  truncate -s "$2" "$1"
  TEST_DIR=/tmp TEST_DEV="$1" QA_CHECK_FS=xfs mkfs.xfs -q "$1"
}

# first_byte IMAGE N, bytes IMAGE N: where partition N starts, and its size.
first_byte() {
  echo $(($(sgdisk -i "$2" "$1" | awk '/^First sector/ {print $3}') * 512))
}
bytes() {
  local first last
  first=$(sgdisk -i "$2" "$1" | awk '/^First sector/ {print $3}')
  last=$(sgdisk -i "$2" "$1" | awk '/^Last sector/ {print $3}')
  echo $(((last - first + 1) * 512))
}

# --- The disk, as the attacker leaves it ---------------------------------------
# shellcheck disable=SC2016 # the commands are run by in_xfs
# The root inside the container: the test's init, and the mount points
# initramfs-tools moves its own to.
small_xfs "$work/root.img" 64M
INIT=$init in_xfs "$work/root.img" rw 'mkdir -p usr/sbin proc sys dev run etc root/.ssh
  cp "$INIT" usr/sbin/init && ln -s usr/sbin sbin && echo hostile-e2e >etc/hostname'
small_xfs "$work/info.img" 44M
W=$work in_xfs "$work/info.img" rw 'mkdir -p root/.ssh dropbear
  cp "$W/attacker.pub" root/.ssh/authorized_keys
  ln -s /scripts/init-bottom/ORDER root/.ssh/authorized_keys.new
  cp "$W/disk_host_key" dropbear/dropbear_ed25519_host_key
  mkfifo dropbear/dropbear_ecdsa_host_key
  truncate -s 1G dropbear/dropbear_rsa_host_key
  mknod dropbear/dropbear_dss_host_key c 1 5'

disk=$work/disk.img
truncate -s 160M "$disk"
sgdisk -a 8192 -n 1:0:48M -N 2 "$disk" >/dev/null
dd if="$work/info.img" of="$disk" bs=1M seek="$(first_byte "$disk" 1)" oflag=seek_bytes \
  conv=notrunc status=none
truncate -s "$(bytes "$disk" 2)" "$work/data.img"
head -c 32 /dev/urandom >"$work/volume.key"
printf '%s' "$passphrase" | cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 --key-size 256 \
  --volume-key-file "$work/volume.key" --pbkdf-force-iterations 1000 --batch-mode --key-file=- \
  "$work/data.img"
payload=$(cryptsetup luksDump "$work/data.img" | awk '/^Payload offset:/ {print $3}')
"$luks_payload" "$work/volume.key" "$work/root.img" "$work/data.img" "$payload"
dd if="$work/data.img" of="$disk" bs=1M seek="$(first_byte "$disk" 2)" oflag=seek_bytes \
  conv=notrunc,sparse status=none
# The pin, from other tools than the service's: the UUID, and the SHA-256
# of the header before its key slots.
pin=$(cryptsetup luksUUID "$work/data.img"):$(head -c 208 "$work/data.img" | sha256sum | cut -c1-64)
rm -f "$work/data.img" "$work/root.img"
# Boot 4's disk: the same, but for someone else's container in partition 2.
substituted=$work/substituted.img
cp --sparse=always "$disk" "$substituted"
truncate -s 4M "$work/theirs.img"
printf 'their passphrase' | cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 --key-size 256 \
  --pbkdf-force-iterations 1000 --batch-mode --key-file=- "$work/theirs.img"
dd if="$work/theirs.img" of="$substituted" bs=1M seek="$(first_byte "$disk" 2)" oflag=seek_bytes \
  conv=notrunc status=none
theirs=$(cryptsetup luksUUID "$work/theirs.img"):$(head -c 208 "$work/theirs.img" | sha256sum | cut -c1-64)
note "initrd and disk made in $(($(date +%s) - started))s"

append="ip=dhcp vessmark.root=/dev/vda vessmark.name=$crypt_name vessmark.require=encrypted vessmark.container=$pin"
log="" port="" vm_pid=""
# run-vm.sh's timeout, which ends qemu, and then run-vm.sh.
stop_vm() {
  [[ -n $vm_pid ]] || return 0
  local child
  for child in $(pgrep -P "$vm_pid"); do kill "$child" 2>/dev/null || true; done
  kill "$vm_pid" 2>/dev/null || true
  wait "$vm_pid" 2>/dev/null || true
  vm_pid=""
}
trap stop_vm EXIT

console_has() { e2e_console_has "$log" "$1"; }
show_console() { e2e_show_console "$log" "boot $1"; }
ssh_as() { e2e_ssh "$port" "$work/known_hosts" "$@"; }

# boot_in_background N DISK ARGS: boot N in run-vm.sh, its SSH forwarded
# from a free port of the host's, in $port.
boot_in_background() {
  local stage=$1 disk=$2 args=$3 try
  log=$work/console-$stage.log
  for try in 1 2 3; do
    port=$((20000 + RANDOM % 40000))
    "$project/tools/vm/run-vm.sh" --quiet --initrd "$work/initrd-H.img" --kernel "$kernel" \
      --log "$log" --memory 1024 --timeout 600 --disk "$disk" --forward "$port" --append "$args" \
      >"$work/run-$stage.out" 2>&1 &
    vm_pid=$!
    e2e_running "$vm_pid" "$work/run-$stage.out" && return 0
    vm_pid=""
  done
  vm_die "no free port for qemu's forwarding after $try tries"
}

# until_true SECONDS COMMAND...: COMMAND until it succeeds, while the machine
# runs, for at most SECONDS.
until_true() {
  local end=$((SECONDS + $1))
  shift
  until "$@" >/dev/null 2>&1; do
    kill -0 "$vm_pid" 2>/dev/null || return 1
    [[ $SECONDS -lt $end ]] || return 1
    sleep 1
  done
}

# --- Boot 1: the hostile info partition ------------------------------------------
note "boot 1: the info partition as the attacker left it"
boot_in_background 1 "$disk" "$append"
boot_started=$(date +%s)
if ! until_true 240 ssh_as "$work/attacker" help; then
  fail "boot 1: no SSH login with the disk's key and host key: the boot stalled or failed"
  stop_vm
  show_console 1
  exit 1
fi
note "boot 1: SSH answered $(($(date +%s) - boot_started))s after the start"
info=/conf/persistent
for text in \
  "vessmark: $info/dropbear/dropbear_ecdsa_host_key is a FIFO, not a regular file: it is ignored" \
  "vessmark: $info/dropbear/dropbear_rsa_host_key is 1073741824 bytes long, more than the 1048576 bytes taken from a disk: it is ignored" \
  "vessmark: $info/dropbear/dropbear_dss_host_key is a character device, not a regular file: it is ignored"; do
  console_has "$text" || fail "boot 1: the console does not say: $text"
done
! console_has "mounted without nosymfollow" || fail "boot 1: the info partition was mounted without nosymfollow"
pinned=$(ssh_as "$work/attacker" pin 2>&1) || fail "boot 1: pin failed: $pinned"
grep -qxF "vessmark.container=$pin" <<<"$pinned" || fail "boot 1: pin printed $pinned, not $pin"
ssh_as "$work/attacker" ssh-keys add <"$work/payload.pub" || fail "boot 1: ssh-keys add failed"
until_true 30 console_has "SSH keys saved on the info partition" || fail "boot 1: the added key was not saved"
console_has "vessmark: $info/root/.ssh/authorized_keys.new was a symbolic link: removed without following it" ||
  fail "boot 1: the console does not name the link at the temporary name"
set +e
printf '%s' "$passphrase" | ssh_as "$work/attacker" unlock
unlock_status=$?
set -e
# The boot may end the session before its exit status comes through.
[[ $unlock_status -eq 0 || $unlock_status -eq 255 ]] || fail "boot 1: unlock failed with status $unlock_status"
wait "$vm_pid" || true
vm_pid=""
note "boot 1: $(tail -n 1 "$work/run-1.out")"
console_has "E2E-INIT: root=/dev/mapper/$crypt_name fstype=xfs hostname=hostile-e2e" ||
  fail "boot 1: the root on the container was not booted"
! console_has "PAYLOAD-uid" || fail "boot 1: the key comment ran as shell: the save wrote outside the info partition"
[[ $failures -eq 0 ]] || show_console 1

# What the save left on the info partition: the store, and no link.
dd if="$disk" of="$work/info-after.img" bs=1M skip=4 count=44 status=none
saved=$(in_xfs "$work/info-after.img" ro,norecovery \
  'cat root/.ssh/authorized_keys; ls -A root/.ssh; stat -c "%F %n" dropbear/*')
note "boot 1: the info partition afterwards: $(tr '\n' '|' <<<"$saved")"
grep -qF "$(cut -d' ' -f2 "$work/payload.pub")" <<<"$saved" || fail "boot 1: the added key is not in the saved store"
! grep -qx 'authorized_keys.new' <<<"$saved" || fail "boot 1: authorized_keys.new is still there"
grep -qx 'fifo dropbear/dropbear_ecdsa_host_key' <<<"$saved" || fail "boot 1: the FIFO was changed"

# --- Boot 2: disguised as a plain disk -------------------------------------------
note "boot 2: the first 40 MiB overwritten by a whole-disk xfs with an init of its own"
small_xfs "$work/disguise.img" 40M
INIT=$init in_xfs "$work/disguise.img" rw 'mkdir -p usr/sbin proc sys dev run etc
  cp "$INIT" usr/sbin/init && ln -s usr/sbin sbin && echo disguise >etc/hostname'
dd if="$work/disguise.img" of="$disk" conv=notrunc status=none
# boot_stopped N DISK ARGS: boots N, which must stop before anything runs.
boot_stopped() {
  local stage=$1 status=0
  log=$work/console-$stage.log
  "$project/tools/vm/run-vm.sh" --quiet --initrd "$work/initrd-H.img" --kernel "$kernel" --log "$log" \
    --memory 1024 --timeout 300 --disk "$2" --append "$3" >"$work/run-$stage.out" 2>&1 || status=$?
  note "boot $stage: $(tail -n 1 "$work/run-$stage.out") (run-vm status $status)"
  console_has "Rebooting automatically due to panic=" || fail "boot $stage: the boot did not stop"
  for text in "E2E-INIT:" "dropbear listens" "vessmark-api DEBUG"; do
    ! console_has "$text" || fail "boot $stage: the console shows \"$text\""
  done
}
without_require="ip=off vessmark.root=/dev/vda vessmark.name=$crypt_name root=/dev/vda"
before=$failures
boot_stopped 2 "$disk" "$without_require vessmark.require=encrypted vessmark.require="
console_has "vessmark: vessmark.require=encrypted, but /dev/vda is not an encrypted disk: the disk holds an xfs filesystem at its start and a LUKS1 header at 52 MiB" ||
  fail "boot 2: the console does not say why the disk is refused"
[[ $failures -eq $before ]] || show_console 2

note "boot 3: the same disguise, root=/dev/vda and no vessmark.require"
before=$failures
boot_stopped 3 "$disk" "$without_require"
console_has "vessmark: /dev/vda: the disk holds an xfs filesystem at its start and a LUKS1 header at 52 MiB, where vessmark's encrypted layout has its container: an encrypted disk whose start was overwritten is not taken for a plain one. Nothing is started and nothing is booted, whatever root= says" ||
  fail "boot 3: the console does not say why the disguise is refused"
[[ $failures -eq $before ]] || show_console 3

note "boot 4: someone else's container in partition 2, under the pin of the first"
before=$failures
boot_stopped 4 "$substituted" "$without_require root=/dev/mapper/$crypt_name vessmark.container=$pin vessmark.name=../x"
console_has "vessmark: vessmark.name=../x is not a device-mapper name vessmark takes" ||
  fail "boot 4: the console does not say that vessmark.name=../x is not taken"
console_has "vessmark: vessmark.require=encrypted, but /dev/vda is not an encrypted disk: partition 2 holds a LUKS1 container, but not the one vessmark.container (--container) pins: its pin is $theirs" ||
  fail "boot 4: the console does not say that the container is not the pinned one"
[[ $failures -eq $before ]] || show_console 4

note "took $(($(date +%s) - started))s"
e2e_finish hostile_disk_e2e
