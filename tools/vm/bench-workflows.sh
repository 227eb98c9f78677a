#!/bin/bash
# Benchmark of vessmark-api's in-place encryption and decryption in the VM
# (figures, not a test): on copies of one root-like disk, the service's
# conversions as a whole, the same tool steps as a plain shell script (what
# the service adds over them), cryptsetup's own in-place LUKS2 encryption
# ("reencrypt --encrypt --reduce-device-size 32M") and its decryption (the
# peer), and the floor of the same bytes: a raw read of the used bytes of
# the source and a raw write of as many bytes through dm-crypt. With
# --old-service, an earlier build of the service too, in the same run (one
# whose copy in memory is a tmpfs fails on the tree's user.* attributes under
# Linux before 6.6).
#
# usage: bench-workflows.sh --work DIR --service PATH --manifest-bin PATH
#                           [--disk-mib N] [--extra-mib N] [--entries N]
#                           [--old-service PATH]
#   --disk-mib N    the disk's size (default 732)
#   --extra-mib N   add an N MiB file of random data to the tree (default 0)
#   --entries N     add a root-like tree of N entries (make-root-like-tree.py:
#                   small files, links, logs) under /srv/root-like
# The tree's filesystem ends 32 MiB before the end of the disk, the room
# that the peer's header takes (xfs cannot shrink); every contender gets
# the same disk. Times are seconds in the guest (TCG: compare ratios within
# one run). "window": from the first write to the disk until the copy back
# is on it (memory holds the only copy); "overwrite": the overwrite of the
# container's unused space after it; the service's total includes both.
# service/floor is window/floor; service/script and service/peer compare
# totals.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=workflows-lib.sh
. "$here/workflows-lib.sh"

work="" service="" manifest_bin="" extra_mib=0 disk_mib=732 old_service="" entries=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --service) service=$2; shift 2 ;;
    --manifest-bin) manifest_bin=$2; shift 2 ;;
    --extra-mib) extra_mib=$2; shift 2 ;;
    --disk-mib) disk_mib=$2; shift 2 ;;
    --entries) entries=$2; shift 2 ;;
    --old-service) old_service=$2; shift 2 ;;
    -h | --help) sed -n '2,28p' "$0"; exit 0 ;;
    *) vm_die "unknown argument: $1 (see --help)" ;;
  esac
done
[[ -n $work && -x $service && -x $manifest_bin ]] || vm_die "need --work, --service and --manifest-bin (see --help)"
[[ $extra_mib =~ ^[0-9]+$ ]] || vm_die "--extra-mib takes a number"
[[ $entries =~ ^[0-9]+$ ]] || vm_die "--entries takes a number"
[[ $disk_mib =~ ^[0-9]+$ && $disk_mib -ge 732 ]] || vm_die "--disk-mib takes a number of at least 732"
[[ -z $old_service || -x $old_service ]] || vm_die "not an executable: $old_service"
vm_need_root
vm_need_tools cryptsetup dd
service=$(realpath "$service") manifest_bin=$(realpath "$manifest_bin")
[[ -z $old_service ]] || old_service=$(realpath "$old_service")

mkdir -p "$work"
cd "$work"
adds=()
if [[ $extra_mib -gt 0 ]]; then
  head -c $((extra_mib << 20)) /dev/urandom >extra.bin
  adds=(--add "$PWD/extra.bin:/srv/extra.bin")
fi
if [[ $entries -gt 0 ]]; then
  rm -rf tree && mkdir tree
  python3 "$here/make-root-like-tree.py" tree "$entries"
  adds+=(--add "$PWD/tree/root-like:/srv/root-like")
fi
"$here/make-root-image.sh" --output base.img --size $((disk_mib - 32))M --manifest original.manifest \
  --manifest-bin "$manifest_bin" "${adds[@]}"
truncate -s "${disk_mib}M" base.img
wf_login_material login
old_args=()
# The earlier build runs its copies with rsync.
[[ -z $old_service ]] || old_args=(--binary "$old_service:/usr/sbin/vessmark-api-old" rsync)
wf_build_initrd initrd.img "$here/bench-workflows-scenario.sh" "$service" "$manifest_bin" login \
  --file original.manifest:/expected.manifest cryptsetup dd "${old_args[@]}"

cp --sparse=always base.img service.img
wf_boot service-encrypt 11 10 --disk service.img
wf_boot service-decrypt 12 10 --disk service.img
wf_boot service-check 13 0 --disk service.img
wf_results service-check service-tree
if [[ -n $old_service ]]; then
  cp --sparse=always base.img old.img
  wf_boot old-encrypt 51 10 --disk old.img
  wf_boot old-decrypt 52 10 --disk old.img
  wf_boot old-check 53 0 --disk old.img
  wf_results old-check old-tree
