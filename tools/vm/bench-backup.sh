#!/bin/bash
# Benchmark of backup and restore through vessmark-client in the VM
# (figures, not a test), next to plain GNU tar on the same content, in one
# boot: the backup of the plain root streamed through the service and the
# client into a file, against tar's own archive of the same read-only mount
# (the same options) into a file on the same disk; the restore's two parts,
# the archive sent into memory (checked as it comes), and the whole restore
# to a plain disk from a script (sent into memory again, unpacked and
# checked, the disk rewritten, copied back and compared, up to the answer
# before the restart), against a plain tar -x of
# the same archive onto a fresh xfs on another disk, flushed.
#
# usage: bench-backup.sh --work DIR --service PATH --manifest-bin PATH [--extra-mib N]
#   --extra-mib N   add an N MiB file of random data to the tree (default 0)
# Times are seconds in the guest (TCG: compare ratios within one run); rates
# are the archive's bytes per second.
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=workflows-lib.sh
. "$here/workflows-lib.sh"

work="" service="" manifest_bin="" extra_mib=0
while [[ $# -gt 0 ]]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --service) service=$2; shift 2 ;;
    --manifest-bin) manifest_bin=$2; shift 2 ;;
    --extra-mib) extra_mib=$2; shift 2 ;;
    -h | --help) sed -n '2,16p' "$0"; exit 0 ;;
    *) vm_die "unknown argument: $1 (see --help)" ;;
  esac
done
[[ -n $work && -x $service && -x $manifest_bin ]] || vm_die "need --work, --service and --manifest-bin (see --help)"
[[ $extra_mib =~ ^[0-9]+$ ]] || vm_die "--extra-mib takes a number"
vm_need_root
service=$(realpath "$service") manifest_bin=$(realpath "$manifest_bin")
client=$(dirname "$service")/src/client/vessmark-client
[[ -x $client ]] || vm_die "no client at $client"

mkdir -p "$work"
cd "$work"
adds=()
if [[ $extra_mib -gt 0 ]]; then
  head -c $((extra_mib << 20)) /dev/urandom >extra.bin
  adds=(--add "$PWD/extra.bin:/srv/extra.bin")
fi
size=$((extra_mib * 2 + 700))
"$here/make-root-image.sh" --output root.img --size ${size}M --manifest original.manifest \
  --manifest-bin "$manifest_bin" "${adds[@]}"
truncate -s $((extra_mib * 3 + 400))M store.img
mkfs.xfs -q -f store.img
truncate -s ${size}M scratch.img
wf_login_material login
wf_build_initrd initrd.img "$here/bench-backup-scenario.sh" "$service" "$manifest_bin" login \
  --file original.manifest:/expected.manifest --binary "$client:/usr/bin/vessmark-client"
memory=$((2048 + extra_mib * 3))
wf_boot bench 1 10 --disk root.img --disk store.img --disk scratch.img --memory "$memory"
wf_results bench backup plain-tar plain-untar upload restore-plain-sent
info() { wf_info bench "$1"; }
bytes=$(info archive-bytes)
rate() { awk -v b="$bytes" -v s="$1" 'BEGIN { if (s > 0) printf "%.1f MiB/s", b / s / 1048576; else print "-" }'; }
echo "bench-backup: archive $bytes bytes (tar's own: $(info plain-bytes) bytes), tree $(info used-bytes) bytes used"
printf '  %-28s %8s s  %s\n' \
  "backup (service, client)" "$(info backup-seconds)" "$(rate "$(info backup-seconds)")" \
  "tar -c of the same mount" "$(info plain-tar-seconds)" "$(rate "$(info plain-tar-seconds)")" \
  "restore: into memory" "$(info upload-seconds)" "$(rate "$(info upload-seconds)")" \
  "restore plain, all of it" "$(info restore-plain-seconds)" "$(rate "$(info restore-plain-seconds)")" \
  "tar -x onto a fresh xfs" "$(info plain-untar-seconds)" "$(rate "$(info plain-untar-seconds)")"
echo "backup/tar=$(awk -v a="$(info backup-seconds)" -v b="$(info plain-tar-seconds)" 'BEGIN { printf "%.2f", a / b }')" \
  "restore/tar=$(awk -v r="$(info restore-plain-seconds)" -v b="$(info plain-untar-seconds)" 'BEGIN { printf "%.2f", r / b }')"
