#!/bin/bash
# A real Debian 12 machine, end to end, set up as README.md says: a
# debootstrap root with systemd, openssh-server and Debian's cloud kernel on
# one xfs over a whole 1 GiB disk image, the package installed with apt in
# it, the operator's key, the kernel command line (given by the "hypervisor":
# qemu's direct kernel boot with the root's own kernel and the initrd that
# update-initramfs built there) and the root out of /etc/fstab. Then:
#   1. plain disk, first boot, /root/.ssh/authorized_keys missing: `init`
#      fails before it changes anything, `status` answers as before, the
#      plain disk's wait boots on, and the real system runs (systemd
#      `running`) with nothing of the initrd left and its own sshd on port
#      22; the operator adds the file there; after the power-off, the
#      manifests of the disk's /usr and /etc are taken (the image mounted
#      here, read-only);
#   2. plain disk: `status`, `init` typed at `ssh -t` (the passphrase twice,
#      ENCRYPT); the machine restarts; none of a marker file's plaintext is
#      left on the raw disk;
#   3. encrypted disk: a wrong, then the right passphrase typed at `ssh -t
#      unlock`; the real system runs from /dev/mapper/vessmark_root, its
#      /usr and /etc are what they were, the journal's extended attributes
#      are there, the stock cryptsetup reads the LUKS1 header;
#   4. encrypted disk: `remove` typed at `ssh -t`; the machine restarts;
#   5. plain disk: `boot`; the real system runs again; after the power-off,
#      the disk's xfs is clean (xfs_repair -n) and its /usr, /etc and
#      journal are what they were.
# Each real-system boot is checked through the real sshd (its own host key):
# `systemctl is-system-running` says running, no unit failed, no process of
# the initrd is left (no executable deleted with the initrd, no other root),
# and the in-memory copy is not held. The manifests that can be taken here,
# on the image, are: hashing /usr under emulation takes minutes.
# The root is trimmed as container images are (no apt lists or caches, no
# documentation, manual pages or translations): a conversion's time grows
# with the root's used bytes, and none of these is read at boot.
#   real_system_e2e.sh --work DIR --deb PATH --cache DIR --manifest-bin PATH [--mirror URL]
# The root is made once per machine into --cache (debootstrap, the only step
# that needs the mirror); everything else runs in a private mount and
# network namespace (tests/support/sandbox.sh).
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
# shellcheck source=../e2e/initrd.sh
. "$project/tests/e2e/initrd.sh"
# shellcheck source=debian_root.sh
. "$here/debian_root.sh"

note() {
  echo "real_system: $(date +%T) $*"
}

# What a real machine has besides the package's dependencies.
system_packages=systemd,systemd-sysv,udev,dbus,openssh-server,linux-image-cloud-amd64,cryptsetup-bin

# --- Outside the sandbox: the cached root -------------------------------------
if [[ ${1:-} != --inside ]]; then
  work="" deb="" cache="" manifest_bin="" mirror=""  # set by vm_test_start
  start_dir=$PWD
  vm_test_start "--work DIR --deb PATH --cache DIR --manifest-bin PATH [--mirror URL]" \
    "work deb cache manifest_bin" "mirror" -- "$@"
  deb=$(cd "$start_dir" && realpath -m "$deb")
  cache=$(cd "$start_dir" && realpath -m "$cache")
  manifest_bin=$(cd "$start_dir" && realpath -m "$manifest_bin")
  vm_need_tools debootstrap dpkg-deb chroot unshare qemu-system-x86_64 ssh ssh-keygen mkfs.xfs \
    xfs_repair python3 timeout
  [[ -x $manifest_bin ]] || vm_die "--manifest-bin must be an executable"
  deb=$(e2e_find_deb "$deb")
  lower=$(debian_root "$cache" bookworm-system minbase \
    "$system_packages,$(debian_package_names "$deb" Depends Recommends)" "$mirror")
  # Not the standard input that ctest gives every test: ssh makes its
  # standard input non-blocking while it runs, and with it that of every
  # test beside this one (ansible-playbook then refuses to start).
  exec "$project/tests/support/sandbox.sh" --keep "$project" --keep "$work" --keep "$(dirname "$deb")" \
    --keep "$cache" --keep "$(dirname "$manifest_bin")" -- \
    "$here/${0##*/}" --inside "$work" "$deb" "$lower" "$manifest_bin" </dev/null
