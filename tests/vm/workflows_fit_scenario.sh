#!/bin/sh
# Guest side of workflows_fit.sh. Stage 1: a root filesystem too full for
# the encrypted layout's data partition is refused with the disk unchanged;
# then the root is filled with real data to just below the limit that the
# service reported, and encrypted. Stage 2: the container holds it all.
# shellcheck source-path=SCRIPTDIR source=workflows_guest.sh # installed in the initrd
. /usr/lib/workflows-guest.sh

passphrase="fit passphrase"
export_disk=/dev/vdb
mib=1048576
mkdir -p /tmp/fill /tmp/out /tmp/check

# The service's figures from its refusal line.
refused_figure() {
  sed -n "s/.*does not fit into the encrypted data partition: \\([0-9]*\\) bytes used, at most \\([0-9]*\\) bytes fit.*/\\$1/p" \
    "$service_log" | tail -n 1
}

# fill_with_data BYTES FILE: data that is neither zero nor holes.
fill_with_data() {
  yes 'vessmark fills this root filesystem to the limit of the encrypted layout' |
    head -c $mib >/tmp/chunk
  _fit_i=0
  while [ $_fit_i -lt $(($1 / mib)) ]; do
    cat /tmp/chunk
    _fit_i=$((_fit_i + 1))
  done >"$2"
  head -c $(($1 % mib)) /tmp/chunk >>"$2"
  sync
}

tree_without_hashes() { vm-manifest --omit sha256 "$1"; }
disk_bytes() { dd if="$disk" bs=4M iflag=direct status=none | md5sum; }

# conversion_at STEP: waits (at most 5 minutes) until the running
# conversion is at STEP.
conversion_at() {
  _fit_w=0
  until curl -s "$api_base/encryption" | grep -q "\"step\":\"$1\""; do
    [ $_fit_w -ge 6000 ] && return 1
    sleep 0.05
    _fit_w=$((_fit_w + 1))
  done
}

# hold_container_at_lock: holds the new container open from the copy back
# (long enough to be seen) until a second after its lock has begun, as
# udev's probe holds a device-mapper device for a moment after a writer
# closes it.
hold_container_at_lock() {
  conversion_at "copying root device contents from memory" || return
  exec 3<"$mapped" || return
  conversion_at "locking encrypted device" && sleep 1
  exec 3<&-
}
# service_used DIR: the used bytes of the read-only filesystem at DIR as the
# service counts them: with the reserve pool that a read-write mount sets
# aside (5% of the blocks, at most 8192).
service_used() {
  stat -f -c '%b %f %S' "$1" |
    awk '{ r = int($1 / 20); if (r > 8192) r = 8192; printf "%.0f", ($1 - $2 + r) * $3 }'
}
le() { [ "$1" -le "$2" ]; }
not_mounted_at() { ! mounted_at "$1"; }
gt() { [ "$1" -gt "$2" ]; }

stage1() {
  # Nearly full, cheaply: space allocated without writing it.
  vmtest_require fill-mount mount -t xfs "$disk" /tmp/fill
  free=$(stat -f -c '%f %S' /tmp/fill | awk '{ printf "%.0f", $1 * $2 }')
  vmtest_require fill-allocate fallocate -l $((free - 16 * mib)) /tmp/fill/filler
  vmtest_require fill-umount umount /tmp/fill
  disk_signature >/tmp/signature.before
  vmtest_require full-mount mount -t xfs -o ro "$disk" /tmp/check
  tree_without_hashes /tmp/check >/tmp/full.manifest
  umount /tmp/check
  # Every byte, past the cache (the unmount of a read-only xfs writes its
  # log and superblock on a writable device).
  disk_bytes >/tmp/bytes.before

  vmtest_require service-start service_start
  expect init-too-full 500 '{"error":"root filesystem does not fit into the encrypted data partition"}' \
    POST /encryption/init "$(password_body "$passphrase")"
  used=$(refused_figure 1)
  limit=$(refused_figure 2)
  vmtest_info limit "$limit"
  vmtest_info too-full-used "$used"
  vmtest_check too-full-above-limit gt "${used:-0}" "${limit:-0}"
  # Like every step that fails before the disk is rewritten, the refusal
  # is undone: the root is unmounted again.
  vmtest_check too-full-unmounted not_mounted_at /tmp/mnt-plain
  disk_signature >/tmp/signature.after
  vmtest_same too-full-layout-unchanged /tmp/signature.before /tmp/signature.after
  disk_bytes >/tmp/bytes.after
  vmtest_same too-full-bytes-unchanged /tmp/bytes.before /tmp/bytes.after
  vmtest_require full-mount-again mount -t xfs -o ro "$disk" /tmp/check
  tree_without_hashes /tmp/check >/tmp/full-again.manifest
  umount /tmp/check
  vmtest_same too-full-tree-unchanged /tmp/full.manifest /tmp/full-again.manifest

  # Real data up to 8 MiB below the limit, measured as the service measures
  # (read-only, service_used). The remount makes xfs finish freeing the
  # removed file's space.
  vmtest_require fill-mount-again mount -t xfs "$disk" /tmp/fill
  rm /tmp/fill/filler
  umount /tmp/fill
  vmtest_require fill-measure mount -t xfs -o ro "$disk" /tmp/fill
  need=$((${limit:-0} - $(service_used /tmp/fill) - 8 * mib))
  umount /tmp/fill
  vmtest_require fill-need gt "$need" 0
  vmtest_require fill-remount mount -t xfs "$disk" /tmp/fill
  timed fill-seconds fill_with_data "$need" /tmp/fill/filler
  # Again after a remount: xfs trims a growing file's preallocation late.
  umount /tmp/fill
  vmtest_require fill-remount-filled mount -t xfs -o ro "$disk" /tmp/fill
  filled=$(service_used /tmp/fill)
  vmtest_info filled-used "$filled"
  vmtest_check filled-below-limit le "$filled" "$limit"
  vmtest_check filled-near-limit gt "$filled" $((limit - 16 * mib))
  sha256sum /tmp/fill/filler | cut -d' ' -f1 >/tmp/out/filler.sha256
  tree_without_hashes /tmp/fill >/tmp/out/filled.manifest
  vmtest_require fill-umount-again umount /tmp/fill
  vmtest_require export vmtest_export "$export_disk" -C /tmp/out .

  hold_container_at_lock &
  timed init-seconds expect init 200 '{"status":"ok"}' POST /encryption/init "$(password_body "$passphrase")" ||
    exit 1
  vmtest_check lock-waited-while-in-use grep -q "Device $crypt_name is in use; waiting" "$service_log"
  expect_restart
}

stage2() {
  vmtest_require import tar -xf "$export_disk" -C /tmp/out
  vmtest_require service-start service_start
  timed unlock-seconds expect unlock 200 '{"status":"ok"}' POST /encryption/unlock "$(password_body "$passphrase")"
  vmtest_require data-mount mount -t xfs "$mapped" /tmp/check
  vmtest_info data-total "$(total_bytes /tmp/check)"
  vmtest_info data-used "$(used_bytes /tmp/check)"
  tree_without_hashes /tmp/check >/tmp/data.manifest
  vmtest_same data-tree /tmp/out/filled.manifest /tmp/data.manifest
  sha256sum /tmp/check/filler | cut -d' ' -f1 >/tmp/data-filler.sha256
  vmtest_same data-filler /tmp/out/filler.sha256 /tmp/data-filler.sha256
  vmtest_require data-umount umount /tmp/check
}

case $1 in
  1) stage1 ;;
  2) stage2 ;;
  *) vmtest_fail stage "unknown stage $1" ;;
esac
