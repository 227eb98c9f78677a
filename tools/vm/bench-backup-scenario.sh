#!/bin/sh
# Guest side of bench-backup.sh: /dev/vda the root, /dev/vdb the archives'
# xfs, /dev/vdc a scratch disk for tar's own restore.
# shellcheck source-path=SCRIPTDIR source=../../tests/vm/workflows_guest.sh # installed in the initrd
. /usr/lib/workflows-guest.sh

tar=/usr/lib/vessmark/tar
mkdir -p /store /tmp/check /tmp/scratch

seconds_since() { awk -v a="$1" -v b="$(vmtest_uptime)" 'BEGIN { printf "%.1f", b - a }'; }

vmtest_require store-mount mount -t xfs /dev/vdb /store
vmtest_require service-start service_start
start=$(vmtest_uptime)
vmtest_check backup sh -c 'vessmark-client backup >/store/root.tar 2>/tmp/backup.err'
sync
vmtest_info backup-seconds "$(seconds_since "$start")"
vmtest_info archive-bytes "$(stat -c %s /store/root.tar)"

vmtest_require root-mount mount -t xfs -o ro "$disk" /tmp/check
vmtest_info used-bytes "$(used_bytes /tmp/check)"
start=$(vmtest_uptime)
vmtest_check plain-tar sh -c "$tar --create --format=posix --xattrs --xattrs-include='*' --acls --sparse \
  --numeric-owner --one-file-system --directory=/tmp/check --file=- . >/store/plain.tar 2>/dev/null"
sync
vmtest_info plain-tar-seconds "$(seconds_since "$start")"
vmtest_info plain-bytes "$(stat -c %s /store/plain.tar)"
vmtest_require root-umount umount /tmp/check

mkfs.xfs -q -f /dev/vdc
vmtest_require scratch-mount mount -t xfs /dev/vdc /tmp/scratch
start=$(vmtest_uptime)
vmtest_check plain-untar sh -c "$tar --extract --xattrs --xattrs-include='*' --acls --numeric-owner \
  --same-owner --preserve-permissions --directory=/tmp/scratch --file=/store/plain.tar && sync -f /tmp/scratch"
vmtest_info plain-untar-seconds "$(seconds_since "$start")"
umount /tmp/scratch

# The archive into memory alone, then the restore onto the root disk as a
# plain one, from a script: into memory again (in place of the one that
# waits) and onto the disk.
start=$(vmtest_uptime)
vmtest_check upload sh -c 'vessmark-client restore </store/root.tar >/dev/null 2>&1'
vmtest_info upload-seconds "$(seconds_since "$start")"
start=$(vmtest_uptime)
vessmark-client restore plain --yes --replace </store/root.tar >/tmp/restore.out 2>&1
vmtest_check restore-plain-sent [ $? = 0 ]
vmtest_info restore-plain-seconds "$(seconds_since "$start")"
expect_restart
