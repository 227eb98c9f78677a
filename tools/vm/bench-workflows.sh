#!/bin/bash
# Benchmark of vessmark-api's in-place encryption and decryption in the VM
# (figures, not a test): on copies of one root-like disk, the service's
# conversions as a whole, the same tool steps as a plain shell script (what
# the service adds over them), and cryptsetup's own in-place LUKS2
# encryption ("reencrypt --encrypt --reduce-device-size 32M") and its
# decryption (the peer). Prints each time and the ratios service/script and
# service/peer.
#
# usage: bench-workflows.sh --work DIR --service PATH --manifest-bin PATH [--extra-mib N]
#   --extra-mib N   add an N MiB file of random data to the tree (default 0)
# The tree's filesystem ends 32 MiB before the end of the disk, the room
# that the peer's header takes (xfs cannot shrink); the service and the
# script get the same disk.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=common.sh
. "$here/common.sh"
# shellcheck source=workflows-lib.sh
. "$here/workflows-lib.sh"

work="" service="" manifest_bin="" extra_mib=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --service) service=$2; shift 2 ;;
    --manifest-bin) manifest_bin=$2; shift 2 ;;
    --extra-mib) extra_mib=$2; shift 2 ;;
    -h | --help) sed -n '2,15p' "$0"; exit 0 ;;
    *) vm_die "unknown argument: $1 (see --help)" ;;
  esac
done
[[ -n $work && -x $service && -x $manifest_bin ]] || vm_die "need --work, --service and --manifest-bin (see --help)"
[[ $extra_mib =~ ^[0-9]+$ ]] || vm_die "--extra-mib takes a number"
vm_need_root
vm_need_tools cryptsetup
service=$(realpath "$service") manifest_bin=$(realpath "$manifest_bin")

mkdir -p "$work"
cd "$work"
adds=()
if [[ $extra_mib -gt 0 ]]; then
  head -c $((extra_mib << 20)) /dev/urandom >extra.bin
  adds=(--add "$PWD/extra.bin:/srv/extra.bin")
fi
"$here/make-root-image.sh" --output base.img --size 700M --manifest original.manifest \
  --manifest-bin "$manifest_bin" "${adds[@]}"
truncate -s 732M base.img
wf_login_material login
wf_build_initrd initrd.img "$here/bench-workflows-scenario.sh" "$service" "$manifest_bin" login \
  --file original.manifest:/expected.manifest cryptsetup

cp --sparse=always base.img service.img
wf_boot service-encrypt 11 10 --disk service.img
wf_boot service-decrypt 12 10 --disk service.img
wf_boot service-check 13 0 --disk service.img
wf_results service-check service-tree
cp --sparse=always base.img script.img
wf_boot script-encrypt 21 0 --disk script.img
wf_results script-encrypt script-encryption
wf_boot script-decrypt 22 0 --disk script.img
wf_results script-decrypt script-decryption script-tree
cp --sparse=always base.img peer.img
wf_boot peer-encrypt 31 0 --disk peer.img
wf_results peer-encrypt peer-encryption
wf_boot peer-decrypt 32 0 --disk peer.img
wf_results peer-decrypt peer-decryption peer-tree

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "?" }'; }
for what in encrypt decrypt; do
  s=$(wf_info "service-$what" "service-$what")
  p=$(wf_info "script-$what" "script-$what")
  c=$(wf_info "peer-$what" "peer-$what")
  printf 'bench-workflows: %-7s service %6ss  script %6ss  peer %6ss  service/script %s  service/peer %s\n' \
    "$what" "${s:-?}" "${p:-?}" "${c:-?}" "$(ratio "${s:-0}" "${p:-0}")" "$(ratio "${s:-0}" "${c:-0}")"
done
echo "bench-workflows: tree of $(wc -l <original.manifest) entries (700 MiB of xfs) on a 732 MiB disk, ${extra_mib} MiB added"
wf_finish