fi

# --- Inside the sandbox -----------------------------------------------------
work=$2 deb=$3 lower=$4 manifest_bin=$5
cd "$work"
# The test's own log, for notes made where the output is captured.
exec 3>&1
test_started=$(date +%s)
passphrase='a real system, typed twice'
crypt_name=vessmark_root
disk=$work/disk.img
mnt=$work/mnt
port=2222
read -r -a accel <<<"$(vm_accel)"
marker="vessmark-real-system-marker-$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')"

# --- The machine, installed ---------------------------------------------------
note "installing the machine: debootstrap root from $lower on a 1 GiB xfs over the whole disk (${accel[*]})"
truncate -s 1G "$disk"
mkfs.xfs -q -f "$disk"
mkdir -p "$mnt"
mount -o loop "$disk" "$mnt"
cp -a "$lower/." "$mnt/"
# Trimmed as container images are; apt installs a local package without
# its lists.
rm -rf "$mnt"/usr/share/doc/* "$mnt"/usr/share/man/* "$mnt"/usr/share/info/* \
  "$mnt"/usr/share/locale/* "$mnt"/var/lib/apt/lists/*
echo vessmark-real >"$mnt/etc/hostname"
printf '127.0.0.1 localhost\n127.0.1.1 vessmark-real\n' >"$mnt/etc/hosts"
# A root in /etc/fstab, as an installer writes it; the set-up takes it out.
echo "UUID=$(blkid -o value -s UUID "$disk") / xfs defaults 0 1" >>"$mnt/etc/fstab"
# A persistent journal, whose files carry user.* attributes and ACLs.
mkdir -p "$mnt/var/log/journal"
cat >"$mnt/etc/systemd/network/50-dhcp.network" <<'EOF'
[Match]
Name=en* eth*

[Network]
DHCP=yes
EOF
# The test's own way into the real system; /root/.ssh/authorized_keys, which
# the encryption requires, is the operator's to add (stage 1).
ssh-keygen -q -t ed25519 -N '' -C real-system-operator -f "$work/system_key"
ssh-keygen -q -t ed25519 -N '' -C initrd-operator -f "$work/operator_key"
mkdir -p "$mnt/etc/ssh/authorized_keys.d"
cp "$work/system_key.pub" "$mnt/etc/ssh/authorized_keys.d/root"
echo 'AuthorizedKeysFile .ssh/authorized_keys /etc/ssh/authorized_keys.d/%u' \
  >"$mnt/etc/ssh/sshd_config.d/vessmark-test.conf"
rm -rf "$mnt/root/.ssh"
mkdir -p "$mnt/root/bin" "$mnt/var/lib/vessmark-test"
cp "$manifest_bin" "$mnt/root/bin/vm-manifest"
for _ in $(seq 64); do echo "$marker"; done >"$mnt/var/lib/vessmark-test/marker"

# The chroot's kernel command line is that of a machine that has not booted
# vessmark yet.
echo "root=/dev/vda ro console=ttyS0" >"$work/cmdline"
debian_chroot_mounts "$mnt" "$work/cmdline"
in_root() {
  debian_in_root "$mnt" "$@"
}
in_root systemctl enable systemd-networkd >/dev/null 2>&1

# The README's steps, as an operator runs them.
cp "$deb" "$mnt/tmp/"
in_root apt-get install -y "/tmp/${deb##*/}" >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; vm_die "apt-get install of the package failed"; }
in_root apt-get clean
cat "$work/operator_key.pub" >>"$mnt/etc/vessmark/authorized_keys"
sed -i '/^[^#[:space:]][^[:space:]]*[[:space:]]\+\/[[:space:]]/d' "$mnt/etc/fstab"
in_root update-initramfs -u -k all >"$work/update-initramfs.log" 2>&1 ||
  { cat "$work/update-initramfs.log"; vm_die "update-initramfs failed"; }
