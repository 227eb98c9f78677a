#!/bin/sh
# Guest side of bench-workflows.sh: one conversion per boot, timed inside
# the guest. Stages 11/12: the service encrypts / decrypts; 21/22: the same
# tool steps as a plain shell script; 31/32: cryptsetup's own in-place
# LUKS2 encryption and decryption; 41: the floor of the same bytes (a raw
# read of the source, a raw write of as many bytes through dm-crypt, and
# the write of the whole payload); 51/52: an earlier build of the service.
# The even stages start from the layout that the odd one before left, in a
# fresh boot.
# shellcheck source-path=SCRIPTDIR source=../../tests/vm/workflows_guest.sh # installed in the initrd
. /usr/lib/workflows-guest.sh

passphrase="benchmark passphrase"
ok='{"status":"ok"}'
memory=/tmp/$crypt_name
copy="/usr/lib/vessmark/cp -aT --preserve=xattr --sparse=always"
# The key slot costs what the service's costs under emulation (its floor of
# PBKDF2 iterations), so that the totals compare the engines.
kdf="--pbkdf pbkdf2 --pbkdf-force-iterations 1000000"

# The service with every console line stamped with the uptime, for the
# times of its steps ("BENCH-LOG SECONDS LINE").
bench_service_start() {
  rm -f "$service_status"
  (
    "$1" --root-device="$disk" --crypt-name="$crypt_name" 2>&1
    echo $? >"$service_status"
  ) | while IFS= read -r line; do
    # No process per line: a stamp that lags behind its line misleads.
    read -r _b_up _b_idle </proc/uptime
    echo "BENCH-LOG $_b_up $line"
  done &
  _b_i=0
  while [ $_b_i -lt 100 ]; do
    curl -s -o /dev/null http://127.0.0.1:8000/ && return 0
    sleep 0.1
    _b_i=$((_b_i + 1))
  done
  return 1
}

# zero DEVICE OFFSET LENGTH: zeros in bytes, large direct writes.
zero() {
  [ "$3" -gt 0 ] || return 0
  dd if=/dev/zero of="$1" bs=4M seek="$2" count="$3" iflag=count_bytes oflag=seek_bytes,direct \
    conv=notrunc status=none
}

sectors() { cat "/sys/class/block/${1##*/}/$2"; }

# What the service zeros after the repartition: the gaps, the info
# partition, the header area of the data partition.
script_zero_outside_payload() {
  disk_bytes=$(($(sectors "$disk" size) * 512))
  p1=$(($(sectors "${disk}1" start) * 512)) p1_end=$((p1 + $(sectors "${disk}1" size) * 512))
  p2=$(($(sectors "${disk}2" start) * 512)) p2_end=$((p2 + $(sectors "${disk}2" size) * 512))
  zero "$disk" 17408 $((p1 - 17408)) && zero "$disk" "$p1_end" $((p2 - p1_end)) &&
    zero "$disk" "$p2_end" $((disk_bytes - 16896 - p2_end)) &&
    zero "${disk}1" 0 $((p1_end - p1)) && zero "${disk}2" 0 $((2 << 20))
}

# What the service overwrites through the container after the copy: the
# free extents of the unmounted xfs, the rest of every group's first
# block, the tail.
script_overwrite_unused() {
  xfs_db -r -c 'sb 0' -c 'p agblocks agcount blocksize sectsize dblocks' -c 'freesp -d' "$mapped" |
    awk -v size="$(($(blockdev --getsize64 "$mapped")))" '
      $2 == "=" { g[$1] = $3; next }
      $1 == "agno" { on = 1; next }
      $1 == "from" { on = 0 }
      on && NF == 3 { printf "%.0f %.0f\n", ($1 * g["agblocks"] + $2) * g["blocksize"], $3 * g["blocksize"] }
      END {
        for (a = 0; a < g["agcount"]; a++)
          printf "%.0f %.0f\n", a * g["agblocks"] * g["blocksize"] + 4 * g["sectsize"], g["blocksize"] - 4 * g["sectsize"]
        printf "%.0f %.0f\n", g["dblocks"] * g["blocksize"], size - g["dblocks"] * g["blocksize"]
      }' >/tmp/unused
  while read -r offset length; do zero "$mapped" "$offset" "$length" || return 1; done </tmp/unused
}

