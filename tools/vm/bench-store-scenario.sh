#!/bin/sh
# Guest side of bench-store.sh: for each kind of store in $BENCH_STORES,
# the root tree on /dev/vda (mounted read-only) is copied into the store
# with the service's copy command, flushed, and copied out again onto a
# fresh xfs on /dev/vdb; the memory it takes and the times are printed as
# "BENCH-STORE KIND key=value...". Memory figures are bytes:
#   setup   taken by the empty store (after the caches are dropped)
#   held    taken once the tree is in it and the caches are dropped: what
#           the copy in memory really costs
#   peak    the most of MemTotal - MemAvailable above the start, sampled
#           every 0.5 s during both copies (page cache that the kernel can
#           reclaim is not counted)
#   left    still taken after the store is gone
#   shmem   what tmpfs holds more once the tree is in the store (the
#           loop device's file)
#   mm_stat zram's own figures (Documentation/admin-guide/blockdev/zram.rst):
#           original and compressed bytes, memory used, ..., same-filled pages
# The figures from MemFree move by some 20 MB between runs; mm_stat and
# shmem are exact.
# Times are seconds: in = copy in and its flush (syncfs), out = copy out
# and the unmount that writes it to the disk. "tree-same" compares the
# manifests of the tree and of its copy out, without file flags (cp does
# not copy them; the service does that itself) and holes (cp makes a hole
# of every run of zero blocks).
# shellcheck source-path=SCRIPTDIR source=vmtest.sh # installed in the initrd
. /usr/lib/vmtest.sh

copy="/usr/lib/vessmark/cp -aT --preserve=xattr --sparse=always"
store=/tmp/store
mkdir -p /src /dst "$store"

