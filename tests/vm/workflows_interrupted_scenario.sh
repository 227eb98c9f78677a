#!/bin/sh
# Guest side of workflows_interrupted.sh. Every disk comes from vm-nbd with
# a volatile write cache, and the service runs with vm-points preloaded, so
# that each line it logs marks its place among the disk's writes.
#   stage 1: a write-error run (vda, control vdb): the disk fails writes in
#            the container for a while during the copy back; the answer
#            must be a failure. Then the encryption that is recorded (vdc,
#            control vdd); it ends with the service's restart.
#   stage 2: the decryption that is recorded (vda, control vdb).
#   stage 3 and on: checks each disk a cut left (the list and the expected
#            manifest on the last disk, a tar): what status says, and
#            whether the disk unlocks or mounts with the whole tree.
# Every wait is bounded; a wait that runs out is the test's failure.
# shellcheck source-path=SCRIPTDIR source=workflows_guest.sh # installed in the initrd
. /usr/lib/workflows-guest.sh

passphrase="first passphrase"
mkdir -p "$persistent"

# request_in_background METHOD PATH BODY: the answer lands in /tmp/answer.
request_in_background() {
  rm -f /tmp/answer
  (
    api "$@"
    echo "$api_status $api_body" >/tmp/answer.new
    mv /tmp/answer.new /tmp/answer
  ) &
}

# wait_for_answer NAME SECONDS: prints the answer; a failure when none came.
wait_for_answer() {
  _wa_i=0
  while [ ! -f /tmp/answer ]; do
    if [ $_wa_i -ge $(($2 * 10)) ]; then
      vmtest_fail "$1" "no answer within $2 s"
      return 1
    fi
    sleep 0.1
    _wa_i=$((_wa_i + 1))
  done
  cat /tmp/answer
}

# recorded_start DISK CONTROL: the service on DISK, its log lines marked on
# CONTROL.
recorded_start() {
  disk=$1
  service_env="LD_PRELOAD=/usr/lib/vm-points.so VM_POINTS_DEVICE=$2"
  service_start
  _rs_status=$?
  service_env=
  return $_rs_status
}

# control LINE DEVICE: one line to vm-nbd.
control() {
  printf '%s\n' "$1" | dd of="$2" bs=512 count=1 conv=sync oflag=direct 2>/dev/null
}

sectors_of() { cat "/sys/class/block/${1#/dev/}/$2"; }

write_error_run() {
  crypt_name=errroot
  mapped=/dev/mapper/$crypt_name
  vmtest_require error-start recorded_start /dev/vda /dev/vdb
  # From 64 MiB on (past the info partition and the container's header) to
  # the disk's end; armed by the service's own line, before the copy back
  # writes anything.
  _we_start=67108864
  _we_size=$(($(sectors_of /dev/vda size) * 512 - _we_start))
  control "fail $_we_start $_we_size 64 copying root device contents from memory" /dev/vdb
  request_in_background POST /encryption/init "$(password_body "$passphrase")"
  _we_answer=$(wait_for_answer error-answer 300) || return 1
  vmtest_info error-answer "$_we_answer"
  case $_we_answer in
    500*) vmtest_ok error-refused ;;
    *) vmtest_fail error-refused "the conversion answered $_we_answer" ;;
  esac
  grep -E 'ERROR' "$service_log" | head -n 5 | while read -r line; do vmtest_info error-log "$line"; done
  vmtest_check error-stop service_stop
}

recorded_encryption() {
  crypt_name=vessroot
  mapped=/dev/mapper/$crypt_name
  vmtest_require enc-start recorded_start /dev/vdc /dev/vdd
  request_in_background POST /encryption/init "$(password_body "$passphrase")"
  # The service restarts the machine when it is done.
  vmtest_info enc-answer "$(wait_for_answer enc-answer 600)"
  service_wait_end 60 >/dev/null
  vmtest_fail enc-restart "the encryption ended without a restart"
}

recorded_decryption() {
  crypt_name=vessroot
  mapped=/dev/mapper/$crypt_name
  vmtest_require dec-persistent mount -t xfs /dev/vda1 "$persistent"
  vmtest_require dec-start recorded_start /dev/vda /dev/vdb
  request_in_background POST /encryption/remove "$(password_body "$passphrase")"
  vmtest_info dec-answer "$(wait_for_answer dec-answer 600)"
  service_wait_end 60 >/dev/null
  vmtest_fail dec-restart "the decryption ended without a restart"
}

