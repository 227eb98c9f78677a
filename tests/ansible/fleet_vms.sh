#!/bin/bash
# The collection against three qemu machines (TCG) that boot the real initrd
# (mkinitramfs with the project's hook, each with host keys of its own) and a
# small running system (system_root.sh), plus a host that is down, all from
# the collection's own playbooks:
#   1. status until all three wait in their initrds with plain disks;
#      encrypt_group in check mode (nothing changes), then for real, all
#      three at once; each comes back encrypted;
#   2. unlock_waiting in one run where vm1 has a wrong passphrase, `gone`
#      is down and vm2 and vm3 unlock, vm3 with a session that ends with
#      ssh's 255 after the real unlock, its answer lost (as when the boot
#      ends the session first): the recap and each result say so, and vm1
#      got exactly one try; then vm1 with the right one;
#   3. rolling_reboot over vm1 and vm2, one at a time (new boot ids);
#   4. vm_decrypt.yml: all three restarted into their initrds and decrypted
#      in parallel; each comes back plain.
# No passphrase may appear in any output or on any ssh command line. At the
# end it prints the unlock figures: in parallel (step 2) against one by one
# (step 3).
#   fleet_vms.sh --work DIR --api PATH --client PATH [--kver VERSION]
# Exit status: 0 passed, 1 failed, 77 skipped (not root), 2 usage.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
work="" api="" client="" kver=""
usage() {
  echo "usage: ${0##*/} --work DIR --api PATH --client PATH [--kver VERSION]" >&2
  exit 2
}
while [[ $# -gt 0 ]]; do
  case $1 in
    --work | --api | --client | --kver) [[ $# -ge 2 ]] || usage; printf -v "${1#--}" '%s' "$2"; shift 2 ;;
    *) usage ;;
  esac
done
[[ -n $work && -x $api && -x $client ]] || usage
mkdir -p "$work"
work=$(cd "$work" && pwd)
api=$(realpath "$api")
client=$(realpath "$client")
# shellcheck source=fleet_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/fleet_lib.sh"
fleet_in_sandbox --work "$work" --api "$api" --client "$client" ${kver:+--kver "$kver"}
# shellcheck source=../e2e/initrd.sh
kernel=""  # set by e2e_kernel
. "$project/tests/e2e/initrd.sh"
: "${failures:=0}"  # counted by fail(), from tools/vm/common.sh
vm_need_tools ansible-playbook ansible-galaxy ansible-vault qemu-system-x86_64 mkinitramfs dropbear dropbearkey \
  ssh ssh-keygen mkfs.xfs
[[ -n $kver ]] || kver=$(vm_default_kver)
e2e_kernel

find "$work" -mindepth 1 -delete
cd "$work"
export FLEET_WORK=$work
vms=(vm1 vm2 vm3)
qemu_pids=()
stop_vms() {
  local pid
  for pid in "${qemu_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${qemu_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  qemu_pids=()
}
trap stop_vms EXIT

started=$SECONDS
fleet_collection "$work/collections"
fleet_ansible_config "$work"
fleet_operator "$work"
# vm3's unlock runs for real; its answer is dropped and ssh's end of a cut
# session put in its place.
cat >"$work/ssh-cut-after" <<EOF
#!/bin/bash
[[ \${*: -2} == "unlock --json" ]] || exec "$work/ssh-recorder" "\$@"
"$work/ssh-recorder" "\$@" >/dev/null
echo "Connection to 127.0.0.1 closed by remote host." >&2
exit 255
EOF
chmod 755 "$work/ssh-cut-after"
ssh-keygen -q -t ed25519 -N '' -C fleet-system-admin -f "$work/system_key"
passphrase='fleet: correct horse battery staple'
wrong_passphrase='fleet: not the passphrase'

# --- The machines: initrds, disks, known hosts -------------------------------
e2e_source_tree "$work/tree" "$api" "$client"
builds=()
for vm in "${vms[@]}"; do
  mkdir -p "$work/vessmark-$vm"
  cp "$work/operator.pub" "$work/vessmark-$vm/authorized_keys"
  e2e_make_initrd "$work" "$vm" "$kver" "$work/tree" &
  builds+=($!)
  dropbearkey -t ed25519 -f "$work/system-$vm.key" >/dev/null 2>&1
  # 400 MB: the smallest disk whose data partition still takes xfs.
  "$here/system_root.sh" --output "$work/disk-$vm.img" --size 400M --host-key "$work/system-$vm.key" \
    --authorized-keys "$work/system_key.pub" &
  builds+=($!)
done
for pid in "${builds[@]}"; do
  wait "$pid" || { cat "$work"/mkinitramfs-*.log; vm_die "an initrd or a disk could not be made"; }
done
: >"$work/initrd_known_hosts"
: >"$work/system_known_hosts"
for vm in "${vms[@]}"; do
  for key in "$work/vessmark-$vm"/dropbear/dropbear_*_host_key; do
    fleet_known_host "$work/initrd_known_hosts" "$vm-initrd" "$key"
  done
  fleet_known_host "$work/system_known_hosts" "$vm" "$work/system-$vm.key"
done
fleet_note "initrds and disks made in $((SECONDS - started)) s"

append="console=ttyS0 panic=-1 loglevel=4 ip=dhcp rw vessmark.root=/dev/vda vessmark.name=fleetroot vessmark.wait=1200"
port_of() { echo $((2200 + ${1#vm})); }
for vm in "${vms[@]}"; do
  # No -no-reboot: a restart boots the same kernel and initrd again, as a
  # hypervisor's direct kernel boot does.
  timeout -k 10 1700 qemu-system-x86_64 -accel tcg -cpu max,-erms -m 1536 -smp 2 \
    -nodefaults -nographic -serial "file:$work/console-$vm.log" \
    -kernel "$kernel" -initrd "$work/initrd-$vm.img" -append "$append" \
    -drive "file=$work/disk-$vm.img,format=raw,if=virtio,cache=unsafe" \
    -netdev "user,id=n0,hostfwd=tcp:127.0.0.1:$(port_of "$vm")-:22" -device virtio-net-pci,netdev=n0 \
    </dev/null >"$work/qemu-$vm.out" 2>&1 &
  qemu_pids+=($!)
done

# --- Inventory and secrets ------------------------------------------------------
echo 'fleet vm test vault password' >"$work/vault-password"
mkdir -p "$work/group_vars"
ansible-vault encrypt_string --vault-password-file "$work/vault-password" --name vessmark_passphrase \
  "$passphrase" >"$work/group_vars/all.yml" 2>/dev/null
echo >>"$work/group_vars/all.yml"
cat >>"$work/group_vars/all.yml" <<VARS
vessmark_known_hosts_file: "$work/initrd_known_hosts"
vessmark_initrd_private_key: "$work/operator"
vessmark_ssh_executable: "$work/ssh-recorder"
ansible_user: root
ansible_ssh_private_key_file: "$work/system_key"
ansible_ssh_common_args: "-o UserKnownHostsFile=$work/system_known_hosts -o HostKeyAlias={{ inventory_hostname }} -o StrictHostKeyChecking=yes"
ansible_ssh_use_tty: false
VARS
{
  echo "[vms]"
  for vm in "${vms[@]}"; do
    echo "$vm ansible_host=127.0.0.1 ansible_port=$(port_of "$vm") vessmark_initrd_port=$(port_of "$vm")" \
      "$([[ $vm != vm3 ]] || echo "vessmark_ssh_executable=$work/ssh-cut-after")"
  done
  echo "[gone]"
  echo "gone ansible_host=10.77.9.2"
} >"$work/inventory.ini"
printf '[vms]\nvm1 vessmark_passphrase="%s"\n' "$wrong_passphrase" >"$work/wrong-vm1.ini"
cp "$here"/playbooks/vm_*.yml "$work/"

# run_playbook NAME ARGS...: ansible-playbook ARGS, its output in NAME.out,
# each host's last result in results/NAME/HOST; the status in $run_status
# and the seconds in $run_seconds.
run_status=0 run_seconds=0
run_playbook() {
  local name=$1 begun=$SECONDS
  shift
  set +e
  ANSIBLE_CALLBACKS_ENABLED=ansible.builtin.tree ANSIBLE_CALLBACK_TREE_DIR=$work/results/$name \
    ANSIBLE_LOG_PATH=$work/ansible.log \
    ansible-playbook -vvv --vault-password-file "$work/vault-password" "$@" >"$work/$name.out" 2>&1
  run_status=$?
  set -e
  run_seconds=$((SECONDS - begun))
  fleet_note "$name: ansible-playbook status $run_status after $run_seconds s"
}
show_failure() {
  grep -v '^<\|^debug\|^Using\|^Loading\|^redirect\|^Trying secret' "$work/$1.out" | grep -B 3 -A 25 -E 'FAILED!|fatal:|ERROR!|UNREACHABLE' | head -120
  for vm in "${vms[@]}"; do
    echo "----- console of $vm (last 25 lines) -----"
    tail -n 25 "$work/console-$vm.log" | tr -d '\r'
  done
}
# result NAME HOST EXPRESSION: EXPRESSION (Python, over `r`, the result) is true.
result() {
  local file=$work/results/$1/$2
  [[ -f $file ]] || { echo "no result of $2 in $1"; return 1; }
  /usr/bin/python3 -c 'import json, sys; r = json.load(open(sys.argv[1])); sys.exit(0 if eval(sys.argv[2]) else 1)' \
    "$file" "$3" || { echo "$1: $2: not ($3): $(cat "$file")"; return 1; }
}
recap() {  # NAME HOST: the host's PLAY RECAP counts, as "ok=.. changed=.. unreachable=.. failed=.."
  awk -v host="$2" '$1 == host && $2 == ":" { print $3, $4, $5, $6 }' "$work/$1.out" | tail -n 1
}
finish() {
  stop_vms
  for file in "$work"/*.out "$work/ansible.log" "$work/ssh-argv.log"; do
    leaked=$(fleet_passphrase_leaks "$file" "$passphrase" "$wrong_passphrase")
    [[ -z $leaked ]] || fail "${file##*/} holds a passphrase"
  done
  fleet_note "all in $((SECONDS - started)) s"
  if [[ $failures -ne 0 ]]; then
    fleet_note "$failures failure(s)"
    exit 1
  fi
  fleet_note "passed"
  exit 0
}
step() {  # STEP-NAME: ends the test after a failed step
  [[ $failures -eq 0 ]] || { show_failure "$1"; finish; }
}

# --- 1. Encryption --------------------------------------------------------------
run_playbook wait-plain vm_expect.yml -e expect_hosts=vms -e expect_place=initrd -e expect_encrypted=false
[[ $run_status -eq 0 ]] || fail "the machines did not all wait in their initrds with plain disks"
step wait-plain
run_playbook encrypt-check --check vessmark.fleet.encrypt_group -e vessmark_hosts=vms -e vessmark_serial=3 \
  -e vessmark_confirm=ENCRYPT -e vessmark_unlock_after=false
[[ $run_status -eq 0 ]] || fail "encrypt_group in check mode failed"
for vm in "${vms[@]}"; do
  result encrypt-check "$vm" "r['changed'] and 'would start' in r['msg'] and not r['state']['encrypted']" || fail "check mode"
done
step encrypt-check
run_playbook encrypt vessmark.fleet.encrypt_group -e vessmark_hosts=vms -e vessmark_serial=3 \
  -e vessmark_confirm=ENCRYPT -e vessmark_unlock_after=false
encrypt_seconds=$run_seconds
[[ $run_status -eq 0 ]] || fail "encrypt_group failed"
for vm in "${vms[@]}"; do
  result encrypt "$vm" "r['changed'] and r['outcome'] == 'ok' and r['state']['encrypted'] and r['conversion']['operation'] == 'encrypt' and len(r['steps']) > 1" ||
    fail "$vm was not encrypted"
  # Every step from the service's own list, none left out between two looks.
  result encrypt "$vm" "[s['step_number'] for s in r['steps']] == list(range(1, len(r['steps']) + 1)) and len(r['steps']) > 10" ||
    fail "$vm: the encryption's steps are not the service's"
done
step encrypt

# --- 2. One unlock run, one result per host -------------------------------------
run_playbook unlock-mixed -i "$work/inventory.ini" -i "$work/wrong-vm1.ini" vessmark.fleet.unlock_waiting \
  -e vessmark_hosts=vms:gone -e vessmark_unlock_timeout=20
unlock_parallel_seconds=$run_seconds
[[ $run_status -ne 0 ]] || fail "the mixed unlock run ended with status 0"
result unlock-mixed vm1 "r['outcome'] == 'wrong_passphrase' and r['rc'] == 3 and r['place'] == 'initrd'" ||
  fail "vm1: not a wrong passphrase"
for vm in vm2 vm3; do
  result unlock-mixed "$vm" "r['changed'] and r['outcome'] == 'ok' and r['place'] == 'system' and len(r['boot_id']) == 36" ||
    fail "$vm did not unlock into its system"
done
result unlock-mixed vm3 "'rc' not in r and r['session']['status'] == 255 and r['session']['outcome'] == 'lost'" ||
  fail "vm3: the cut session is not what its result tells"
result unlock-mixed gone "r['unreachable'] and r['outcome'] == 'unreachable'" || fail "gone: not unreachable"
[[ $(recap unlock-mixed vm1) == *"unreachable=0 failed=1" ]] || fail "vm1's recap: $(recap unlock-mixed vm1)"
[[ $(recap unlock-mixed vm2) == *"changed=1 unreachable=0 failed=0" ]] || fail "vm2's recap: $(recap unlock-mixed vm2)"
[[ $(recap unlock-mixed vm3) == *"changed=1 unreachable=0 failed=0" ]] || fail "vm3's recap: $(recap unlock-mixed vm3)"
[[ $(recap unlock-mixed gone) == *"unreachable=1 failed=0" ]] || fail "gone's recap: $(recap unlock-mixed gone)"
tries=$(grep -c -- "-p 2201 -l root -- 127.0.0.1 unlock --json$" "$work/ssh-argv.log" || true)
[[ $tries -eq 1 ]] || fail "vm1 got $tries unlock requests, expected exactly one"
step unlock-mixed
run_playbook unlock-vm1 vessmark.fleet.unlock_waiting -e vessmark_hosts=vm1
result unlock-vm1 vm1 "r['changed'] and r['place'] == 'system'" || fail "vm1 did not unlock with the right passphrase"
run_playbook system-up vm_expect.yml -e expect_hosts=vms -e expect_place=system
[[ $run_status -eq 0 ]] || fail "not every machine runs its system"
step system-up

# --- 3. Rolling restart ------------------------------------------------------------
run_playbook rolling vessmark.fleet.rolling_reboot -e vessmark_hosts=vm1:vm2 -e vessmark_serial=1
rolling_seconds=$run_seconds
[[ $run_status -eq 0 ]] || fail "rolling_reboot failed"
for vm in vm1 vm2; do
  result rolling "$vm" "r['changed'] and r['place'] == 'system' and r['boot_id'] != r['previous_boot_id']" ||
    fail "$vm was not restarted and unlocked"
done
# One at a time: vm2 began only after vm1's system answered.
[[ $(grep -c "^PLAY \\[Rolling restart" "$work/rolling.out") -eq 2 ]] ||
  fail "the rolling restart did not run in two batches"
step rolling

# --- 4. Decryption in parallel -------------------------------------------------------
run_playbook decrypt vm_decrypt.yml
decrypt_seconds=$run_seconds
[[ $run_status -eq 0 ]] || fail "vm_decrypt.yml failed"
step decrypt

# --- Figures ---------------------------------------------------------------------------
figures() {  # NAME HOST...: each host's unlock and system seconds
  local name=$1 host
  shift
  for host in "$@"; do
    /usr/bin/python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))
print("  %s: unlock %.1f s, then %.1f s until its system answered" % (sys.argv[2], r.get("unlock_seconds", 0), r.get("system_seconds", 0)))' \
      "$work/results/$name/$host" "$host"
  done
}
fleet_note "encryption of 3 machines at once: $encrypt_seconds s; decryption of 3 (with their restarts): $decrypt_seconds s"
for vm in "${vms[@]}"; do
  /usr/bin/python3 -c 'import json, sys; r = json.load(open(sys.argv[1]))
print("  %s: %d steps of the encryption reported (all: %s)" % (sys.argv[2], len(r["steps"]), r.get("steps_complete")))' \
    "$work/results/encrypt/$vm" "$vm"
done
fleet_note "unlock in parallel (vm2, vm3, and vm1's wrong passphrase, gone waited for 20 s): $unlock_parallel_seconds s"
figures unlock-mixed vm2 vm3
fleet_note "one by one (rolling restart of vm1, then vm2, each restart + unlock + system): $rolling_seconds s"
figures rolling vm1 vm2
finish
