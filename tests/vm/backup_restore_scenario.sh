#!/bin/sh
# Guest side of backup_restore.sh; the archive lives on /dev/vdb.
# shellcheck source-path=SCRIPTDIR source=workflows_guest.sh # installed in the initrd
. /usr/lib/workflows-guest.sh

passphrase="restored passphrase"
store=/store
archive=$store/root.tar
left=/tmp/vessmark-restore.tar
ok='{"status":"ok"}'
mkdir -p /tmp/check "$store" "$persistent"

interrupted() {
  api GET /encryption
  echo "$api_body" | grep -q "the last $1 was interrupted"
}

tree_manifest() {
  vmtest_require "$1-mount" mount -t xfs -o ro "$2" /tmp/check
  vm-manifest /tmp/check >"/tmp/$1.manifest"
  vmtest_same "$1-manifest" /expected.manifest "/tmp/$1.manifest"
  vmtest_require "$1-umount" umount /tmp/check
}

# The power cut inside the copy back out of memory: as soon as the service
# logs its start (it writes blocks, with no tool to catch), the guest's
# unwritten cache lost, as in a power cut.
cut_during_copy_back() {
  (
    until grep -q 'copying root device contents from memory' "$service_log"; do :; done
    echo o >/proc/sysrq-trigger
  ) &
}

# What a refused restore must leave: the disk's first 2 MiB (the mark's
# block, the superblock or partition table) and its signature.
disk_state() { { disk_signature; head -c 2097152 "$disk" | sha256sum; } >"$1"; }

stage1() {
  vmtest_require store-mount mount -t xfs /dev/vdb "$store"
  vmtest_require service-start service_start
  timed backup-seconds vmtest_check backup sh -c "vessmark-client backup >$archive 2>/tmp/backup.err"
  cat /tmp/backup.err
  vmtest_check backup-whole grep -q 'The archive is whole' /tmp/backup.err
  vmtest_check backup-stock-tar sh -c "/usr/lib/vessmark/tar -tf $archive >/dev/null"
  vmtest_info backup-bytes "$(stat -c %s "$archive")"
  vmtest_require store-umount umount "$store"
  expect status-after-backup 200 '{"encrypted":false,"can-encrypt":true,"messages":[]}' GET /encryption
  vmtest_check cut-armed cut_during_copy_back
  api POST /encryption/init "$(password_body "$passphrase")"
  vmtest_fail power-cut "the encryption answered $api_status $api_body"
}

restore_encrypted() {
  { echo "$passphrase"; cat "$archive"; } | vessmark-client restore encrypted --yes
}

stage2() {
  vmtest_require service-start service_start
  vmtest_check status-interrupted-encryption interrupted encryption
  vmtest_require store-mount mount -t xfs -o ro /dev/vdb "$store"
  size=$(stat -c %s "$archive")
  disk_state /tmp/disk.before
  # Cut: the client keeps nothing of it.
  head -c $((size / 2)) "$archive" | vessmark-client restore >/tmp/cut.out 2>&1
  code=$?
  cat /tmp/cut.out
  vmtest_check cut-refused-by-client [ "$code" = 2 ]
  vmtest_check cut-left-nothing test ! -e "$left"
  # Corrupted and cut ones where the client leaves archives, named as the
  # client names the archive it checked: the service refuses them before it
  # touches the disk.
  digest=$(tail -c 20480 "$archive" | tr -d '\0' | grep -a -o 'sha256:[0-9a-f]*' | cut -d: -f2)
  named="\"archive-bytes\": $size, \"archive-sha256\": \"$digest\""
  cp "$archive" "$left"
  printf X | dd of="$left" bs=1 seek=$((size / 3)) conv=notrunc 2>/dev/null
  api POST /encryption/restore "{\"target\": \"encrypted\", \"password\": \"$passphrase\", $named}"
  echo "corrupted: $api_status $api_body"
  vmtest_check corrupted-refused sh -c "[ '$api_status' = 500 ] && echo '$api_body' | grep -q 'the archive is not whole: its checksum does not match'"
  head -c $((size - 20000)) "$archive" >"$left"
  api POST /encryption/restore "{\"target\": \"plain\", $named}"
  echo "cut: $api_status $api_body"
  vmtest_check cut-refused-by-service sh -c "[ '$api_status' = 500 ] && echo '$api_body' | grep -q 'the archive is not whole: it is cut short'"
  # Another login's whole archive at the path, unasked: not the one named.
  cp "$archive" "$left"
  head -c 10240 /dev/zero >>"$left"
  api POST /encryption/restore "{\"target\": \"plain\", $named}"
  echo "another: $api_status $api_body"
  vmtest_check another-refused sh -c "[ '$api_status' = 400 ] && echo '$api_body' | grep -q 'the archive in memory is not the one the client checked'"
  rm -f "$left"
  vmtest_check mark-standing interrupted encryption
  disk_state /tmp/disk.after
  vmtest_same disk-unchanged /tmp/disk.before /tmp/disk.after
  # The restore itself, from a script: the new passphrase, then the archive.
  timed restore-encrypted-seconds vmtest_check restore-encrypted-sent restore_encrypted
  expect_restart
}

stage3() {
  vmtest_check layout-data-luks1 sh -c "blkid -p -o export ${disk}2 | grep -qx TYPE=crypto_LUKS"
  vmtest_require persistent-mount mount -t xfs "${disk}1" "$persistent"
  vmtest_require service-start service_start
  expect unlock 200 "$ok" POST /encryption/unlock "$(password_body "$passphrase")"
  vmtest_check unlock-exit-0 [ "$(service_wait_end 10)" = 0 ]
  tree_manifest restored-encrypted "$mapped"
  vmtest_require close cryptsetup close "$crypt_name"
  vmtest_require service-start-again service_start
  vmtest_check cut-armed cut_during_copy_back
  api POST /encryption/remove "$(password_body "$passphrase")"
  vmtest_fail power-cut "the decryption answered $api_status $api_body"
}

stage4() {
  vmtest_require service-start service_start
  vmtest_check status-interrupted-decryption interrupted decryption
  vmtest_require store-mount mount -t xfs -o ro /dev/vdb "$store"
  timed restore-plain-seconds vmtest_check restore-plain-sent sh -c "vessmark-client restore plain --yes <$archive"
  expect_restart
}

stage5() {
  vmtest_check plain-no-partitions test ! -e "${disk}1"
  vmtest_check plain-unlabelled sh -c "! blkid -p -o export $disk | grep -q '^LABEL='"
  tree_manifest restored-plain "$disk"
  vmtest_require service-start service_start
  expect status-plain-again 200 '{"encrypted":false,"can-encrypt":true,"messages":[]}' GET /encryption
  vmtest_check stop-exit-0 service_stop
}

case $1 in
  1) stage1 ;;
  2) stage2 ;;
  3) stage3 ;;
  4) stage4 ;;
  5) stage5 ;;
  *) vmtest_fail stage "unknown stage $1" ;;
esac
