#!/bin/sh
# Guest side of workflows_roundtrip.sh: a plain root disk is encrypted in
# place (stage 1), unlocked (stage 2), given a second passphrase and
# decrypted in place with it (stage 3), and is one plain xfs again with the
# same tree (stage 4). Stages 1 and 3 also show that a missing tool is
# refused before the disk is touched, and stage 3 that a decryption failing
# at each step before it rewrites the disk is undone.
# shellcheck source-path=SCRIPTDIR source=workflows_guest.sh # installed in the initrd
. /usr/lib/workflows-guest.sh
# shellcheck source-path=SCRIPTDIR source=progress_guest.sh # installed in the initrd
. /usr/lib/progress-guest.sh
# shellcheck source-path=SCRIPTDIR source=undo_guest.sh # installed in the initrd
. /usr/lib/undo-guest.sh

first="first passphrase"
second="added passphrase"
ok='{"status":"ok"}'
mkdir -p /tmp/check "$persistent"

is_partitioned() { [ -b "${disk}1" ] && [ -b "${disk}2" ]; }
is_type() { blkid -p -o export "$1" | grep -qx "TYPE=$2"; }
is_luks1() { is_type "${disk}2" crypto_LUKS && blkid -p -o export "${disk}2" | grep -qx VERSION=1; }
not_mounted() { ! mounted_at "$1"; }
ended_with() { [ "$(service_wait_end 30)" = "$1" ]; }

same_host_keys() {
  [ "$(ls /etc/dropbear)" = "$(ls "$persistent/dropbear")" ] || return 1
  for key in /etc/dropbear/*; do
    cmp "$key" "$persistent/dropbear/${key##*/}" || return 1
  done
}

# key_slots: the slots the listing shows in use, e.g. "0 1".
key_slots() {
  api GET /encryption/keys
  echo "$api_body" | grep -o '"[0-7]":{"in-use":true' | cut -d'"' -f2 | tr '\n' ' ' | sed 's/ $//'
}

# tree_manifest NAME DEVICE: the tree on DEVICE, mounted read-only, equals
# the original; its used bytes are reported as NAME-used.
tree_manifest() {
  vmtest_require "$1-mount" mount -t xfs -o ro "$2" /tmp/check
  vm-manifest /tmp/check >"/tmp/$1.manifest"
  vmtest_same "$1-manifest" /expected.manifest "/tmp/$1.manifest"
  vmtest_info "$1-used" "$(used_bytes /tmp/check)"
  vmtest_require "$1-umount" umount /tmp/check
}

stage1() {
  vmtest_require original-mount mount -t xfs -o ro "$disk" /tmp/check
  vmtest_info used-before "$(used_bytes /tmp/check)"
  vmtest_require original-umount umount /tmp/check
  disk_signature >/tmp/signature.before
  vmtest_require service-start service_start
  expect status-plain 200 '{"encrypted":false,"can-encrypt":true,"messages":[]}' GET /encryption
  expect init-no-password 400 '{"error":"missing password"}' POST /encryption/init '{"passphrase": "x"}'

  # mkfs.xfs: the first tool the conversion needs after the repartition.
  vmtest_require hide-mkfs-xfs hide_tool mkfs.xfs
  expect init-missing-tool 500 '{"error":"required tool not found: mkfs.xfs"}' \
    POST /encryption/init "$(password_body "$first")"
  restore_tool mkfs.xfs
  disk_signature >/tmp/signature.after
  vmtest_same init-missing-tool-disk-unchanged /tmp/signature.before /tmp/signature.after
  vmtest_check init-missing-tool-nothing-mounted not_mounted /tmp/mnt-plain

  timed init-seconds watch_conversion init 3 expect init 200 "$ok" POST /encryption/init \
    "$(password_body "$first")" || exit 1
  expect_restart
}

stage2() {
  vmtest_check layout-partitions is_partitioned
  vmtest_check layout-info-xfs is_type "${disk}1" xfs
  vmtest_check layout-data-luks1 is_luks1
  # As the boot scripts do on an encrypted machine.
  vmtest_require persistent-mount mount -t xfs "${disk}1" "$persistent"
  vmtest_check info-authorized-keys cmp /root/.ssh/authorized_keys "$persistent/root/.ssh/authorized_keys"
  vmtest_check info-host-keys same_host_keys
  vmtest_require service-start service_start
  expect status-encrypted 200 '{"encrypted":true,"can-encrypt":null,"messages":[]}' GET /encryption
  expect init-already-encrypted 500 '{"error":"already encrypted"}' \
    POST /encryption/init "$(password_body "$first")"
  expect unlock-wrong 403 '{"error":"incorrect password"}' POST /encryption/unlock "$(password_body wrong)"
  vmtest_check unlock-wrong-keeps-serving service_running
  timed unlock-seconds expect unlock 200 "$ok" POST /encryption/unlock "$(password_body "$first")"
  vmtest_check unlock-exit-0 ended_with 0
  vmtest_check unlock-mapped-node test -b "$mapped"
  tree_manifest unlocked "$mapped"
  vmtest_require persistent-umount umount "$persistent"
}

stage3() {
  vmtest_require persistent-mount mount -t xfs "${disk}1" "$persistent"
  vmtest_require service-start service_start
  vmtest_check keys-one [ "$(key_slots)" = 0 ]
  expect keys-add 200 "$ok" POST /encryption/keys "{\"password\": \"$first\", \"new-password\": \"$second\"}"
  vmtest_check keys-two [ "$(key_slots)" = "0 1" ]

  blkid -p -o export "${disk}2" >/tmp/luks.before
  vmtest_require hide-sgdisk hide_tool sgdisk
  expect remove-missing-tool 500 '{"error":"required tool not found: sgdisk"}' \
    POST /encryption/remove "$(password_body "$second")"
  restore_tool sgdisk
  blkid -p -o export "${disk}2" >/tmp/luks.after
  vmtest_same remove-missing-tool-disk-unchanged /tmp/luks.before /tmp/luks.after
  vmtest_check remove-missing-tool-closed test ! -e "$mapped"
  vmtest_check remove-missing-tool-persistent-mounted mounted_at "$persistent"

  expect remove-wrong 403 '{"error":"incorrect password"}' POST /encryption/remove "$(password_body wrong)"
  vmtest_check remove-wrong-closed test ! -e "$mapped"
  decryption_failures_undone
  # The copy back writes the used blocks to the plain disk in well under
  # the interval of the samples, which may not see it.
  timed remove-seconds watch_conversion remove 1-2 expect remove 200 "$ok" POST /encryption/remove \
    "$(password_body "$second")" || exit 1
  expect_restart
}

stage4() {
  vmtest_check plain-no-partitions test ! -e "${disk}1"
  vmtest_check plain-xfs is_type "$disk" xfs
  tree_manifest decrypted "$disk"
  vmtest_require service-start service_start
  expect status-plain-again 200 '{"encrypted":false,"can-encrypt":true,"messages":[]}' GET /encryption
  vmtest_check stop-exit-0 service_stop
}

case $1 in
  1) stage1 ;;
  2) stage2 ;;
  3) stage3 ;;
  4) stage4 ;;
  *) vmtest_fail stage "unknown stage $1" ;;
esac