fi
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
cp --sparse=always base.img floor.img
wf_boot floor 41 0 --disk floor.img
wf_results floor floor

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.2f", a / b; else print "?" }'; }
sum() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0 && b > 0) printf "%.1f", a + b; else print "" }'; }

# step_times LOG: "window W overwrite O copy-in I copy-back B sync S check C"
# from the service's stamped console lines.
step_times() {
  tr -d '\r' <"$1" | awk '
    $1 != "BENCH-LOG" { next }
    { t = $2; $1 = $2 = ""; line = $0 }
    after_in { copy_in = t - in_start; after_in = 0 }
    after_back { copy_back = t - back_start; after_back = 0 }
    after_sync { sync_s = t - sync_start; after_sync = 0 }
    after_check { check_s = t - check_start; after_check = 0 }
    line ~ /writing the copy to the disk: syncing/ { sync_start = t; after_sync = 1 }
    line ~ /checking the copy on the disk against the copy in memory/ { check_start = t; after_check = 1 }
    line ~ /copying existing root device contents to memory/ { in_start = t; after_in = 1 }
    line ~ /copying root device contents from memory/ { back_start = t; after_back = 1 }
    !w_start && line ~ /overwriting the first sectors|repartitioning device|destroying the header of the container|removing partitions from device/ { w_start = t }
    w_start && !w_end && line ~ /marking the disk: the copy in the container is whole|clearing the conversion mark|Stopping vessmark-api server/ { w_end = t }
    line ~ /overwriting the unused space of the container/ { o_start = t }
    o_start && !o_end && line ~ /locking encrypted device/ { o_end = t }
    END { printf "window %.1f overwrite %.1f copy-in %.1f copy-back %.1f sync %.1f check %.1f\n", w_end - w_start, o_end - o_start, copy_in, copy_back, sync_s, check_s }'
}
field() { awk -v k="$1" '{ for (i = 1; i < NF; i++) if ($i == k) print $(i + 1) }'; }

floor_s=$(wf_info floor floor-copy)
echo "bench-workflows: floor: $(wf_info floor floor-bytes) used bytes read raw from the disk in $(wf_info floor floor-read)s," \
  "written through dm-crypt in $(wf_info floor floor-write)s; read from a copy in zram and written through dm-crypt in" \
  "${floor_s:-?}s (the floor);" \
  "the whole payload ($(wf_info floor payload-bytes) bytes) through dm-crypt in $(wf_info floor payload-write)s"
closing=()
for what in encrypt decrypt; do
  s=$(wf_info "service-$what" "service-$what")
  p=$(wf_info "script-$what" "script-$what")
  c=$(wf_info "peer-$what" "peer-$what")
  steps=$(step_times "service-$what.log")
  window=$(field window <<<"$steps") overwrite=$(field overwrite <<<"$steps")
  printf 'bench-workflows: %-7s service %6ss (%s)  script %6ss  peer %6ss  floor %6ss\n' \
    "$what" "${s:-?}" "$steps" "${p:-?}" "${c:-?}" "${floor_s:-?}"
  [[ $what == decrypt ]] || echo "bench-workflows: encrypt script overwrite $(wf_info script-encrypt script-overwrite)s"
  if [[ -n $old_service ]]; then
    o=$(wf_info "old-$what" "old-$what")
    old_steps=$(step_times "old-$what.log")
    printf 'bench-workflows: %-7s old service %6ss (%s)  new/old total %s  new/old window %s  new/old without the overwrite %s\n' \
      "$what" "${o:-?}" "$old_steps" "$(ratio "${s:-0}" "${o:-0}")" \
      "$(ratio "${window:-0}" "$(field window <<<"$old_steps")")" \
      "$(ratio "$(awk -v a="${s:-0}" -v b="${overwrite:-0}" 'BEGIN { print a - b }')" "${o:-0}")"
  fi
  closing+=("$what: service/floor=$(ratio "${window:-0}" "${floor_s:-0}") service/script=$(ratio "${s:-0}" "${p:-0}") service/peer=$(ratio "${s:-0}" "${c:-0}")")
done
echo "bench-workflows: the check took $(field check <<<"$(step_times service-encrypt.log)")s / $(field check <<<"$(step_times service-decrypt.log)")s" \
  "against a copy into memory of $(field copy-in <<<"$(step_times service-encrypt.log)")s / $(field copy-in <<<"$(step_times service-decrypt.log)")s (encrypt / decrypt)"
echo "bench-workflows: tree of $(wc -l <original.manifest) entries ($((disk_mib - 32)) MiB of xfs) on a $disk_mib MiB disk, ${extra_mib} MiB added"
wf_report_times
echo "${closing[0]}; ${closing[1]}"
# shellcheck disable=SC2154 # counted by common.sh's fail
[[ $failures -eq 0 ]] || { echo "bench-workflows.sh: $failures failure(s)"; exit 1; }