meminfo() { awk -v key="$1:" '$1 == key { printf "%.0f\n", $2 * 1024 }' /proc/meminfo; }
taken() { echo $(($(meminfo MemTotal) - $(meminfo MemFree))); }
settle() {
  sync
  echo 3 >/proc/sys/vm/drop_caches
  sleep 1
}
now() { cut -d' ' -f1 /proc/uptime; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1f", b - a }'; }

# Samples MemTotal - MemAvailable into /tmp/peak until /tmp/sampling goes.
sample_peak() {
  : >/tmp/sampling
  (
    peak=0
    while [ -e /tmp/sampling ]; do
      used=$(($(meminfo MemTotal) - $(meminfo MemAvailable)))
      [ "$used" -gt "$peak" ] && peak=$used && echo "$peak" >/tmp/peak
      sleep 0.5
    done
  ) &
  sampler=$!
}
stop_sampling() {
  rm -f /tmp/sampling
  wait "$sampler"
}

module_path() { grep "/$1.ko" /etc/vm-modules | head -n 1; }

zram_id=
setup_zram() {
  zram_id=$(cat /sys/class/zram-control/hot_add) || return 1
  echo "$1" >"/sys/block/zram$zram_id/comp_algorithm" || return 1
  echo "$size" >"/sys/block/zram$zram_id/disksize" || return 1
  device=/dev/zram$zram_id
}
teardown_zram() {
  echo 1 >"/sys/block/zram$zram_id/reset" && echo "$zram_id" >/sys/class/zram-control/hot_remove
}

setup_loop() {
  truncate -s "$size" /tmp/store.img || return 1
  # The genuine losetup: busybox sh would run its own applet for "losetup".
  device=$(/usr/sbin/losetup -f --show /tmp/store.img 2>&1) || { echo "losetup: $device"; return 1; }
  # As the service does: the loop device keeps the file, which is gone
  # from the directory, and the last close frees it.
  rm /tmp/store.img
}
teardown_loop() { /usr/sbin/losetup -d "$device"; }

setup_brd() {
  rmmod brd 2>/dev/null
  insmod "$(module_path brd)" rd_nr=1 rd_size=$((size / 1024)) max_part=0 || return 1
  device=/dev/ram0
  for _ in 1 2 3 4 5 6 7 8 9 10; do [ -b "$device" ] && return 0; sleep 0.1; done
  return 1
}
teardown_brd() { rmmod brd; }

mm_stat() { [ -z "$zram_id" ] || echo " mm_stat=$(tr -s ' ' ',' <"/sys/block/zram$zram_id/mm_stat" | sed 's/^,//')"; }

bench() {
  kind=$1 device='' zram_id=''
  settle
  before=$(taken) shmem_before=$(meminfo Shmem)
  case $kind in
    tmpfs) ;;
    zram-*) setup_zram "${kind#zram-}" || { vmtest_fail "$kind" "zram setup failed"; return; } ;;
    loop) setup_loop || { vmtest_fail "$kind" "loop setup failed"; return; } ;;
    brd) setup_brd || { vmtest_fail "$kind" "brd setup failed"; return; } ;;
  esac
  if [ -n "$device" ]; then
    log=$(mkfs.xfs -f "$device" 2>&1) || { vmtest_fail "$kind" "mkfs: $log"; return; }
    mount -t xfs -o noatime "$device" "$store" || { vmtest_fail "$kind" "mount failed"; return; }
  else
    mount -t tmpfs -o mode=0700 tmpfs "$store" || return
  fi
  settle
  setup=$(($(taken) - before))

  echo "$before" >/tmp/peak
  sample_peak
  start=$(now)
  if [ "$kind" = tmpfs ]; then
    # tmpfs before 6.6 keeps no user.* attributes: what it loses is
    # reported, not fatal here.
    /usr/lib/vessmark/cp -aT --sparse=always /src "$store" 2>/tmp/cp.err
  else
    $copy /src "$store" 2>/tmp/cp.err
  fi
  status=$?
  sync -f "$store"
  end_in=$(now)
  stop_sampling
  peak_in=$(($(cat /tmp/peak) - before))
  [ $status -eq 0 ] || echo "BENCH-STORE $kind copy-in status $status: $(head -c 300 /tmp/cp.err | tr '\n' ' ')"
  settle
  held=$(($(taken) - before))
  stats=" shmem=$(($(meminfo Shmem) - shmem_before))$(mm_stat)"

  if ! mkfs.xfs -q -f /dev/vdb || ! mount -t xfs /dev/vdb /dst; then
    vmtest_fail "$kind" "target"
    return
  fi
  sample_peak
  start_out=$(now)
  $copy "$store" /dst 2>/tmp/cp.err || echo "BENCH-STORE $kind copy-out failed: $(head -c 300 /tmp/cp.err | tr '\n' ' ')"
  umount /dst
  end_out=$(now)
  stop_sampling
  peak=$(($(cat /tmp/peak) - before))

  mount -t xfs -o ro /dev/vdb /dst && vm-manifest --omit flags,sparse /dst >/tmp/out.manifest && umount /dst
  if [ "$kind" = tmpfs ]; then
    same=lossy
  elif cmp -s /tmp/src.manifest /tmp/out.manifest; then same=yes; else
    same=no
    diff /tmp/src.manifest /tmp/out.manifest | head -n 6 | cut -c 1-200
  fi

  umount "$store"
  case $kind in
    zram-*) teardown_zram ;;
    loop) teardown_loop ;;
    brd) teardown_brd ;;
  esac
  settle
  left=$(($(taken) - before))
  echo "BENCH-STORE $kind in=$(seconds "$start" "$end_in") out=$(seconds "$start_out" "$end_out")" \
    "setup=$setup held=$held peak-in=$peak_in peak=$peak left=$left tree-same=$same$stats"
  vmtest_ok "$kind"
}

mount -t xfs -o ro /dev/vda /src || { vmtest_fail source "cannot mount /dev/vda"; exit 1; }
vm-manifest --omit flags,sparse /src >/tmp/src.manifest
used=$(stat -f -c '%b %f %S' /src | awk '{ printf "%.0f\n", ($1 - $2) * $3 }')
# Room for the tree with some to spare, and at least what mkfs.xfs makes.
size=$(((used + used / 4 + (256 << 20)) / 4096 * 4096))
[ "$size" -ge $((512 << 20)) ] || size=$((512 << 20))
echo "BENCH-STORE tree used=$used store-size=$size files=$(find /src | wc -l) memory=$(meminfo MemTotal)"
for kind in $BENCH_STORES; do bench "$kind"; done
umount /src
