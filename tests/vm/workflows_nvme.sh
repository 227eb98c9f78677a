#!/bin/bash
# The round trip on an NVMe disk named by its /dev/disk/by-id link: encrypt
# in place (the host keys kept in the initrd), unlock, decrypt in place, in
# three boots; the tree is the original one inside the container and on the
# plain disk again, and the info partition holds no host key. NVMe
# partitions are nvme0n1p1 and nvme0n1p2. The encryption takes over three
# minutes (its sgdisk waits 200 s) and is answered all the same.
# usage: workflows_nvme.sh --work DIR --manifest-bin PATH --service PATH
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../tools/vm/workflows-lib.sh
. "$here/../../tools/vm/workflows-lib.sh"

wf_test_start "$@"
vm_need_tools cryptsetup

"$wf_dir/make-root-image.sh" --output root.img --size 700M --manifest original.manifest --manifest-bin "$manifest_bin"
wf_login_material login
wf_build_initrd initrd.img "$here/workflows_nvme_scenario.sh" "$service" "$manifest_bin" login \
  --file original.manifest:/expected.manifest --module nvme cryptsetup

wf_boot boot1 1 10 --nvme root.img
wf_results boot1 layout-plain log-host-keys log-both-names log-info-name log-data-name status-plain \
  slow-sgdisk init log-host-keys-stay

wf_boot boot2 2 10 --nvme root.img
wf_results boot2 info-xfs data-luks1 layout-encrypted layout-partition-refused persistent-mount \
  info-no-host-keys \
  status-encrypted unlock unlock-exit-0 unlocked-manifest close remove

wf_boot boot3 3 0 --nvme root.img
wf_results boot3 plain-no-partitions plain-xfs decrypted-manifest

echo "workflows_nvme: the disk was given as $(wf_info boot1 by-id)"
echo "workflows_nvme: workflow times: init $(wf_info boot1 init-seconds)s, remove $(wf_info boot2 remove-seconds)s"
wf_finish