# check ID DEVICE: what the disk a cut left turns out to be, as
# "VMTEST info outcome-ID OUTCOME": refused (status tells of an incomplete
# copy, and unlock refuses with it), encrypted-whole (unlocks, and the tree
# is whole, and so is the info partition once the unlock is done),
# plain-whole (mounts with the whole tree), or what else it was.
check() {
  _id=$1
  disk=$2
  crypt_name=chk$_id
  mapped=/dev/mapper/$crypt_name
  if ! service_start; then
    vmtest_info "outcome-$_id" "no-service"
    return
  fi
  api GET /encryption
  _status="$api_status $api_body"
  vmtest_info "status-$_id" "$_status"
  _outcome=other
  case $_status in
    *"holds an incomplete copy of the root filesystem"*)
      api POST /encryption/unlock "$(password_body "$passphrase")"
      case "$api_status $api_body" in
        *"holds an incomplete copy of the root filesystem"*) _outcome=refused ;;
        *) _outcome="refused-but-unlock-$api_status" ;;
      esac
      ;;
    '200 {"encrypted":true'*)
      api POST /encryption/unlock "$(password_body "$passphrase")"
      if [ "$api_status" = 200 ]; then
        # The container is open once the answer came; meanwhile the
        # service ends, as for the boot to go on.
        _outcome=$(tree_outcome encrypted "$mapped")
        _end=$(service_wait_end 120)
        [ "$_end" = 0 ] || _outcome="encrypted-unlock-ended-${_end:-never}"
        # An encryption cut before its info partition was made has it made
        # by the unlock.
        [ "$_outcome" != encrypted-whole ] || _outcome=$(info_outcome "${disk}1")
      else
        _outcome="encrypted-unlock-$api_status"
      fi
      ;;
    '200 {"encrypted":false,"can-encrypt":true'*)
      _outcome=$(tree_outcome plain "$disk")
      ;;
  esac
  # Every answer is in: its orderly stop would only cost a second.
  [ -f "$service_status" ] || service_kill
  vmtest_info "outcome-$_id" "$_outcome"
}

# service_kill: ends the service at once.
service_kill() {
  kill "$(pidof vessmark-api)" 2>/dev/null
  service_wait_end 10 >/dev/null
}

# info_outcome DEVICE: encrypted-whole when the info partition on DEVICE
# holds the initrd's authorized_keys and host keys, encrypted-info-damaged
# when not.
info_outcome() {
  mkdir -p /tmp/info
  if ! mount -t xfs -o ro "$1" /tmp/info 2>/dev/null; then
    echo encrypted-info-unmountable
    return
  fi
  _io=encrypted-whole
  cmp -s /root/.ssh/authorized_keys /tmp/info/root/.ssh/authorized_keys || _io=encrypted-info-damaged
  for _io_key in /etc/dropbear/*; do
    cmp -s "$_io_key" "/tmp/info/dropbear/${_io_key##*/}" || _io=encrypted-info-damaged
  done
  umount /tmp/info
  echo "$_io"
}

# tree_outcome KIND DEVICE: KIND-whole when the tree on DEVICE is the
# expected one, KIND-damaged (and the difference) when not.
tree_outcome() {
  mkdir -p /tmp/check
  if ! mount -t xfs -o ro "$2" /tmp/check 2>/dev/null; then
    echo "$1-unmountable"
    return
  fi
  vm-manifest /tmp/check >/tmp/check.manifest
  umount /tmp/check
  if cmp -s /checks/expected.manifest /tmp/check.manifest; then
    echo "$1-whole"
  else
    diff /checks/expected.manifest /tmp/check.manifest | head -n 4 >&2
    echo "$1-damaged"
  fi
}

stage=$1
case $stage in
  1)
    write_error_run
    recorded_encryption
    ;;
  2) recorded_decryption ;;
  *)
    last=$(ls /sys/block | grep '^vd' | sort | awk '{ n = length($0) } n >= longest { longest = n; last = $0 } END { print last }')
    mkdir -p /checks
    vmtest_require checks-list tar -xf "/dev/$last" -C /checks
    while read -r id device; do
      check "$id" "$device"
    done </checks/list
    vmtest_ok checks-done
    ;;
esac
