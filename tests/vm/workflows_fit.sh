#!/bin/bash
# The fit check of in-place encryption: a root filesystem too full for the
# encrypted layout is refused before the disk is touched, and one filled
# with real data to just below the reported limit is encrypted whole, which
# shows that the limit's margin holds.
# usage: workflows_fit.sh --work DIR --manifest-bin PATH --service PATH
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../tools/vm/workflows-lib.sh
. "$here/../../tools/vm/workflows-lib.sh"

wf_test_start "$@"

"$wf_dir/make-root-image.sh" --output root.img --size 700M
truncate -s 64M out.img
wf_login_material login
wf_build_initrd initrd.img "$here/workflows_fit_scenario.sh" "$service" "$manifest_bin" login

wf_boot boot1 1 10 --disk root.img --disk out.img
wf_results boot1 fill-allocate init-too-full too-full-above-limit too-full-unmounted \
  too-full-layout-unchanged too-full-tree-unchanged filled-below-limit filled-near-limit export init \
  lock-waited-while-in-use
wf_boot boot2 2 0 --disk root.img --disk out.img
wf_results boot2 import unlock data-mount data-tree data-filler

limit=$(wf_info boot1 limit)
filled=$(wf_info boot1 filled-used)
total=$(wf_info boot2 data-total)
used=$(wf_info boot2 data-used)
echo "workflows_fit: limit $limit bytes; refused at $(wf_info boot1 too-full-used) bytes used;" \
  "encrypted at $filled bytes used"
if [[ -n $total && -n $used ]]; then
  echo "workflows_fit: the data partition's filesystem: $total bytes, $used used, $((total - used)) left"
fi
echo "workflows_fit: workflow times: init $(wf_info boot1 init-seconds)s, unlock $(wf_info boot2 unlock-seconds)s"
wf_finish
