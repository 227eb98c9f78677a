#!/bin/bash
# Backup and restore through the client, in five boots of one VM with one
# small root disk and a disk that keeps the archive: the plain root is
# backed up, an encryption of it loses power during its copy back, a cut
# and a corrupted archive are refused with the mark standing, the backup is
# restored into a new container and unlocks with the original tree; then a
# decryption of it loses power during its copy back, and the backup is
# restored as a plain disk with the original tree again.
# usage: backup_restore.sh --work DIR --manifest-bin PATH --service PATH
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../tools/vm/workflows-lib.sh
. "$here/../../tools/vm/workflows-lib.sh"

wf_test_start "$@"
client=$(dirname "$service")/src/client/vessmark-client
[[ -x $client ]] || fail "no client at $client"
vm_need_tools cryptsetup

"$wf_dir/make-root-image.sh" --output root.img --size 360M --small --manifest original.manifest \
  --manifest-bin "$manifest_bin"
# The archive's disk: an xfs of its own, kept from boot to boot.
truncate -s 400M store.img
mkfs.xfs -q store.img
wf_login_material login
wf_build_initrd initrd.img "$here/backup_restore_scenario.sh" "$service" "$manifest_bin" login \
  --file original.manifest:/expected.manifest \
  --binary "$client:/usr/bin/vessmark-client" cryptsetup

# The power cut ends boots 1 and 3: the guest powers itself off.
wf_boot boot1 1 11 --disk root.img --disk store.img
wf_results boot1 store-mount backup backup-whole backup-stock-tar status-after-backup cut-armed
grep -aq 'reboot: Power down' boot1.log || fail "boot 1: no power cut"

wf_boot boot2 2 10 --disk root.img --disk store.img
wf_results boot2 status-interrupted-encryption store-mount cut-refused-by-client cut-left-nothing \
  corrupted-refused cut-refused-by-service another-refused mark-standing disk-unchanged restore-encrypted-sent

wf_boot boot3 3 11 --disk root.img --disk store.img
wf_results boot3 layout-data-luks1 persistent-mount unlock unlock-exit-0 restored-encrypted-manifest \
  close cut-armed
grep -aq 'reboot: Power down' boot3.log || fail "boot 3: no power cut"

wf_boot boot4 4 10 --disk root.img --disk store.img
wf_results boot4 status-interrupted-decryption store-mount restore-plain-sent

wf_boot boot5 5 0 --disk root.img --disk store.img
wf_results boot5 plain-no-partitions plain-unlabelled restored-plain-manifest status-plain-again \
  stop-exit-0

echo "backup_restore: archive of $(wf_info boot1 backup-bytes) bytes; backup $(wf_info boot1 backup-seconds)s," \
  "restore encrypted $(wf_info boot2 restore-encrypted-seconds)s, restore plain $(wf_info boot4 restore-plain-seconds)s"
wf_finish
