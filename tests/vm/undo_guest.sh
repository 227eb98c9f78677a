# shellcheck shell=sh
# Guest side: a decryption made to fail at each step before it first
# rewrites the disk is undone, so the machine is as it was: nothing mounted
# but the info partition at its place, no copy in memory (its zram device
# removed), the container closed, the status the disk's own at once, and
# the next request served as ever. Sourced by a scenario after
# workflows_guest.sh; needs the service running on the encrypted disk, with
# the info partition mounted at $persistent, and the scenario's passphrase
# of a key slot in $second.
# shellcheck disable=SC2154 # crypt_name, mapped, persistent: workflows_guest.sh; second: the scenario

_undo_cp=/usr/lib/vessmark/cp
_undo_copy="$_undo_cp.real"

zram_devices() { find /sys/block -maxdepth 1 -name 'zram*' | wc -l; }

# undo_as_before NAME: the checks after an undone decryption.
undo_as_before() {
  for _undo_point in /tmp/mnt-plain /tmp/mnt-data /tmp/mnt-info "/tmp/$crypt_name"; do
    vmtest_check "$1-unmounted-${_undo_point##*/}" not_mounted "$_undo_point"
  done
  vmtest_check "$1-no-copy" test ! -e "/tmp/$crypt_name"
  vmtest_check "$1-zram-removed" [ "$(zram_devices)" = "$_undo_zram" ]
  vmtest_check "$1-closed" test ! -e "$mapped"
  vmtest_check "$1-persistent-mounted" mounted_at "$persistent"
  expect "$1-status" 200 '{"encrypted":true,"can-encrypt":null,"messages":[]}' GET /encryption
}

# undo_row NAME ERROR: a removal that fails with ERROR (the answer's
# "error"), and the checks after it.
undo_row() {
  api POST /encryption/remove "$(password_body "$second")"
  case $api_status:$api_body in
    "500:{\"error\":\"$2\""*) vmtest_ok "$1" ;;
    *) vmtest_fail "$1" "$api_status $api_body, expected 500 $2" ;;
  esac
  undo_as_before "$1"
}

# The cp that the service runs, for one row: a script whose body is $1.
undo_fake_cp() {
  printf '#!/bin/sh\n%s\n' "$1" >"$_undo_cp" && chmod 0755 "$_undo_cp"
}

decryption_failures_undone() {
  _undo_zram=$(zram_devices)
  mv "$_undo_cp" "$_undo_copy" || return 1
  # Until a row needs the copy to succeed, it fails: a row whose own failure
  # does not come is still stopped before the disk is rewritten.
  undo_fake_cp 'echo "cp: made to fail" >&2; exit 1'

  # Mounting the opened container: no directory to mount it on.
  rmdir /tmp/mnt-data 2>/dev/null
  touch /tmp/mnt-data
  undo_row undo-mount "mounting root device failed"
  rm /tmp/mnt-data

  # Measuring: free memory taken by a tmpfs file, until a copy of the
  # container's tree no longer fits (the case that left the container
  # open): the copy in memory takes its used bytes and at least 80 MiB of
  # its own (the store's log and buffers), against 80 MiB left free, which
  # is enough for the machine.
  mkdir -p /tmp/hog
  mount -t tmpfs -o size=100% hog /tmp/hog
  sync
  echo 3 >/proc/sys/vm/drop_caches
  dd if=/dev/zero of=/tmp/hog/fill bs=1M \
    count=$(($(awk '$1 == "MemFree:" { print int($2 / 1024) }' /proc/meminfo) - 80)) 2>/dev/null
  undo_row undo-fit "device too large"
  umount /tmp/hog

  # The copy in memory cannot be made: its mkfs fails.
  mkdir -p /usr/local/sbin
  printf '#!/bin/sh\necho "mkfs: made to fail" >&2\nexit 1\n' >/usr/local/sbin/mkfs
  chmod 0755 /usr/local/sbin/mkfs
  undo_row undo-store "creating the copy in memory failed"
  rm /usr/local/sbin/mkfs

  undo_row undo-copy "copying root device contents into memory failed"
  vmtest_check undo-copy-detail grep -q 'copying root device contents into memory failed: cp: made to fail' "$service_log"

  # Something keeps the container's filesystem busy past the copy for a
  # moment: the undo detaches it, and the lock waits until it is free.
  undo_fake_cp "$_undo_copy \"\$@\" || exit
(cd /tmp/mnt-data && touch /tmp/undo-held && exec sleep 3) </dev/null >/dev/null 2>&1 &
for i in \$(seq 100); do [ -e /tmp/undo-held ] && break; sleep 0.05; done"
  rm -f /tmp/undo-held
  undo_row undo-unmount-data "unmounting encrypted device failed"
  undo_fake_cp "exec $_undo_copy \"\$@\""

  # The container held open through the lock's wait, and let go once the
  # lock has failed: the undo closes it.
  (
    while [ ! -b "$mapped" ]; do sleep 0.05; done
    exec 3<"$mapped"
    until grep -q 'locking encrypted container failed' "$service_log"; do sleep 0.1; done
  ) &
  _undo_holder=$!
  undo_row undo-lock "locking encrypted container failed"
  wait "$_undo_holder"

  # The info partition busy: it stays where the boot scripts put it.
  (cd "$persistent" && exec sleep 600) &
  _undo_holder=$!
  undo_row undo-unmount-info "unmounting info partition failed"
  kill "$_undo_holder"
  wait "$_undo_holder" 2>/dev/null

  mv "$_undo_copy" "$_undo_cp"
}