cat "$work/update-initramfs.log"
# The hook cannot see the command line that the platform will give: its
# one warning says so. Nothing else is warned about (no gzip instead of
# zstd, no fsck hook that cannot find the root).
{
  grep -E 'No zstd|using gzip' "$work/install.log"
  grep -E '^W: |No zstd|using gzip' "$work/update-initramfs.log" | grep -v 'W: vessmark: no vessmark.root='
} >"$work/warnings" || true
[[ ! -s $work/warnings ]] || { fail "warnings while installing:"; cat "$work/warnings"; }
grep -q 'W: vessmark: no vessmark.root=' "$work/update-initramfs.log" ||
  fail "update-initramfs said nothing about the missing vessmark.root= on this kernel's command line"
kver=$(find "$mnt/boot" -name 'vmlinuz-*' -printf '%f\n' | sed 's/^vmlinuz-//' | sort -V | tail -n 1)
cp "$mnt/boot/vmlinuz-$kver" "$work/vmlinuz"
cp "$mnt/boot/initrd.img-$kver" "$work/initrd.img"
# The operator's known_hosts: the initrd and the real system answer on one
# address with keys of their own.
for key in "$mnt"/etc/vessmark/dropbear/dropbear_*_host_key; do
  echo "vessmark-initrd $(in_root dropbearkey -y -f "${key#"$mnt"}" | grep -E '^(ssh|ecdsa)-' | cut -d' ' -f1,2)"
done >"$work/known_hosts"
for key in "$mnt"/etc/ssh/ssh_host_*_key.pub; do
  echo "vessmark-system $(cut -d' ' -f1,2 "$key")"
done >>"$work/known_hosts"
umount "$mnt/tmp" "$mnt/dev/pts" "$mnt/dev" "$mnt/proc/cmdline" "$mnt/proc"
note "root: $(df -m --output=used "$mnt" | tail -n 1) MiB used of $(df -m --output=size "$mnt" | tail -n 1) MiB; kernel $kver, initrd $(du -h "$work/initrd.img" | cut -f1)"
umount "$mnt"

# --- Running the machine ------------------------------------------------------
qemu_pid="" log="" boot_started="" timings=()
stop_vm() {
  if [[ -n $qemu_pid ]]; then
    kill "$qemu_pid" 2>/dev/null || true
    wait "$qemu_pid" 2>/dev/null || true
    qemu_pid=""
  fi
}
trap stop_vm EXIT

seconds_since() {
  echo "$(date +%s.%N) $1" | awk '{ printf "%.0f", $1 - $2 }'
}

timing() {  # WHAT SECONDS
  timings+=("$(printf '%-48s %5s s' "$1" "$2")")
  note "$1: $2 s"
}

# start_vm STAGE WAIT MEMORY: the hypervisor's direct kernel boot with the
# operator's command line.
start_vm() {
  local stage=$1 wait=$2
  log=$work/console-$stage.log
  : >"$log"
  boot_started=$(date +%s.%N)
  timeout -k 10 1800 qemu-system-x86_64 "${accel[@]}" -m 2048 -smp 2 \
    -nodefaults -nographic -no-reboot -serial "file:$log" \
    -kernel "$work/vmlinuz" -initrd "$work/initrd.img" \
    -append "ip=dhcp vessmark.root=/dev/vda rw console=ttyS0 panic=-1 vessmark.wait=$wait" \
    -drive "file=$disk,format=raw,if=virtio,cache=unsafe" \
    -netdev "user,id=n0,hostfwd=tcp:127.0.0.1:$port-:22" -device virtio-net-pci,netdev=n0 \
    </dev/null >"$work/qemu-$stage.out" 2>&1 &
  qemu_pid=$!
}

show_console() {
  echo "----- console of stage $1 (last 60 lines) -----"
  tail -n 60 "$log" | tr -d '\r'
  echo "-----"
}

console_has() {
  tr -d '\r' <"$log" | grep -qF -- "$1"
}

# Ends the test at a failure that leaves nothing further to check.
give_up() {
  fail "$2"
  show_console "$1"
  report
}

# wait_vm_end LIMIT: how the machine ended (poweroff, restart, panic,
# timeout) in $vm_end.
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
  if grep -q 'Kernel panic' "$log"; then
    vm_end=panic
  elif grep -q 'reboot: Restarting system' "$log"; then
    vm_end=restart
  elif grep -q 'reboot: Power down' "$log"; then
    vm_end=poweroff
  else
    vm_end=unknown
  fi
}

