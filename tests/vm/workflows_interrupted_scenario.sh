#!/bin/sh
# Guest side of workflows_interrupted.sh. Stage N (1-6) first checks disk
# N-1, cut in the boot before, and then starts a conversion on disk N and
# cuts the power at the point that disk is named for; stage 7 checks the
# last disk and self-destructs an interrupted encryption.
# shellcheck source-path=SCRIPTDIR source=workflows_guest.sh # installed in the initrd
. /usr/lib/workflows-guest.sh

passphrase="first passphrase"
names="enc-repartition enc-copy enc-clear dec-repartition dec-copy dec-clear"
mkdir -p "$persistent"

# name_of N / disk_of N: the cut and the disk of stage N (1-6).
name_of() { echo "$names" | cut -d' ' -f"$1"; }
disk_of() { echo "/dev/vd$(echo abcdef | cut -c"$1")"; }

# wait_for_log TEXT: until the service has logged TEXT (at most 300 s).
wait_for_log() {
  _wi_i=0
  while ! grep -qF "$1" "$service_log"; do
    [ $_wi_i -lt 3000 ] || return 1
    sleep 0.1
    _wi_i=$((_wi_i + 1))
  done
}

# cut_power NAME: the power goes, as in a power cut: no sync, no unmount.
cut_power() {
  vmtest_ok "cut-$1"
  echo o >/proc/sysrq-trigger
  sleep 60
  vmtest_fail "cut-$1" "the machine did not power off"
  exit 1
}

entries() { find "$1" 2>/dev/null | wc -l; }

# half_copied NAME DIR: waits until DIR holds half the entries of the
# copy in memory, then reports whether the copy still runs.
half_copied() {
  _hc_total=$(entries "/tmp/$crypt_name")
  _hc_i=0
  while [ "$(entries "$2")" -lt $((_hc_total / 2)) ] && [ $_hc_i -lt 3000 ]; do
    sleep 0.05
    _hc_i=$((_hc_i + 1))
  done
  vmtest_info "$1-entries" "$(entries "$2") of $_hc_total"
  vmtest_check "cut-$1-during-copy" test ! -f /tmp/cut.answer
}

# request_in_background METHOD PATH BODY: the answer lands in /tmp/cut.answer.
request_in_background() {
  rm -f /tmp/cut.answer
  (
    api "$@"
    echo "$api_status $api_body" >/tmp/cut.answer.new
    mv /tmp/cut.answer.new /tmp/cut.answer
  ) &
}

wait_for_answer() {
  _wa_i=0
  while [ ! -f /tmp/cut.answer ] && [ $_wa_i -lt 3000 ]; do
    sleep 0.1
    _wa_i=$((_wa_i + 1))
  done
  cat /tmp/cut.answer 2>/dev/null
}

mark_block() { dd if="$disk" bs=4096 skip=256 count=1 2>/dev/null | head -c 43; }
label() { blkid -p -s LABEL -o value "$disk"; }

start_cut() {
  name=$1
  disk=$2
  case $name in
    dec-*) vmtest_require "$name-persistent" mount -t xfs "${disk}1" "$persistent" ;;
  esac
  vmtest_require "$name-start" service_start
  case $name in
    enc-*) request_in_background POST /encryption/init "$(password_body "$passphrase")" ;;
    dec-*) request_in_background POST /encryption/remove "$(password_body "$passphrase")" ;;
  esac
  case $name in
    enc-repartition)
      wait_for_log "running partprobe"
      cut_power "$name"
      ;;
    dec-repartition)
      wait_for_log "creating filesystem on unencrypted device"
      cut_power "$name"
      ;;
    enc-copy)
      wait_for_log "copying root device contents from memory"
      half_copied "$name" /tmp/mnt-data
      cut_power "$name"
      ;;
    dec-copy)
      wait_for_log "copying root device contents from memory"
      half_copied "$name" /tmp/mnt-plain
      cut_power "$name"
      ;;
    enc-clear)
      # The container held open: its lock, the step before the clear, fails
      # with every byte written and unmounted.
      wait_for_log "mounting new filesystem"
      (exec sleep 1000) 3<"$mapped" &
      vmtest_check "cut-$name-failed" [ "$(wait_for_answer)" = '500 {"error":"locking container failed"}' ]
      vmtest_check "cut-$name-mark-stands" [ "$(mark_block)" = "vessmark conversion in progress
encryption" ]
      cut_power "$name"
      ;;
    dec-clear)
      # The new filesystem held busy: its unmount, the step before the
      # clear, fails after the whole copy.
      wait_for_log "mounting new filesystem"
      while ! mounted_at /tmp/mnt-plain; do sleep 0.05; done
      (cd /tmp/mnt-plain && exec sleep 1000) &
      vmtest_check "cut-$name-failed" \
        [ "$(wait_for_answer)" = '500 {"error":"unmounting unencrypted device failed"}' ]
      vmtest_check "cut-$name-mark-stands" [ "$(label)" = vessmark-dec ]
      cut_power "$name"
      ;;
  esac
}

# check_cut NAME DISK: what the next boot of an interrupted disk answers.
check_cut() {
  name=$1
  disk=$2
  case $name in
    enc-*) kind=encryption ;;
    *) kind=decryption ;;
  esac
  text="the last $kind was interrupted: the disk holds an incomplete copy of the root filesystem, and its data must come from the backup"
  refusal="{\"error\":\"$text\"}"
  vmtest_require "$name-start" service_start
  api GET /encryption
  # The members this is about; others may come beside them.
  case "$api_status $api_body" in
    *'"can-encrypt":null'* | *'"can-encrypt":false'*) can_encrypt=ok ;;
    *) can_encrypt="" ;;
  esac
  case "$api_status $api_body" in
    "200 "*"\"messages\":[\"$text\"]"*)
      if [ -n "$can_encrypt" ]; then
        vmtest_ok "$name-status"
        vmtest_info "$name-status" "$api_body"
      else
        vmtest_fail "$name-status" "can-encrypt: $api_body"
      fi
      ;;
    *) vmtest_fail "$name-status" "$api_status $api_body" ;;
  esac
  expect "$name-unlock" 500 "$refusal" POST /encryption/unlock "$(password_body "$passphrase")"
  expect "$name-init" 500 "$refusal" POST /encryption/init "$(password_body "$passphrase")"
  expect "$name-remove" 500 "$refusal" POST /encryption/remove "$(password_body "$passphrase")"
  vmtest_check "$name-closed" test ! -e "$mapped"
  vmtest_require "$name-stop" service_stop
}

stage=$1
case $stage in
  [1-6])
    if [ "$stage" -gt 1 ]; then check_cut "$(name_of $((stage - 1)))" "$(disk_of $((stage - 1)))"; fi
    start_cut "$(name_of "$stage")" "$(disk_of "$stage")"
    ;;
  7)
    check_cut "$(name_of 6)" "$(disk_of 6)"
    disk=$(disk_of 3)
    vmtest_require selfdestruct-start service_start
    expect selfdestruct 200 '{"status":"ok"}' POST /encryption/selfdestruct
    service_wait_end 60 >/dev/null
    vmtest_fail selfdestruct-poweroff "the service did not power the machine off"
    ;;
  *) vmtest_fail stage "unknown stage $stage" ;;
esac
