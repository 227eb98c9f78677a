#!/bin/sh
# Guest side of workflows_slots.sh: the passphrase of each used slot
# unlocks the container through the service (which then ends with status
# 0); a wrong passphrase and a part of a right one are refused.
# shellcheck source-path=SCRIPTDIR source=workflows_guest.sh # installed in the initrd
. /usr/lib/workflows-guest.sh

ended_with() { [ "$(service_wait_end 30)" = "$1" ]; }

# unlock_slot SLOT PASSPHRASE: it opens the container; closed again after.
unlock_slot() {
  [ -f "$service_status" ] && { service_start || return 1; }
  expect "unlock-slot-$1" 200 '{"status":"ok"}' POST /encryption/unlock "$(password_body "$2")"
  vmtest_check "unlock-slot-$1-exit-0" ended_with 0
  vmtest_check "unlock-slot-$1-mapped" test -b "$mapped"
  vmtest_check "unlock-slot-$1-close" cryptsetup close "$crypt_name"
}

stage1() {
  vmtest_require service-start service_start
  expect unlock-wrong 403 '{"error":"incorrect password"}' POST /encryption/unlock \
    "$(password_body 'slot four passphrase')"
  expect unlock-prefix 403 '{"error":"incorrect password"}' POST /encryption/unlock \
    "$(password_body 'slot three')"
  vmtest_check unlock-wrong-keeps-serving service_running
  unlock_slot 7 'slot seven: the last'
  unlock_slot 3 'slot three, another one'
  unlock_slot 0 'slot zero passphrase'
}

case $1 in
  1) stage1 ;;
  *) vmtest_fail stage "unknown stage $1" ;;
esac
