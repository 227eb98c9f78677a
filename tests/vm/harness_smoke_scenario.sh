#!/bin/sh
# Guest side of harness_smoke.sh. Stage 1 converts the plain root disk the
# way the service does (copy to memory, repartition, LUKS1, xfs, copy back);
# stage 2 opens the container again; stages 3 and 4 end the machine the way
# the service does, without /init.
# shellcheck disable=SC1091 # installed in the initrd by build-initrd.sh
. /usr/lib/vmtest.sh

disk=/dev/vda
export_disk=/dev/vdb
name=smoke
passphrase="smoke passphrase"
copy=/tmp/copy

luks_open() {
  printf %s "$1" | cryptsetup open --type luks1 --key-file=- "${disk}2" "$name"
}

luks_format() {
  printf %s "$passphrase" |
    cryptsetup luksFormat --type luks1 --pbkdf-force-iterations 1000 --batch-mode --key-file=- "${disk}2"
}

partitions_present() {
  [ -b "${disk}1" ] && [ -b "${disk}2" ]
}

mapper_node_gone() {
  [ ! -e "/dev/mapper/$name" ]
}

# The service's info partition is 48 MiB; mkfs.xfs refuses filesystems below
# 300 MB unless it believes it runs under the xfs test suite.
report_small_xfs() {
  if mkfs -t xfs -f "${disk}1" >/dev/null 2>&1; then
    vmtest_info small-xfs "mkfs -t xfs accepts the 48 MiB partition"
  elif TEST_DIR=/tmp TEST_DEV="${disk}1" QA_CHECK_FS=xfs mkfs -t xfs -f "${disk}1" >/dev/null 2>&1; then
    vmtest_info small-xfs "mkfs -t xfs refuses the 48 MiB partition; accepts it with TEST_DIR, TEST_DEV and QA_CHECK_FS set"
  else
    vmtest_info small-xfs "mkfs -t xfs refuses the 48 MiB partition"
  fi
}

# The copy in memory as the service makes it: an xfs filesystem on a zram
# device (tmpfs before Linux 6.6 keeps no user.* attributes).
memory_store() {
  zram=$(cat /sys/class/zram-control/hot_add) &&
    echo 1G >"/sys/block/zram$zram/disksize" &&
    mkfs -t xfs -q -f "/dev/zram$zram" && mkdir -p "$copy" && mount -t xfs "/dev/zram$zram" "$copy"
}

stage1() {
  mkdir -p /tmp/mnt-plain /tmp/mnt-data /tmp/out
  vmtest_require mount-plain mount -t xfs "$disk" /tmp/mnt-plain
  vmtest_require memory-store memory_store
  vmtest_require copy-to-memory rsync -aHAXS --numeric-ids /tmp/mnt-plain/ "$copy"
  # rsync copies no file flags (the service copies them itself).
  sed -E 's/ (flags|projid|extsize)=[^ ]*//g' /expected.manifest >/tmp/expected.manifest
  vm-manifest --omit flags "$copy" >/tmp/out/memory.manifest
  vmtest_same memory-manifest /tmp/expected.manifest /tmp/out/memory.manifest
  vmtest_require umount-plain umount /tmp/mnt-plain
  vmtest_require partition sgdisk -a 8192 -n 1:0:48M -N 2 "$disk"
  vmtest_require partprobe partprobe
  vmtest_require partitions partitions_present
  report_small_xfs
  vmtest_require luks-format luks_format
  vmtest_require luks-open luks_open "$passphrase"
  vmtest_require mapper-node test -b "/dev/mapper/$name"
  vmtest_require mkfs-data mkfs -t xfs -f "/dev/mapper/$name"
  vmtest_require mount-data mount -t xfs "/dev/mapper/$name" /tmp/mnt-data
  vmtest_require copy-from-memory rsync -aHAXS --numeric-ids "$copy/" /tmp/mnt-data
  vm-manifest --omit flags /tmp/mnt-data >/tmp/out/data.manifest
  vmtest_same data-manifest /tmp/expected.manifest /tmp/out/data.manifest
  getcap /tmp/mnt-data/usr/bin/pinger >/tmp/out/getcap.txt
  vmtest_check capability grep -q cap_net_raw /tmp/out/getcap.txt
  vmtest_require umount-data umount /tmp/mnt-data
  vmtest_require luks-close cryptsetup close "$name"
  vmtest_check mapper-node-removed mapper_node_gone
  vmtest_check export vmtest_export "$export_disk" -C /tmp/out .
}

stage2() {
  mkdir -p /tmp/mnt-data
  vmtest_check partitions-at-boot partitions_present
  vmtest_check is-luks cryptsetup isLuks --type luks1 "${disk}2"
  if luks_open "wrong passphrase" 2>/dev/null; then
    vmtest_fail wrong-passphrase "opened with a wrong passphrase"
    cryptsetup close "$name"
  else
    vmtest_ok wrong-passphrase
  fi
  vmtest_require reopen luks_open "$passphrase"
  vmtest_require mount-again mount -t xfs -o ro "/dev/mapper/$name" /tmp/mnt-data
  sed -E 's/ (flags|projid|extsize)=[^ ]*//g' /expected.manifest >/tmp/expected.manifest
  vm-manifest --omit flags /tmp/mnt-data >/tmp/again.manifest
  vmtest_same manifest-again /tmp/expected.manifest /tmp/again.manifest
  vmtest_require umount-again umount /tmp/mnt-data
  vmtest_require close-again cryptsetup close "$name"
}

case $1 in
  1) stage1 ;;
  2) stage2 ;;
  3) reboot -f ;;
  4) poweroff -f ;;
  *) vmtest_fail stage "unknown stage $1" ;;
esac