# The emulated machine can stall for tens of seconds (TCG; its kernel then
# reports a soft lockup): a connection waits that long for the banner, and
# a session for its peer.
ssh_base=(ssh -o BatchMode=yes -o IdentitiesOnly=yes -o ConnectTimeout=90 -o LogLevel=ERROR
  -o StrictHostKeyChecking=yes -o "UserKnownHostsFile=$work/known_hosts" -o ServerAliveInterval=10
  -o ServerAliveCountMax=12 -p "$port")
# The operator in the initrd: every command runs the client.
initrd_ssh() {
  "${ssh_base[@]}" -o HostKeyAlias=vessmark-initrd -i "$work/operator_key" root@127.0.0.1 "$@"
}
# The real system's own sshd, known by its own host key.
system_ssh_once() {
  "${ssh_base[@]}" -o HostKeyAlias=vessmark-system -i "$work/system_key" root@127.0.0.1 "$@"
}
# retry_transport COMMAND...: COMMAND, again when ssh itself failed (status
# 255, not the remote command's): while the booting system brings its
# network up, or the emulator stalls, a connection can go unanswered past
# the banner's wait. Only what the last try printed is passed on.
retry_transport() {
  local try status
  for try in 1 2 3; do
    set +e
    "$@" >"$work/transport.out" 2>"$work/transport.err" </dev/null
    status=$?
    set -e
    [[ $status -eq 255 && $try -lt 3 ]] || break
    note "ssh failed ($(tr '\n' ' ' <"$work/transport.err")); trying again in 10 s" >&3
    sleep 10
  done
  cat "$work/transport.out"
  cat "$work/transport.err" >&2
  return "$status"
}
# Every query of the real system may be retried: none changes it twice.
system_ssh() {
  retry_transport system_ssh_once "$@"
}

# typed STAGE COMMAND [REGEX TEXT]...: `ssh -t root@HOST COMMAND` with the
# answers typed at its prompts; its exit status in $typed_status.
typed_status=""
typed() {
  local stage=$1 command=$2 answers=()
  shift 2
  while [[ $# -ge 2 ]]; do
    answers+=(--answer "$1" "$2")
    shift 2
  done
  set +e
  python3 "$here/tty_session.py" --timeout 900 --log "$work/typed-$stage-$command.log" "${answers[@]}" -- \
    "${ssh_base[@]}" -tt -o BatchMode=yes -o HostKeyAlias=vessmark-initrd -i "$work/operator_key" \
    root@127.0.0.1 "$command" >/dev/null 2>&1
  typed_status=$?
  set -e
  # The last lines, without the progress bar's redraws.
  note "stage $stage: ssh -t $command ended with status $typed_status: $(tr '\r' '\n' <"$work/typed-$stage-$command.log" |
    sed 's/\x1b\[K//g' | grep -v '^[[:space:]]*$' | tail -n 3 | tr '\n' ' ')"
}

# wait_for STAGE WHAT COMMAND...: until COMMAND succeeds while the machine
# runs (at most 10 minutes); the seconds since the boot began in $waited_for.
waited_for=""
wait_for() {
  local stage=$1 what=$2 until=$((SECONDS + 600))
  shift 2
  until "$@" >/dev/null 2>&1; do
    kill -0 "$qemu_pid" 2>/dev/null || give_up "$stage" "stage $stage: the machine ended before $what"
    [[ $SECONDS -lt $until ]] || give_up "$stage" "stage $stage: no $what within 10 minutes"
    sleep 2
  done
  waited_for=$(seconds_since "$boot_started")
}

# Processes that the initrd left in the real system: an executable deleted
# with the initrd, or a root other than the real one. Kernel threads have
# no executable.
# shellcheck disable=SC2016 # run by the real system's shell
leftovers='for d in /proc/[0-9]*; do
  exe=$(readlink "$d/exe" 2>/dev/null) || continue
  root=$(readlink "$d/root" 2>/dev/null) || continue
  case "$exe" in *" (deleted)") echo "${d#/proc/} $(cat "$d/comm" 2>/dev/null) runs $exe" ;; esac
  [ "$root" = / ] || echo "${d#/proc/} $(cat "$d/comm" 2>/dev/null) has the root $root"
