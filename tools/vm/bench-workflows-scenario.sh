#!/bin/sh
# Guest side of bench-workflows.sh: one conversion per boot, timed inside
# the guest. Stages 11/12: the service encrypts / decrypts; 21/22: the same
# tool steps as a plain shell script; 31/32: cryptsetup's own in-place
# LUKS2 encryption and decryption. The even stages start from the layout
# that the odd one before left, in a fresh boot.
# shellcheck source-path=SCRIPTDIR source=../../tests/vm/workflows_guest.sh # installed in the initrd
. /usr/lib/workflows-guest.sh

passphrase="benchmark passphrase"
ok='{"status":"ok"}'
memory=/tmp/$crypt_name
copy="rsync -aHAXS --numeric-ids --inplace"

# The service's encryption, step by step, as a shell script would run it.
script_encrypt() {
  mkdir -p /tmp/mnt-plain /tmp/mnt-info /tmp/mnt-data &&
    mount -t xfs "$disk" /tmp/mnt-plain &&
    $copy /tmp/mnt-plain/ "$memory" &&
    umount /tmp/mnt-plain &&
    test -e "$memory/root/.ssh/authorized_keys" &&
    sgdisk -a 8192 -n 1:0:48M -N 2 "$disk" >/dev/null &&
    partprobe "$disk" &&
    sleep 2 &&
    TEST_DIR=/tmp/mnt-info TEST_DEV="${disk}1" QA_CHECK_FS=xfs mkfs -t xfs -f "${disk}1" >/dev/null &&
    mount -t xfs "${disk}1" /tmp/mnt-info &&
    mkdir -p /tmp/mnt-info/root/.ssh /tmp/mnt-info/dropbear &&
    cp /root/.ssh/authorized_keys /tmp/mnt-info/root/.ssh/authorized_keys &&
    cp /etc/dropbear/* /tmp/mnt-info/dropbear/ &&
    umount /tmp/mnt-info &&
    printf %s "$passphrase" | cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 \
      --key-size 256 --hash sha1 --batch-mode --key-file=- "${disk}2" &&
    printf %s "$passphrase" | cryptsetup open --key-file=- "${disk}2" "$crypt_name" &&
    mkfs -t xfs -f "$mapped" >/dev/null &&
    mount -t xfs "$mapped" /tmp/mnt-data &&
    $copy "$memory/" /tmp/mnt-data &&
    umount /tmp/mnt-data &&
    cryptsetup close "$crypt_name"
}

script_decrypt() {
  mkdir -p /tmp/mnt-plain /tmp/mnt-data &&
    printf %s "$passphrase" | cryptsetup open --key-file=- "${disk}2" "$crypt_name" &&
    mount -t xfs "$mapped" /tmp/mnt-data &&
    $copy /tmp/mnt-data/ "$memory" &&
    umount /tmp/mnt-data &&
    cryptsetup close "$crypt_name" &&
    umount "$persistent" &&
    sgdisk -Z "$disk" >/dev/null &&
    mkfs -t xfs -f "$disk" >/dev/null &&
    mount -t xfs "$disk" /tmp/mnt-plain &&
    $copy "$memory/" /tmp/mnt-plain &&
    umount /tmp/mnt-plain
}

peer_encrypt() {
  printf %s "$passphrase" | cryptsetup reencrypt --encrypt --type luks2 --reduce-device-size 32M \
    --batch-mode --key-file=- "$disk"
}

peer_decrypt() {
  printf %s "$passphrase" | cryptsetup reencrypt --decrypt --header /tmp/peer-header \
    --batch-mode --key-file=- "$disk"
}

mount_persistent() {
  mkdir -p "$persistent" && mount -t xfs "${disk}1" "$persistent"
}

# The tree after a conversion back: the original (hashes included).
check_tree() {
  mkdir -p /tmp/check
  vmtest_require "$1-mount" mount -t xfs -o ro "$disk" /tmp/check
  vm-manifest /tmp/check >/tmp/after.manifest
  vmtest_same "$1-tree" /expected.manifest /tmp/after.manifest
  umount /tmp/check
}

case $1 in
  11)
    vmtest_require service-start service_start
    timed service-encrypt expect service-init 200 "$ok" POST /encryption/init "$(password_body "$passphrase")" ||
      exit 1
    expect_restart
    ;;
  12)
    vmtest_require persistent-mount mount_persistent
    vmtest_require service-start service_start
    timed service-decrypt expect service-remove 200 "$ok" POST /encryption/remove "$(password_body "$passphrase")" ||
      exit 1
    expect_restart
    ;;
  13) check_tree service ;;
  21) timed script-encrypt vmtest_check script-encryption script_encrypt ;;
  22)
    vmtest_require persistent-mount mount_persistent
    timed script-decrypt vmtest_check script-decryption script_decrypt
    check_tree script
    ;;
  31) timed peer-encrypt vmtest_check peer-encryption peer_encrypt ;;
  32)
    timed peer-decrypt vmtest_check peer-decryption peer_decrypt
    check_tree peer
    ;;
  *) vmtest_fail stage "unknown stage $1" ;;
esac
