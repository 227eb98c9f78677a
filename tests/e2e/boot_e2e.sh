#!/bin/bash
# The real boot path, end to end: an initrd made by mkinitramfs with the
# package's hook, boot scripts, conf-hook and programs, unpacked from its
# .deb (through a private configuration directory),
# Debian's kernel in qemu (TCG), SSH from the host through user-mode
# networking to the initrd's dropbear, whose forced command runs the client.
#   1. plain disk, no operator: the boot goes on into the root after the wait;
#   2. plain disk: log in, status, init with the passphrase on stdin; the
#      machine restarts;
#   3. encrypted disk, with an initrd whose own keys are different ones: the
#      info partition's keys let the operator in; a key is added, a wrong
#      passphrase is refused, the right one unlocks, and the root on the
#      opened container is booted;
#   4. the key added in 3 logs in on the next boot, and unlocks again while
#      a second session polls `status` once a second, and the boot goes on;
#      with vessmark.hostkeys=initrd, initrd B shows its own host keys, not
#      the info partition's;
#   5. the disk is decrypted again (which unmounts the info partition that
#      the boot script mounted), and the machine restarts; a second session
#      sees the decryption in `status`, and its `boot` is refused;
#   6. plain again: initrd B's own key counts now, and `boot` goes on into
#      the plain root.
# usage: boot_e2e.sh --work DIR --deb PATH --init PATH [--kver VERSION]
# (--deb: the vessmark .deb, or a directory holding one)
# Exit status: 0 all stages passed, 1 a stage failed (an answer 404
# "Unknown endpoint" among them), 77 skipped (not root), 2 usage or set-up
# error.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=initrd.sh
. "$(dirname "${BASH_SOURCE[0]}")/initrd.sh"

work="" deb="" init="" kver="" kernel=""  # set by e2e_test_start, e2e_kernel
e2e_test_start "--work DIR --deb PATH --init PATH" "work deb init" "init" -- "$@"
init_bin=$init
vm_need_tools dpkg-deb mkinitramfs qemu-system-x86_64 ssh ssh-keygen dropbearkey timeout ss
e2e_kernel

crypt_name=e2eroot
passphrase='correct horse, battery staple'
wait_seconds=30
append="console=ttyS0 panic=-1 loglevel=4 ip=dhcp vessmark.root=/dev/vda vessmark.name=$crypt_name vessmark.wait=$wait_seconds"

qemu_pid=""
stop_vm() {
  if [[ -n $qemu_pid ]]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=""
  fi
}
trap stop_vm EXIT

note() {
  echo "boot_e2e: $*"
}

# --- The two initrds ------------------------------------------------------
# A: the machine's keys (operator key k1, host keys A). B: made after the
# machine was encrypted, with other keys (operator key k3, host keys B): on an
# encrypted disk the info partition's keys must win over them.
for key in k1 k2 k3; do ssh-keygen -q -t ed25519 -N '' -C "e2e-$key" -f "$work/$key"; done

make_initrd() {
  local name=$1 operator_key=$2
  mkdir -p "$work/vessmark-$name"
  cp "$operator_key.pub" "$work/vessmark-$name/authorized_keys"
  e2e_make_initrd "$work" "$name" "$kver" "$work/package" ||
    { cat "$work/mkinitramfs-$name.log"; vm_die "mkinitramfs failed for initrd $name"; }
}
e2e_unpack_deb "$deb" "$work/package"
started=$(date +%s)
make_initrd A "$work/k1"
make_initrd B "$work/k3"
# The operator's known_hosts, one per initrd, under a fixed alias, since the
# forwarded port changes per boot.
for name in A B; do
  for host_key in "$work/vessmark-$name"/dropbear/dropbear_*_host_key; do
    echo "vessmark-e2e $(dropbearkey -y -f "$host_key" | grep -E '^(ssh|ecdsa)-' | cut -d' ' -f1,2)"
  done >"$work/known_hosts-$name"
done
note "initrds built in $(($(date +%s) - started))s ($(du -h initrd-A.img | cut -f1) each)"