# Timed by hand and reported with echo: it runs under vmtest_check and
# "timed", whose names "timed" and vmtest_info would overwrite.
script_overwrite_timed() {
  _b_start=$(vmtest_uptime)
  script_overwrite_unused || return 1
  echo "VMTEST info script-overwrite $(awk -v a="$_b_start" -v b="$(vmtest_uptime)" 'BEGIN { printf "%.1f", b - a }')"
}

wait_partitions() {
  _b_i=0
  while [ ! -b "${disk}1" ] || [ ! -b "${disk}2" ]; do
    [ $_b_i -lt 1000 ] || return 1
    sleep 0.01
    _b_i=$((_b_i + 1))
  done
}

# The copy in memory as the service makes it: an xfs filesystem on a zram
# device (tmpfs before Linux 6.6 keeps no user.* attributes).
script_memory() {
  _b_zram=$(cat /sys/class/zram-control/hot_add) &&
    echo 4G >"/sys/block/zram$_b_zram/disksize" &&
    mkfs -t xfs -f -q -l size=64m "/dev/zram$_b_zram" && mkdir -p "$memory" &&
    mount -t xfs "/dev/zram$_b_zram" "$memory"
}

# The service's encryption, step by step, as a shell script would run it
# (without the file flags, which cp does not copy).
script_encrypt() {
  mkdir -p /tmp/mnt-plain /tmp/mnt-info /tmp/mnt-data &&
    mount -t xfs "$disk" /tmp/mnt-plain &&
    script_memory &&
    $copy /tmp/mnt-plain "$memory" &&
    umount /tmp/mnt-plain &&
    test -e "$memory/root/.ssh/authorized_keys" &&
    zero "$disk" 0 17408 &&
    sgdisk -a 8192 -n 1:0:48M -N 2 "$disk" >/dev/null &&
    partprobe "$disk" &&
    wait_partitions &&
    script_zero_outside_payload &&
    TEST_DIR=/tmp/mnt-info TEST_DEV="${disk}1" QA_CHECK_FS=xfs mkfs -t xfs -f "${disk}1" >/dev/null &&
    mount -t xfs "${disk}1" /tmp/mnt-info &&
    mkdir -p /tmp/mnt-info/root/.ssh /tmp/mnt-info/dropbear &&
    cp /root/.ssh/authorized_keys /tmp/mnt-info/root/.ssh/authorized_keys &&
    cp /etc/dropbear/* /tmp/mnt-info/dropbear/ &&
    umount /tmp/mnt-info &&
    printf %s "$passphrase" | cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 \
      --key-size 256 --hash sha1 $kdf --batch-mode --key-file=- "${disk}2" &&
    printf %s "$passphrase" | cryptsetup open --key-file=- "${disk}2" "$crypt_name" &&
    mkfs -t xfs -f "$mapped" >/dev/null &&
    mount -t xfs "$mapped" /tmp/mnt-data &&
    $copy "$memory" /tmp/mnt-data &&
    umount /tmp/mnt-data &&
    script_overwrite_timed &&
    cryptsetup close "$crypt_name"
}

script_decrypt() {
  mkdir -p /tmp/mnt-plain /tmp/mnt-data &&
    printf %s "$passphrase" | cryptsetup open --key-file=- "${disk}2" "$crypt_name" &&
    mount -t xfs "$mapped" /tmp/mnt-data &&
    script_memory &&
    $copy /tmp/mnt-data "$memory" &&
    umount /tmp/mnt-data &&
    cryptsetup close "$crypt_name" &&
    umount "$persistent" &&
    sgdisk -Z "$disk" >/dev/null &&
    mkfs -t xfs -f "$disk" >/dev/null &&
    mount -t xfs "$disk" /tmp/mnt-plain &&
    $copy "$memory" /tmp/mnt-plain &&
    umount /tmp/mnt-plain
}

peer_encrypt() {
  printf %s "$passphrase" | cryptsetup reencrypt --encrypt --type luks2 --reduce-device-size 32M \
    $kdf --batch-mode --key-file=- "$disk"
}

peer_decrypt() {
  printf %s "$passphrase" | cryptsetup reencrypt --decrypt --header /tmp/peer-header \
    --batch-mode --key-file=- "$disk"
}

# The floor: the bytes the root filesystem uses, read raw from the plain
# disk and written raw through dm-crypt; those bytes read from a copy in
# zram and written through dm-crypt, as the window writes them (the
# floor); and the whole payload written through dm-crypt, which an
# overwrite before mkfs would cost.
floor() {
  mkdir -p /tmp/check
  mount -t xfs -o ro "$disk" /tmp/check || return 1
  used=$(used_bytes /tmp/check)
  umount /tmp/check
  vmtest_info floor-bytes "$used"
  timed floor-read dd if="$disk" of=/dev/null bs=4M count="$used" iflag=count_bytes,direct status=none &&
    _f_zram=$(cat /sys/class/zram-control/hot_add) &&
    echo "$used" >"/sys/block/zram$_f_zram/disksize" &&
    dd if="$disk" of="/dev/zram$_f_zram" bs=4M count="$used" iflag=count_bytes,direct status=none &&
    printf %s "$passphrase" | cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 \
      --key-size 256 --hash sha1 --batch-mode --key-file=- "$disk" &&
    printf %s "$passphrase" | cryptsetup open --key-file=- "$disk" "$crypt_name" &&
    timed floor-write zero "$mapped" 0 "$used" &&
    timed floor-copy dd if="/dev/zram$_f_zram" of="$mapped" bs=4M count="$used" iflag=count_bytes,direct \
      oflag=direct conv=fsync status=none &&
    vmtest_info payload-bytes "$(blockdev --getsize64 "$mapped")" &&
    timed payload-write zero "$mapped" 0 "$(blockdev --getsize64 "$mapped")" &&
    cryptsetup close "$crypt_name"
}

mount_persistent() {
  mkdir -p "$persistent" && mount -t xfs "${disk}1" "$persistent"
}

# The tree after a conversion back: the original (hashes included), or
# with "noflags" without file flags.
check_tree() {
  mkdir -p /tmp/check
  vmtest_require "$1-mount" mount -t xfs -o ro "$disk" /tmp/check
  if [ "${2:-}" = noflags ]; then
    sed -E 's/ (flags|projid|extsize)=[^ ]*//g' /expected.manifest >/tmp/expected.manifest
    vm-manifest --omit flags /tmp/check >/tmp/after.manifest
  else
    cp /expected.manifest /tmp/expected.manifest
    vm-manifest /tmp/check >/tmp/after.manifest
  fi
  vmtest_same "$1-tree" /tmp/expected.manifest /tmp/after.manifest
  umount /tmp/check
}

