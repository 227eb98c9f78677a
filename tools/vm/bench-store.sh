#!/bin/bash
# Benchmark of the stores that can hold a conversion's copy of the root in
# memory (figures, not a test): in one VM boot, for each kind, the copy of
# a root-like tree into the store and out of it again onto a disk, with
# the memory the store takes and the times. The kinds: xfs on a zram
# device (one per compressor), xfs on a loop device over a file in tmpfs,
# xfs on a brd RAM disk, and a bare tmpfs (which keeps no user.*
# attributes before Linux 6.6, so its copy is lossy there).
#
# usage: bench-store.sh --work DIR --manifest-bin PATH [--extra-mib N]
#                       [--host-dir DIR]... [--stores "KIND..."] [--memory MB]
#   --extra-mib N   add an N MiB file of random data to the tree (default 0)
#   --host-dir DIR  add this host directory to the tree (real files: how
#                   well they compress is what a real root shows)
#   --stores        default "tmpfs zram-lzo-rle zram-lz4 zram-zstd loop brd"
#   --memory MB     guest memory (default 2048)
# The guest prints "BENCH-STORE KIND key=value..." (see
# bench-store-scenario.sh for the keys); this script repeats those lines.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=workflows-lib.sh
. "$here/workflows-lib.sh"

work="" manifest_bin="" extra_mib=0 memory=2048
stores="tmpfs zram-lzo-rle zram-lz4 zram-zstd loop brd"
host_dirs=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --manifest-bin) manifest_bin=$2; shift 2 ;;
    --extra-mib) extra_mib=$2; shift 2 ;;
    --host-dir) host_dirs+=("$2"); shift 2 ;;
    --stores) stores=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    -h | --help) sed -n '2,18p' "$0"; exit 0 ;;
    *) vm_die "unknown argument: $1 (see --help)" ;;
  esac
done
[[ -n $work && -x $manifest_bin ]] || vm_die "need --work and --manifest-bin (see --help)"
[[ $extra_mib =~ ^[0-9]+$ ]] || vm_die "--extra-mib takes a number"
vm_need_root
manifest_bin=$(realpath "$manifest_bin")

mkdir -p "$work"
cd "$work"
adds=()
bytes=$((extra_mib << 20))
if [[ $extra_mib -gt 0 ]]; then
  head -c $((extra_mib << 20)) /dev/urandom >extra.bin
  adds+=(--add "$PWD/extra.bin:/srv/extra.bin")
fi
for dir in "${host_dirs[@]}"; do
  [[ -d $dir ]] || vm_die "not a directory: $dir"
  adds+=(--add "$(realpath "$dir"):/host$(realpath "$dir")")
  bytes=$((bytes + $(du -sb "$dir" | cut -f1)))
done
# Room for the tree, and what xfs takes besides it.
size_mib=$(((bytes >> 20) * 5 / 4 + 700))
"$here/make-root-image.sh" --output root.img --size "${size_mib}M" --manifest-bin "$manifest_bin" "${adds[@]}"
truncate -s "${size_mib}M" target.img
wf_login_material login
"$here/build-initrd.sh" --output initrd.img --scenario "$here/bench-store-scenario.sh" \
  --binary "$(command -v cp):/usr/lib/vessmark/cp" --env "BENCH_STORES=$stores" \
  -m zram -m brd -m lz4 -m zstd mkfs.xfs losetup "$manifest_bin" >/dev/null
wf_boot store 1 0 --disk root.img --disk target.img --memory "$memory" --timeout 3000 --quiet
tr -d '\r' <store.log | grep -a 'BENCH-STORE\|VMTEST fail' || true
wf_finish