# --- The disk ---------------------------------------------------------------
# One xfs filesystem over the whole 700 MB device, with the test's init, the
# mount points initramfs-tools moves /proc and /sys to, and the
# /root/.ssh/authorized_keys that the encryption requires.
mkdir -p "$work/empty"
cp "$init_bin" "$work/init"
"$project/tools/vm/make-root-image.sh" --output "$work/disk.img" --size 700M \
  --add "$work/init:/usr/sbin/init" --add "$work/empty:/proc" --add "$work/empty:/sys" >/dev/null

# --- Running the machine ----------------------------------------------------
port="" log="" boot_started=""
# start_vm STAGE INITRD [ARGS]: ARGS after the common kernel command line.
start_vm() {
  local stage=$1 initrd=$2 more=${3:-}
  log=$work/console-$stage.log
  for _ in 1 2 3 4 5; do
    port=$((20000 + RANDOM % 40000))
    [[ -z $(ss -Htln "sport = :$port") ]] || continue
    : >"$log"
    boot_started=$(date +%s.%N)
    timeout -k 10 600 qemu-system-x86_64 -accel tcg -cpu max,-erms -m 2048 -smp 2 \
      -nodefaults -nographic -no-reboot -serial "file:$log" \
      -kernel "$kernel" -initrd "$initrd" -append "$append${more:+ $more}" \
      -drive "file=$work/disk.img,format=raw,if=virtio,cache=unsafe" \
      -netdev "user,id=n0,hostfwd=tcp:127.0.0.1:$port-:22" -device virtio-net-pci,netdev=n0 \
      </dev/null >"$work/qemu-$stage.out" 2>&1 &
    qemu_pid=$!
    e2e_running "$qemu_pid" "$work/qemu-$stage.out" && return 0
    qemu_pid=""
  done
  vm_die "no free port for qemu's forwarding"
}

seconds_since() {
  echo "$(date +%s.%N) $1" | awk '{ printf "%.1f", $1 - $2 }'
}

# How the machine ended: poweroff, restart, panic or timeout.
vm_end=""
wait_vm_end() {
  local limit=$1 waited=0
  while kill -0 "$qemu_pid" 2>/dev/null; do
    if [[ $waited -ge $limit ]]; then
      stop_vm
      vm_end=timeout
      return 0
    fi
    sleep 1
    waited=$((waited + 1))
  done
  wait "$qemu_pid" || true
  qemu_pid=""
  if grep -q 'Rebooting automatically due to panic=\|Kernel panic' "$log"; then
    vm_end=panic
  elif grep -q 'reboot: Restarting system' "$log"; then
    vm_end=restart
  elif grep -q 'reboot: Power down' "$log"; then
    vm_end=poweroff
  else
    vm_end=unknown
  fi
}

show_console() {
  echo "----- console of $1 (last 80 lines) -----"
  tail -n 80 "$log" | tr -d '\r'
  echo "-----"
}

# ssh_as KEY COMMAND...: what the operator types after `ssh root@HOST`. The
# host keys are those of initrd A, also while the disk is encrypted, when
# they come from the info partition.
known_hosts=$work/known_hosts-A
ssh_as() {
  local key=$1
  shift
  ssh -o BatchMode=yes -o IdentitiesOnly=yes -o ConnectTimeout=20 -o LogLevel=ERROR \
    -o StrictHostKeyChecking=yes -o HostKeyAlias=vessmark-e2e -o "UserKnownHostsFile=$known_hosts" \
    -o ServerAliveInterval=10 -i "$key" -p "$port" root@127.0.0.1 "$@"
}

# passphrase_to KEY PASSPHRASE COMMAND...: the command with the passphrase on
# its standard input; its exit status in $sent_status.
sent_status=""
passphrase_to() {
  local key=$1 text=$2
  shift 2
  set +e
  printf '%s' "$text" | ssh_as "$key" "$@" 2>"$work/ssh.err"
  sent_status=$?
  set -e
  cat "$work/ssh.err" >&2
}

