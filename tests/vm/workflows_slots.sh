#!/bin/bash
# Unlock against every key slot, with device-mapper: a LUKS1 container with
# different passphrases in several slots (the first slot among them and the
# last), where each passphrase opens it through the service and a wrong one
# or a part of a right one does not. One boot, on a small disk made here.
# usage: workflows_slots.sh --work DIR --manifest-bin PATH --service PATH
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=../../tools/vm/workflows-lib.sh
. "$here/../../tools/vm/workflows-lib.sh"

wf_test_start "$@"
vm_need_tools cryptsetup sgdisk

# The encrypted layout as an encryption makes it, on a small disk:
# partition 1 from 4 MiB, partition 2 (the container, with vessmark's
# cipher and key size) from 52 MiB; the service takes no other as
# encrypted. Few PBKDF2 iterations: each unlock tries every slot.
truncate -s 64M disk.img
sgdisk --clear -a 8192 -n 1:0:48M -N 2 disk.img >/dev/null
truncate -s 8M data.img
printf %s 'slot zero passphrase' |
  cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 --key-size 256 \
    --pbkdf-force-iterations 1000 --batch-mode --key-file=- --key-slot 0 data.img
add_slot() {  # SLOT PASSPHRASE
  printf %s "$2" >new.key
  printf %s 'slot zero passphrase' |
    cryptsetup luksAddKey --pbkdf-force-iterations 1000 --key-file=- --new-key-slot "$1" data.img new.key
  rm -f new.key
}
add_slot 3 'slot three, another one'
add_slot 7 'slot seven: the last'
dd if=data.img of=disk.img bs=1M seek=52 conv=notrunc status=none

wf_login_material login
wf_build_initrd initrd.img "$here/workflows_slots_scenario.sh" "$service" "$manifest_bin" login cryptsetup

wf_boot boot1 1 0 --disk disk.img
wf_results boot1 unlock-wrong unlock-prefix unlock-wrong-keeps-serving \
  unlock-slot-0 unlock-slot-0-exit-0 unlock-slot-0-mapped unlock-slot-0-close \
  unlock-slot-3 unlock-slot-3-exit-0 unlock-slot-3-mapped unlock-slot-3-close \
  unlock-slot-7 unlock-slot-7-exit-0 unlock-slot-7-mapped unlock-slot-7-close
wf_finish