# service_encrypt NAME PROGRAM / service_decrypt NAME PROGRAM
service_encrypt() {
  vmtest_require "$1-start" bench_service_start "$2"
  timed "$1-encrypt" expect "$1-init" 200 "$ok" POST /encryption/init "$(password_body "$passphrase")" ||
    exit 1
  expect_restart
}
service_decrypt() {
  vmtest_require persistent-mount mount_persistent
  vmtest_require "$1-start" bench_service_start "$2"
  timed "$1-decrypt" expect "$1-remove" 200 "$ok" POST /encryption/remove "$(password_body "$passphrase")" ||
    exit 1
  expect_restart
}

case $1 in
  11) service_encrypt service vessmark-api ;;
  12) service_decrypt service vessmark-api ;;
  13) check_tree service ;;
  51) service_encrypt old /usr/sbin/vessmark-api-old ;;
  52) service_decrypt old /usr/sbin/vessmark-api-old ;;
  53) check_tree old ;;
  # Not under vmtest_check, whose name "timed" would overwrite.
  41) if floor; then vmtest_ok floor; else vmtest_fail floor "a step of the floor failed"; fi ;;
  21) timed script-encrypt vmtest_check script-encryption script_encrypt ;;
  22)
    vmtest_require persistent-mount mount_persistent
    timed script-decrypt vmtest_check script-decryption script_decrypt
    check_tree script noflags
    ;;
  31) timed peer-encrypt vmtest_check peer-encryption peer_encrypt ;;
  32)
    timed peer-decrypt vmtest_check peer-decryption peer_decrypt
    check_tree peer
    ;;
  *) vmtest_fail stage "unknown stage $1" ;;
esac