# unlock_and_boot STAGE KEY: the right passphrase, and the boot goes on into
# the root on the opened container.
unlock_and_boot() {
  local stage=$1 key=$2
  passphrase_to "$key" "$passphrase" unlock
  # The boot may end the session before its exit status comes through.
  [[ $sent_status -eq 0 || $sent_status -eq 255 ]] || fail "stage $stage: unlock failed with status $sent_status"
  finish_boot "$stage" poweroff 240 || return 1
  console_has "$marker_crypt" ||
    { fail "stage $stage: the root on the opened container was not booted"; show_console "stage $stage"; return 1; }
}

# Waits until KEY can log in (the forced command answers `help`).
wait_for_ssh() {
  local key=$1 limit=240 waited=0
  while ! ssh_as "$key" help >/dev/null 2>&1; do
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    [[ $waited -lt $limit ]] || return 1
    sleep 2
    waited=$((waited + 2))
  done
  note "SSH answered $(seconds_since "$boot_started")s after the start of the boot"
}

# Waits until TEXT is on the console; the host's time then in $seen_at.
seen_at=""
wait_for_console() {
  local text=$1 limit=$2 waited=0
  until console_has "$text"; do
    kill -0 "$qemu_pid" 2>/dev/null || return 1
    [[ $waited -lt $((limit * 2)) ]] || return 1
    sleep 0.5
    waited=$((waited + 1))
  done
  seen_at=$(date +%s.%N)
}

console_has() {
  tr -d '\r' <"$log" | grep -q -- "$1"
}

boot_times=()
finish_boot() {
  local stage=$1 expected=$2 limit=${3:-300}
  wait_vm_end "$limit"
  local took
  took=$(seconds_since "$boot_started")
  boot_times+=("stage $stage: ${took}s ($vm_end)")
  note "boot of stage $stage took ${took}s and ended with $vm_end"
  if [[ $vm_end != "$expected" ]]; then
    fail "stage $stage: the machine ended with $vm_end, expected $expected"
    show_console "stage $stage"
    return 1
  fi
}

report() {
  note "boot times: ${boot_times[*]}"
  stop_vm
  if [[ $failures -ne 0 ]]; then
    note "$failures failure(s)"
    exit 1
  fi
  note "all stages passed"
  exit 0
}

marker_plain="E2E-INIT: root=/dev/vda fstype=xfs hostname=vessmark-test"
marker_crypt="E2E-INIT: root=/dev/mapper/$crypt_name fstype=xfs hostname=vessmark-test"

# --- Stage 1: plain disk, nobody logs in --------------------------------------
note "stage 1: plain disk, no operator; the boot goes on after ${wait_seconds}s"
start_vm 1 "$work/initrd-A.img"
if finish_boot 1 poweroff 240; then
  console_has "$marker_plain" || { fail "stage 1: the plain root was not booted"; show_console "stage 1"; }
  console_has "the wait of $wait_seconds seconds is over and no conversion runs" ||
    fail "stage 1: the boot did not go on by the wait"
fi
[[ $failures -eq 0 ]] || report

# --- Stage 2: plain disk, the operator encrypts it ----------------------------
note "stage 2: plain disk; status, then init, started just before the wait runs out"
start_vm 2 "$work/initrd-A.img"
wait_for_console "is not encrypted: the boot goes on in $wait_seconds seconds" 240 ||
  { fail "stage 2: the wait did not begin"; show_console "stage 2"; report; }
wait_began=$seen_at
wait_for_ssh "$work/k1" || { fail "stage 2: no SSH login with k1"; show_console "stage 2"; report; }
keys=$(ssh_as "$work/k1" ssh-keys list --json) || fail "stage 2: ssh-keys list failed"
[[ $keys == *"$(cut -d' ' -f2 "$work/k1.pub")"* ]] || fail "stage 2: ssh-keys list does not show k1: $keys"
status=$(ssh_as "$work/k1" status --json 2>"$work/ssh.err") ||
  { fail "stage 2: status failed: $(cat "$work/ssh.err")"; show_console "stage 2"; report; }
