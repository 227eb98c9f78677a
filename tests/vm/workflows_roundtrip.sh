#!/bin/bash
# Encrypts a root-like disk in place with vessmark-api, unlocks it, adds a
# passphrase and decrypts the disk in place again, in four boots of one VM
# (before the decryption, one made to fail at each step before it rewrites
# the disk is undone each time);
# afterwards the tree is the original one, byte for byte and attribute for
# attribute, and uses no more space. Missing tools are refused first with
# the disk unchanged. The encrypted disk holds none of the old plaintext.
# usage: workflows_roundtrip.sh --work DIR --manifest-bin PATH --service PATH
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../tools/vm/workflows-lib.sh
. "$here/../../tools/vm/workflows-lib.sh"

wf_test_start "$@"

# Plaintext that must not survive the encryption anywhere on the disk: in
# live files, and in a file deleted before it (free space of the old
# filesystem). Lines of 64 bytes never cross a block boundary, so a scan of
# the raw disk counts every copy.
# The deleted file, written first, reaches from the disk's start (the info
# partition to be) well into the container's payload.
marker="vessmark plaintext marker: no copy may survive an encryption"
mkdir -p markers
deleted_markers=$((80 << 14))  # 80 MiB
for lines in 64 1000 $deleted_markers; do
  (set +o pipefail && yes "$(printf '%-63s' "$marker")" | head -n "$lines") >"markers/$lines.txt"
done
live_markers=$((64 + 1000))
markers_on_disk() { LC_ALL=C tr '\0' '\n' <root.img | { grep -aoF "$marker" || true; } | wc -l; }
"$wf_dir/make-root-image.sh" --output root.img --size 700M --manifest original.manifest --manifest-bin "$manifest_bin" \
  --add "$PWD/markers/64.txt:/home/alice/marker.txt" --add "$PWD/markers/1000.txt:/srv/data/marker.txt" \
  --deleted "markers/$deleted_markers.txt"
found=$(markers_on_disk)
((found == live_markers + deleted_markers)) ||
  fail "the plain disk holds $found marker lines, expected $((live_markers + deleted_markers))"
wf_login_material login
wf_build_initrd initrd.img "$here/workflows_roundtrip_scenario.sh" "$service" "$manifest_bin" login \
  --file original.manifest:/expected.manifest \
  --file "$here/progress_guest.sh:/usr/lib/progress-guest.sh" \
  --file "$here/undo_guest.sh:/usr/lib/undo-guest.sh"

sector_bytes() { xfs_db -r -c 'sb 0' -c 'p sectsize' "$1" | awk '{ print $3 }'; }
sectors_before=$(sector_bytes root.img)
wf_boot boot1 1 10 --disk root.img
wf_results boot1 status-plain init-no-password hide-mkfs-xfs init-missing-tool \
  init-missing-tool-disk-unchanged init-missing-tool-nothing-mounted init \
  init-progress-answered init-progress-steps init-progress-copies
grep -aq 'rebooting\.\.\.' boot1.log || fail "boot 1: the service did not log its restart"
found=$(markers_on_disk)
((found == 0)) || fail "the encrypted disk still holds $found marker lines in the clear"
[[ $(head -c 4 root.img | tr -d '\0') != XFSB ]] || fail "the encrypted disk still starts with the old xfs superblock"
[[ -z $(blkid -p -o value -s TYPE root.img || true) ]] || fail "blkid still sees a filesystem on the whole encrypted disk"

wf_boot boot2 2 0 --disk root.img
wf_results boot2 layout-partitions layout-info-xfs layout-data-luks1 persistent-mount \
  info-authorized-keys info-host-keys status-encrypted init-already-encrypted unlock-wrong \
  unlock-wrong-keeps-serving unlock unlock-exit-0 unlock-mapped-node unlocked-manifest

# Less memory, so that the row that takes it away (undo-fit) fills less.
wf_boot boot3 3 10 --disk root.img --memory 1024
wf_results boot3 keys-one keys-add keys-two hide-sgdisk remove-missing-tool \
  remove-missing-tool-disk-unchanged remove-missing-tool-closed remove-missing-tool-persistent-mounted \
  remove-wrong remove-wrong-closed undo-mount undo-mount-closed undo-fit undo-fit-closed \
  undo-fit-no-copy undo-fit-status undo-store undo-store-zram-removed undo-copy undo-copy-detail \
  undo-copy-zram-removed undo-unmount-data undo-unmount-data-unmounted-mnt-data \
  undo-unmount-data-closed undo-lock undo-lock-closed undo-unmount-info \
  undo-unmount-info-persistent-mounted undo-unmount-info-status remove \
  remove-progress-answered remove-progress-steps remove-progress-copies
grep -aq 'rebooting\.\.\.' boot3.log || fail "boot 3: the service did not log its restart"

wf_boot boot4 4 0 --disk root.img
wf_results boot4 plain-no-partitions plain-xfs decrypted-manifest status-plain-again stop-exit-0
# The scan finds what is there: after the decryption, the live files' lines.
found=$(markers_on_disk)
((found == live_markers)) || fail "the decrypted disk holds $found marker lines, expected $live_markers"

before=$(wf_info boot1 used-before)
after=$(wf_info boot4 decrypted-used)
echo "workflows_roundtrip: used bytes before $before, inside the container $(wf_info boot2 unlocked-used), after $after"
# The new filesystem has the 4 KiB sectors of the copy in memory (zram's):
# its four headers in each allocation group take a block each, not one
# block together. Nothing else may take more space.
sectors_after=$(sector_bytes root.img)
headers=$(xfs_db -r -c 'sb 0' -c 'p agcount' root.img | awk '{ print $3 }')
header_blocks() { echo $(((4 * $1 + 4095) / 4096)); }
grown=$(((headers * ($(header_blocks "$sectors_after") - $(header_blocks "$sectors_before"))) * 4096))
echo "workflows_roundtrip: sectors of $sectors_before bytes before, $sectors_after after: $grown bytes more for the headers"
if [[ -z $before || -z $after ]] || ((after > before + grown)); then
  fail "used space grew from ${before:-?} to ${after:-?} bytes"
fi
echo "workflows_roundtrip: progress seen: init $(wf_info boot1 init-progress-samples);" \
  "remove $(wf_info boot3 remove-progress-samples)"
echo "workflows_roundtrip: workflow times: init $(wf_info boot1 init-seconds)s," \
  "unlock $(wf_info boot2 unlock-seconds)s, remove $(wf_info boot3 remove-seconds)s"
wf_finish
