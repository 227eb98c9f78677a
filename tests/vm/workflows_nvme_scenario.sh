#!/bin/sh
# Guest side of workflows_nvme.sh: the round trip on an NVMe disk, whose
# partitions the kernel names nvme0n1p1 and nvme0n1p2, given to the service
# by its stable /dev/disk/by-id name. This initrd has no udev, so each
# stage makes the link as udev's rules would: "nvme-" MODEL "_" SERIAL,
# blanks as underscores, pointing at the kernel's name.
# Stage 1 encrypts, with the host keys kept in the initrd
# (--host-keys=initrd); stage 2 finds none on the info partition, unlocks,
# compares the tree, closes the container and decrypts; stage 3 compares
# the plain disk's tree.
# shellcheck source-path=SCRIPTDIR source=workflows_guest.sh # installed in the initrd
. /usr/lib/workflows-guest.sh

passphrase="nvme passphrase"
ok='{"status":"ok"}'
kernel_disk=/dev/nvme0n1
mkdir -p /tmp/check "$persistent"

by_id_link() {
  model=$(tr -s ' ' <"/sys/block/nvme0n1/device/model" | sed 's/^ //; s/ $//; s/ /_/g')
  serial=$(tr -s ' ' <"/sys/block/nvme0n1/device/serial" | sed 's/^ //; s/ $//; s/ /_/g')
  link=/dev/disk/by-id/nvme-${model}_$serial
  mkdir -p /dev/disk/by-id
  ln -sf ../../nvme0n1 "$link"
  echo "$link"
}

is_type() { blkid -p -o export "$1" | grep -qx "TYPE=$2"; }
is_luks1() { is_type "$1" crypto_LUKS && blkid -p -o export "$1" | grep -qx VERSION=1; }
ended_with() { [ "$(service_wait_end 30)" = "$1" ]; }
in_log() { grep -q -- "$1" "$service_log"; }

# layout_says DEVICE LINE: vessmark-api --layout names DEVICE's layout so.
layout_says() {
  vessmark-api --layout --root-device="$1" --crypt-name="$crypt_name" >/tmp/layout.out 2>&1
  grep -qx -- "$2" /tmp/layout.out || { cat /tmp/layout.out; return 1; }
}

tree_manifest() {
  vmtest_require "$1-mount" mount -t xfs -o ro "$2" /tmp/check
  vm-manifest /tmp/check >"/tmp/$1.manifest"
  vmtest_same "$1-manifest" /expected.manifest "/tmp/$1.manifest"
  vmtest_require "$1-umount" umount /tmp/check
}

disk=$(by_id_link)
vmtest_info by-id "$disk"

stage1() {
  vmtest_check layout-plain layout_says "$disk" "layout plain"
  vmtest_require service-start service_start --host-keys=initrd
  vmtest_check log-host-keys in_log "host_keys: initrd"
  vmtest_check log-both-names in_log "root_device: $kernel_disk (given as $disk)"
  vmtest_check log-info-name in_log "info_partition_device: ${kernel_disk}p1"
  vmtest_check log-data-name in_log "data_partition_device: ${kernel_disk}p2"
  expect status-plain 200 '{"encrypted":false,"can-encrypt":true,"messages":[]}' GET /encryption
  # A conversion far longer than three minutes is answered all the same.
  vmtest_require slow-sgdisk slow_tool sgdisk 200
  timed init-seconds expect init 200 "$ok" POST /encryption/init "$(password_body "$passphrase")" ||
    exit 1
  restore_tool sgdisk
  vmtest_check log-host-keys-stay in_log "the dropbear ssh host keys stay in the initrd"
  expect_restart
}

no_host_keys() { [ -d "$persistent/dropbear" ] && [ -z "$(ls -A "$persistent/dropbear")" ]; }

stage2() {
  vmtest_check info-xfs is_type "${kernel_disk}p1" xfs
  vmtest_check data-luks1 is_luks1 "${kernel_disk}p2"
  vmtest_check layout-encrypted layout_says "$disk" "layout encrypted"
  vmtest_check layout-partition-refused layout_says "${kernel_disk}p1" \
    "detail ${kernel_disk}p1 is a partition of /dev/nvme0n1, not a whole disk; vessmark.root (--root-device) names the whole disk"
  vmtest_require persistent-mount mount -t xfs "${kernel_disk}p1" "$persistent"
  vmtest_check info-no-host-keys no_host_keys
  vmtest_require service-start service_start
  expect status-encrypted 200 '{"encrypted":true,"can-encrypt":null,"messages":[]}' GET /encryption
  expect unlock 200 "$ok" POST /encryption/unlock "$(password_body "$passphrase")"
  vmtest_check unlock-exit-0 ended_with 0
  tree_manifest unlocked "$mapped"
  vmtest_require close cryptsetup close "$crypt_name"
  vmtest_require service-start-again service_start
  timed remove-seconds expect remove 200 "$ok" POST /encryption/remove "$(password_body "$passphrase")" ||
    exit 1
  expect_restart
}

stage3() {
  vmtest_check plain-no-partitions test ! -e "${kernel_disk}p1"
  vmtest_check plain-xfs is_type "$kernel_disk" xfs
  tree_manifest decrypted "$disk"
}

case $1 in
  1) stage1 ;;
  2) stage2 ;;
  3) stage3 ;;
  *) vmtest_fail stage "unknown stage $1" ;;
esac