note "stage 2: status: $status"
[[ $status == *'"encrypted": false'* || $status == *'"encrypted":false'* ]] || fail "stage 2: status does not say unencrypted"
# The wait runs out during the conversion, which must hold the boot: the
# init begins 6 seconds before; it takes longer (the 2 s pause after
# partprobe and two passphrase derivations alone come near that).
pause=$(echo "$wait_began $wait_seconds $(date +%s.%N)" | awk '{ p = $1 + $2 - 6 - $3; print (p > 0 ? p : 0) }')
sleep "$pause"
conversion_started=$(date +%s.%N)
passphrase_to "$work/k1" "$passphrase" init --yes
init_status=$sent_status
note "stage 2: init ended with status $init_status after $(seconds_since "$conversion_started")s"
# The restart may cut the session before its exit status comes through.
[[ $init_status -eq 0 || $init_status -eq 255 ]] || fail "stage 2: init failed with status $init_status"
if finish_boot 2 restart 400; then
  console_has "rebooting..." || fail "stage 2: the service did not restart the machine"
  ! console_has "E2E-INIT:" || fail "stage 2: the boot went on during the conversion"
  console_has "the wait is over, but a conversion has started: the boot waits for it" ||
    fail "stage 2: the wait did not run out during the conversion, or did not say it held the boot"
fi
[[ $failures -eq 0 ]] || report

# --- Stage 3: encrypted disk, an initrd with other keys -----------------------
note "stage 3: encrypted disk; keys from the info partition, wrong and right passphrase"
start_vm 3 "$work/initrd-B.img"
# k1 and host keys A are on the info partition; initrd B knows only k3 and B.
wait_for_ssh "$work/k1" ||
  { fail "stage 3: no SSH login with k1 and host key A (the info partition's)"; show_console "stage 3"; report; }
if ssh_as "$work/k3" help >/dev/null 2>&1; then
  fail "stage 3: initrd B's own key k3 logs in, though the info partition's keys replace it"
fi
# >>> console line of an encrypted boot
console_has "vessmark: the disk is encrypted; unlock with: ssh -t root@10.0.2.15 unlock" ||
  fail "stage 3: the console does not say how to unlock (ssh -t root@10.0.2.15 unlock)"
# <<< console line of an encrypted boot
status=$(ssh_as "$work/k1" status --json) || fail "stage 3: status failed"
[[ $status == *'"encrypted": true'* || $status == *'"encrypted":true'* ]] || fail "stage 3: status does not say encrypted: $status"
ssh_as "$work/k1" ssh-keys add <"$work/k2.pub" || fail "stage 3: ssh-keys add failed"
passphrase_to "$work/k1" "not the passphrase" unlock
[[ $sent_status -eq 3 ]] || fail "stage 3: a wrong passphrase gave status $sent_status, expected 3"
if unlock_and_boot 3 "$work/k1"; then
  console_has "SSH keys saved on the info partition" || fail "stage 3: the added key was not saved"
fi
[[ $failures -eq 0 ]] || report

# --- Stage 4: the added key on the next boot ----------------------------------
note "stage 4: encrypted disk, vessmark.hostkeys=initrd; the key added in stage 3 logs in"
known_hosts=$work/known_hosts-B
start_vm 4 "$work/initrd-B.img" vessmark.hostkeys=initrd
wait_for_ssh "$work/k2" ||
  { fail "stage 4: no SSH login with k2, added in stage 3"; show_console "stage 4"; report; }
keys=$(ssh_as "$work/k2" ssh-keys list --json) || fail "stage 4: ssh-keys list failed"
[[ $keys == *"$(cut -d' ' -f2 "$work/k1.pub")"* && $keys == *"$(cut -d' ' -f2 "$work/k2.pub")"* ]] ||
  fail "stage 4: ssh-keys list does not show k1 and k2: $keys"