done'

# check_real_system STAGE ROOT WHAT SINCE: the real system has booted from
# ROOT and runs as it should, WHAT (the step since SINCE) named in its
# timings.
check_real_system() {
  local stage=$1 root=$2 state unlocked=$3
  wait_for "$stage" "login to the real system's sshd" system_ssh_once true
  timing "stage $stage: $unlocked to the real system's sshd" "$(seconds_since "$4")"
  state=$(system_ssh timeout 300 systemctl is-system-running --wait 2>&1) || true
  timing "stage $stage: $unlocked to systemd $state" "$(seconds_since "$4")"
  [[ $state == running ]] ||
    { fail "stage $stage: systemd is $state, not running"; system_ssh systemctl --failed --no-pager || true; }
  [[ -z $(system_ssh systemctl --failed --no-legend --plain) ]] || fail "stage $stage: units failed"
  [[ $(system_ssh findmnt -no SOURCE /) == "$root" ]] ||
    fail "stage $stage: / is on $(system_ssh findmnt -no SOURCE /), not $root"
  local left
  left=$(system_ssh "$leftovers")
  [[ -z $left ]] || fail "stage $stage: processes of the initrd are left in the real system: $left"
  # The in-memory copy of a conversion is an xfs on a zram device of the
  # service's own (on a kernel without zram, on a loop device over a file
  # in a tmpfs): a freed one is reset and removed.
  local held
  # shellcheck disable=SC2016 # run by the real system's shell
  held=$(system_ssh 'for z in /sys/block/zram*; do
      [ -e "$z/disksize" ] && [ "$(cat "$z/disksize")" != 0 ] && echo "${z##*/}: $(cat "$z/disksize") bytes"
    done
    awk "/^Shmem:/ && \$2 >= 102400 { print \"tmpfs: \" int(\$2 / 1024) \" MiB of shared memory\" }" /proc/meminfo
    losetup -n -O NAME,BACK-FILE 2>/dev/null
    true') || fail "stage $stage: the real system could not be asked for its zram and loop devices"
  [[ -z $held ]] || fail "stage $stage: the in-memory copy was not freed: $held"
  for text in "was busy" "cannot unmount" "can't unmount" "still there after"; do
    ! console_has "$text" || fail "stage $stage: the console says: $(tr -d '\r' <"$log" | grep -F -- "$text" | head -n 3)"
  done
  ! console_has "vessmark-api DEBUG" || fail "stage $stage: the service's DEBUG lines are on the console"
}

# journal_attributes STAGE MANIFEST: the journal's files carry their user.*
# attributes (MANIFEST: vm-manifest's lines of /var/log/journal).
journal_attributes() {
  local attributes
  attributes=$(grep -c 'xattr:user\.' "$2" || true)
  [[ $attributes -gt 0 ]] || fail "stage $1: the journal's files have no user.* attributes"
}

# system_manifests STAGE: the running real system's manifests of /usr and
# /etc in WORK/manifest-STAGE-usr and -etc, and its journal's attributes.
system_manifests() {
  local stage=$1 started
  started=$(date +%s.%N)
  system_ssh /root/bin/vm-manifest /usr >"$work/manifest-$stage-usr"
  system_ssh /root/bin/vm-manifest /etc >"$work/manifest-$stage-etc"
  system_ssh /root/bin/vm-manifest /var/log/journal >"$work/manifest-$stage-journal"
  journal_attributes "$stage" "$work/manifest-$stage-journal"
  timing "stage $stage: manifests of /usr and /etc in the machine" "$(seconds_since "$started")"
}

# disk_manifests STAGE: the same, taken here from the powered-off machine's
# plain disk image, mounted read-only (its log is clean after a power-off).
disk_manifests() {
  local stage=$1 dir
  mount -o loop,ro "$disk" "$mnt"
  for dir in usr etc var/log/journal; do
    "$manifest_bin" "$mnt/$dir" >"$work/manifest-$stage-${dir##*/}"
  done
  umount "$mnt"
  journal_attributes "$stage" "$work/manifest-$stage-journal"
}

# The copies turn runs of zero blocks into holes (cp --sparse=always, see
# copy_tree_format in src/auxiliary/workflow.h), so whether a file is sparse is not
# compared; how many became so is told.
same_manifests() {  # STAGE
  local dir
  for dir in usr etc; do
    diff <(sed 's/ sparse=1//' "$work/manifest-1-$dir") <(sed 's/ sparse=1//' "$work/manifest-$1-$dir") \
      >"$work/manifest-$1-$dir.diff" ||
      { fail "stage $1: /$dir differs from the disk's after the first boot:"; head -n 20 "$work/manifest-$1-$dir.diff"; }
    note "stage $1: /$dir: $(grep -c . "$work/manifest-$1-$dir") entries as after the first boot;" \
      "$(grep -c ' sparse=1' "$work/manifest-$1-$dir" || true) sparse (then: $(grep -c ' sparse=1' "$work/manifest-1-$dir" || true))"
  done
}

poweroff_real_system() {  # STAGE
  system_ssh_once systemctl poweroff || true
  wait_vm_end 120
  [[ $vm_end == poweroff ]] || give_up "$1" "stage $1: the real system ended with $vm_end, not a power-off"
}

report() {
  stop_vm
  echo "real_system: timings (${accel[*]}, 2 vCPUs, 2 GiB RAM):"
  printf '  %s\n' "${timings[@]}"
  echo "real_system: the whole test took $(($(date +%s) - test_started)) s"
  if [[ $failures -ne 0 ]]; then
    note "$failures failure(s)"
    exit 1
  fi
  note "all stages passed"
  exit 0
}

ready_text="The disk is not encrypted; it can be encrypted."

# --- Stage 1: a failed init, and the plain disk's wait ------------------------
note "stage 1: first boot; init without /root/.ssh/authorized_keys fails, the wait boots on"
start_vm 1 60
wait_for 1 "SSH login to the initrd" initrd_ssh help
timing "stage 1: start to the initrd's SSH" "$waited_for"
status=$(retry_transport initrd_ssh status 2>&1) || fail "stage 1: status failed: $status"
[[ $status == *"$ready_text"* ]] || fail "stage 1: status says: $status"
set +e
answer=$(printf '%s' "$passphrase" | initrd_ssh init --yes 2>&1)
code=$?
set -e
note "stage 1: init ended with status $code: $answer"
[[ $code -eq 4 && $answer == *"authorized_keys not found on root device"* ]] ||
  fail "stage 1: init did not fail with status 4 for the missing authorized_keys"
status=$(timeout 20 "${ssh_base[@]}" -o HostKeyAlias=vessmark-initrd -i "$work/operator_key" root@127.0.0.1 status 2>&1) ||
  fail "stage 1: status after the failed init: $status"
[[ $status == *"$ready_text"* ]] || fail "stage 1: status after the failed init says: $status"
failed_at=$(date +%s.%N)
check_real_system 1 /dev/vda "the failed init" "$failed_at"
console_has "no conversion runs: the boot goes on" || console_has "without changing the disk: the boot goes on" ||
  fail "stage 1: the wait did not boot on"
# A wait that ends while the copy runs holds the boot until the conversion
# has failed, and no longer.
! console_has "the boot waits for it" || console_has "without changing the disk: the boot goes on" ||
  fail "stage 1: the failed conversion held the boot"
# The operator's fix, on the real system.
system_ssh 'install -d -m 0700 /root/.ssh && install -m 0600 /etc/ssh/authorized_keys.d/root /root/.ssh/authorized_keys'
system_ssh /root/bin/vm-manifest /var/log/journal >"$work/manifest-1-journal-booted"
journal_attributes 1 "$work/manifest-1-journal-booted"
poweroff_real_system 1
disk_manifests 1
[[ $failures -eq 0 ]] || report

# --- Stage 2: init typed at ssh -t -------------------------------------------
note "stage 2: plain disk; status, init typed at ssh -t"
start_vm 2 600
wait_for 2 "SSH login to the initrd" initrd_ssh help
timing "stage 2: start to the initrd's SSH" "$waited_for"
status=$(retry_transport initrd_ssh status 2>&1) || fail "stage 2: status failed: $status"
[[ $status == *"$ready_text"* ]] || give_up 2 "stage 2: status says: $status"
started=$(date +%s.%N)
typed 2 init 'New passphrase: $' "$passphrase" 'New passphrase again: $' "$passphrase" \
  'Type ENCRYPT to go on' ENCRYPT
[[ $typed_status -eq 0 || $typed_status -eq 255 ]] || fail "stage 2: init ended with status $typed_status"
wait_vm_end 900
timing "stage 2: init (typed) to the restart" "$(seconds_since "$started")"
[[ $vm_end == restart ]] || give_up 2 "stage 2: the machine ended with $vm_end, not a restart"
! grep -qaF "$marker" "$disk" || fail "stage 2: the marker file's plaintext is on the encrypted disk"
[[ $failures -eq 0 ]] || report

# --- Stage 3: encrypted, wrong then right passphrase ---------------------------
note "stage 3: encrypted disk; a wrong, then the right passphrase"
start_vm 3 600
wait_for 3 "SSH login to the initrd" initrd_ssh help
timing "stage 3: start to the initrd's SSH" "$waited_for"
console_has "the disk is encrypted; unlock with: ssh -t root@" || fail "stage 3: the console does not say how to unlock"
typed 3 unlock 'Passphrase: $' "not the passphrase" 'Passphrase: $' "$passphrase"
[[ $typed_status -eq 0 || $typed_status -eq 255 ]] || fail "stage 3: unlock ended with status $typed_status"
grep -q "wrong passphrase" "$work/typed-3-unlock.log" || fail "stage 3: the wrong passphrase was not refused"
check_real_system 3 "/dev/mapper/$crypt_name" unlock "$(date +%s.%N)"
system_manifests 3
same_manifests 3
dump=$(system_ssh cryptsetup luksDump /dev/vda2) || fail "stage 3: cryptsetup luksDump /dev/vda2 failed"
for field in 'Version:[[:space:]]*1$' 'Cipher name:[[:space:]]*aes$' 'Cipher mode:[[:space:]]*xts-plain64$'; do
  grep -q "$field" <<<"$dump" || fail "stage 3: luksDump shows no $field"
done
poweroff_real_system 3
[[ $failures -eq 0 ]] || report

# --- Stage 4: remove typed at ssh -t -----------------------------------------
note "stage 4: encrypted disk; remove typed at ssh -t"
start_vm 4 600
wait_for 4 "SSH login to the initrd" initrd_ssh help
started=$(date +%s.%N)
typed 4 remove 'Passphrase: $' "$passphrase" 'Type DECRYPT to go on' DECRYPT
[[ $typed_status -eq 0 || $typed_status -eq 255 ]] || fail "stage 4: remove ended with status $typed_status"
wait_vm_end 900
timing "stage 4: remove (typed) to the restart" "$(seconds_since "$started")"
[[ $vm_end == restart ]] || give_up 4 "stage 4: the machine ended with $vm_end, not a restart"
[[ $failures -eq 0 ]] || report

# --- Stage 5: plain again, boot ------------------------------------------------
note "stage 5: plain disk again; boot"
start_vm 5 600
wait_for 5 "SSH login to the initrd" initrd_ssh help
timing "stage 5: start to the initrd's SSH" "$waited_for"
status=$(retry_transport initrd_ssh status 2>&1) || fail "stage 5: status failed: $status"
[[ $status == *"$ready_text"* ]] || fail "stage 5: status says: $status"
started=$(date +%s.%N)
initrd_ssh boot || fail "stage 5: boot failed"
check_real_system 5 /dev/vda boot "$started"
poweroff_real_system 5
xfs_repair -n "$disk" >"$work/xfs_repair-5.log" 2>&1 ||
  { fail "stage 5: xfs_repair -n finds faults on the decrypted disk:"; tail -n 20 "$work/xfs_repair-5.log"; }
disk_manifests 5
same_manifests 5
report
