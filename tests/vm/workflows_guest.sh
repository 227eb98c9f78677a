# shellcheck shell=sh
# Guest side of the workflow tests (busybox sh): runs vessmark-api on the
# VM's disk the way the boot scripts do and talks to it with curl. Source
# with ". /usr/lib/workflows-guest.sh"; it sources vmtest.sh.
# shellcheck source-path=SCRIPTDIR source=../../tools/vm/vmtest.sh # installed in the initrd
. /usr/lib/vmtest.sh

# shellcheck disable=SC2034 # the scenarios use them
{
  disk=/dev/vda
  crypt_name=vessroot
  mapped=/dev/mapper/$crypt_name
  persistent=/conf/persistent
}
api_base=http://127.0.0.1:8000/vessmark/v0
service_log=/tmp/service.log
service_status=/tmp/service.status

# service_start [OPTION...]: starts the service in the background, with
# the options given, its console output shown and kept in $service_log;
# returns once it listens (a minute at most: a loaded host slows TCG
# guests many times over). $service_env: NAME=VALUE words for its
# environment alone.
service_start() {
  rm -f "$service_status"
  (
    # shellcheck disable=SC2086 # words
    env ${service_env:-} vessmark-api --root-device="$disk" --crypt-name="$crypt_name" "$@" 2>&1
    echo $? >"$service_status"
  ) | tee "$service_log" &
  _ws_i=0
  while [ $_ws_i -lt 600 ]; do
    curl -s -o /dev/null http://127.0.0.1:8000/ && return 0
    [ -f "$service_status" ] && break
    sleep 0.1
    _ws_i=$((_ws_i + 1))
  done
  vmtest_fail service-start "the service did not start listening within 60 s"
  return 1
}

service_running() {
  [ ! -f "$service_status" ] && curl -s -o /dev/null http://127.0.0.1:8000/
}

# service_wait_end SECONDS: prints the service's exit status once it ended
# within SECONDS; fails otherwise.
service_wait_end() {
  _ws_i=0
  while [ ! -f "$service_status" ] && [ $_ws_i -lt $(($1 * 10)) ]; do
    sleep 0.1
    _ws_i=$((_ws_i + 1))
  done
  [ -f "$service_status" ] && cat "$service_status"
}

# service_stop: ends the service through its stop FIFO; true on status 0.
service_stop() {
  echo stop >/tmp/vessmark-api-stop
  [ "$(service_wait_end 60)" = 0 ]
}

# api METHOD PATH [JSON]: sets $api_status and $api_body.
api() {
  if [ $# -ge 3 ]; then
    api_status=$(curl -s -o /tmp/api.body -w '%{http_code}' -X "$1" \
      -H 'Content-Type: application/json' --data-binary "$3" "$api_base$2")
  else
    api_status=$(curl -s -o /tmp/api.body -w '%{http_code}' -X "$1" "$api_base$2")
  fi
  api_body=$(cat /tmp/api.body)
}

# expect NAME STATUS BODY METHOD PATH [JSON]: one request and its exact answer.
expect() {
  _ws_name=$1 _ws_status=$2 _ws_body=$3
  shift 3
  api "$@"
  if [ "$api_status" = "$_ws_status" ] && [ "$api_body" = "$_ws_body" ]; then
    vmtest_ok "$_ws_name"
  else
    vmtest_fail "$_ws_name" "$1 $2: $api_status $api_body, expected $_ws_status $_ws_body"
    return 1
  fi
}

password_body() { printf '{"password": "%s"}' "$1"; }

# timed NAME COMMAND...: runs COMMAND and reports its duration in seconds.
timed() {
  _ws_timed=$1
  shift
  _ws_start=$(vmtest_uptime)
  "$@"
  _ws_result=$?
  vmtest_info "$_ws_timed" "$(awk -v a="$_ws_start" -v b="$(vmtest_uptime)" 'BEGIN { printf "%.1f", b - a }')"
  return $_ws_result
}

# expect_restart: after a finishing answer with the reboot flag, the service
# restarts the machine; reaching the end of this wait is a failure.
expect_restart() {
  _ws_end=$(service_wait_end 60)
  vmtest_fail restart "the service did not restart the machine (status ${_ws_end:-none})"
  exit 1
}

# Bytes in use and in all (statvfs) on the filesystem at a mount point. A
# read-only xfs makes no per-AG reservations, so its used bytes are those
# of the files and their metadata alone.
used_bytes() { stat -f -c '%b %f %S' "$1" | awk '{ printf "%.0f\n", ($1 - $2) * $3 }'; }
total_bytes() { stat -f -c '%b %S' "$1" | awk '{ printf "%.0f\n", $1 * $2 }'; }

mounted_at() { grep -q " $1 " /proc/mounts; }

# The disk's signature, for "the disk is unchanged": type and UUID of what
# is on the whole device, and whether the kernel sees partitions.
disk_signature() {
  blkid -p -o export "$disk" | grep -E '^(TYPE|UUID|PTTYPE)='
  _ws_count=0
  for _ws_partition in /sys/block/vda/vda[0-9]*; do
    [ -e "$_ws_partition" ] && _ws_count=$((_ws_count + 1))
  done
  echo "partitions=$_ws_count"
}

# hide_tool PROGRAM / restore_tool PROGRAM: takes a genuine program out of
# the initrd and puts it back. Busybox's shell runs its own applet of the
# same name where it has one (partprobe, cp, mkdir), so hide only others.
hide_tool() {
  _ws_path=$(which "$1") || return 1
  echo "$_ws_path" >"/tmp/hidden-$1.path"
  mv "$_ws_path" "/tmp/hidden-$1" && [ ! -e "$_ws_path" ]
}
restore_tool() { mv "/tmp/hidden-$1" "$(cat "/tmp/hidden-$1.path")"; }

# slow_tool NAME SECONDS: NAME sleeps SECONDS before it runs, until
# restore_tool NAME. Not for a busybox applet: the shell runs the applet
# whatever is on PATH.
slow_tool() {
  hide_tool "$1" || return 1
  printf '#!/bin/sh\nsleep %s\nexec /tmp/hidden-%s "$@"\n' "$2" "$1" >"$(cat "/tmp/hidden-$1.path")" &&
    chmod 0755 "$(cat "/tmp/hidden-$1.path")"
}