# --- status beside the unlock (begin) -------------------------------------------
# A second session polls `status` once a second while the operator unlocks,
# as a fleet tool does: every poll ends within a bound (answered, refused
# as busy, or without an answer once the service has ended), and the boot
# goes on. A poll that waited inside the service for the disk used to hold
# the service's end, and with it the boot, for good.
poll_status_during_unlock() {
  local started code took
  while kill -0 "$qemu_pid" 2>/dev/null; do
    started=$(date +%s.%N)
    set +e
    timeout 90 ssh -o BatchMode=yes -o IdentitiesOnly=yes -o ConnectTimeout=20 -o LogLevel=ERROR \
      -o StrictHostKeyChecking=yes -o HostKeyAlias=vessmark-e2e -o "UserKnownHostsFile=$known_hosts" \
      -i "$work/k1" -p "$port" root@127.0.0.1 status >>"$work/polls.out" 2>&1
    code=$?
    set -e
    took=$(seconds_since "$started")
    echo "$code $took" >>"$work/polls"
    sleep 1
  done
}
rm -f "$work/polls" "$work/polls.out"
poll_status_during_unlock &
poller=$!
sleep 3  # a poll or two before the unlock, as the fleet tool's
unlock_and_boot 4 "$work/k2" || true
wait "$poller" || true
polls=$(wc -l <"$work/polls")
slowest=$(awk '$2 > m { m = $2 } END { print m + 0 }' "$work/polls")
note "stage 4: $polls status polls beside the unlock, the slowest took ${slowest}s; exit statuses: $(awk '{ print $1 }' "$work/polls" | sort | uniq -c | tr -s ' \n' ' ')"
[[ $polls -ge 3 ]] || fail "stage 4: only $polls status polls ran beside the unlock"
# ssh's login under TCG takes seconds, the service's wait for the disk at most 5.
awk '$2 >= 60 { bad = 1 } END { exit bad }' "$work/polls" ||
  { fail "stage 4: a status poll beside the unlock took ${slowest}s"; cat "$work/polls.out"; }
grep -q "busy with another operation\|another operation is in progress" "$work/polls.out" ||
  note "stage 4: no poll met the unlock itself (it holds the disk only while its passphrase is tried)"
# --- status beside the unlock (end) ---------------------------------------------
known_hosts=$work/known_hosts-A
[[ $failures -eq 0 ]] || report

# --- Stage 5: decryption --------------------------------------------------------
note "stage 5: encrypted disk; remove"
start_vm 5 "$work/initrd-B.img"
wait_for_ssh "$work/k2" || { fail "stage 5: no SSH login with k2"; show_console "stage 5"; report; }
# --- boot during a conversion (begin) -------------------------------------------
# A second session follows the decryption with `status` and then tries
# `boot`, which must refuse (exit 4, saying what runs) and change nothing.
boot_during_conversion() {
  local tries=0 answer code
  until answer=$(ssh_as "$work/k2" status --json 2>/dev/null) && [[ $answer == *'"conversion":'* ]]; do
    tries=$((tries + 1))
    [[ $tries -lt 60 ]] || { note "stage 5: status never showed the decryption"; return 1; }
    sleep 0.5
  done
  set +e
  ssh_as "$work/k2" boot >"$work/boot-during.out" 2>&1
  code=$?
  set -e
  note "stage 5: boot during the decryption (status $code): $(tr '\n' ' ' <"$work/boot-during.out")"
  [[ $code -eq 4 ]] && grep -q "decryption of the disk is running" "$work/boot-during.out"
}
boot_during_conversion &
boot_check=$!
# --- boot during a conversion (end) ---------------------------------------------
passphrase_to "$work/k2" "$passphrase" remove --yes
[[ $sent_status -eq 0 || $sent_status -eq 255 ]] || fail "stage 5: remove failed with status $sent_status"
wait "$boot_check" || fail "stage 5: boot during the decryption was not refused with status 4"
if finish_boot 5 restart 400; then
  console_has "rebooting..." || fail "stage 5: the service did not restart the machine"
fi
[[ $failures -eq 0 ]] || report

# --- Stage 6: plain again ---------------------------------------------------------
note "stage 6: plain disk again; initrd B's own keys, boot"
known_hosts=$work/known_hosts-B
start_vm 6 "$work/initrd-B.img"
wait_for_ssh "$work/k3" || { fail "stage 6: no SSH login with k3"; show_console "stage 6"; report; }
status=$(ssh_as "$work/k3" status --json) || fail "stage 6: status failed"
[[ $status == *'"encrypted":false'* || $status == *'"encrypted": false'* ]] || fail "stage 6: status does not say unencrypted: $status"
ssh_as "$work/k3" boot || fail "stage 6: boot failed"
if finish_boot 6 poweroff 120; then
  console_has "$marker_plain" || { fail "stage 6: the plain root was not booted"; show_console "stage 6"; }
fi
report
