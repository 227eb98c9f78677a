# shellcheck shell=bash
# Shared by the VM harness scripts (sourced, not run).

vm_die() {
  echo "${0##*/}: $*" >&2
  exit 2
}

# The newest kernel version that has both a /boot/vmlinuz and its modules.
vm_default_kver() {
  local dir kver best=""
  for dir in /lib/modules/*/; do
    kver=$(basename "$dir")
    [[ -f /boot/vmlinuz-$kver ]] || continue
    if [[ -z $best ]] || [[ $(printf '%s\n%s\n' "$best" "$kver" | sort -V | tail -n 1) == "$kver" ]]; then
      best=$kver
    fi
  done
  [[ -n $best ]] || vm_die "no kernel found: need /boot/vmlinuz-VER and /lib/modules/VER (apt-get install linux-image-amd64)"
  echo "$best"
}

vm_need_root() {
  [[ $(id -u) -eq 0 ]] || vm_die "must run as root"
}

vm_need_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null 2>&1 || vm_die "missing tool: $tool"
  done
}

# vm_copy_spec SRC:/DEST ROOT: copies the file or directory SRC to ROOT/DEST,
# keeping modes, owners and times.
vm_copy_spec() {
  local spec=$1 root=$2 src dest
  [[ $spec == *:/* ]] || vm_die "bad SRC:/DEST: $spec"
  src=${spec%:/*}
  dest=$root/${spec##*:/}
  [[ -e $src ]] || vm_die "no such file: $src"
  mkdir -p "$(dirname "$dest")"
  if [[ -d $src ]]; then
    mkdir -p "$dest"
    cp -a "$src/." "$dest/"
  else
    cp -a "$src" "$dest"
  fi
}

# vm_test_start USAGE "REQUIRED..." "OPTIONAL..." -- "$@": the start of a
# test script. Each option --some-name VALUE sets the variable some_name;
# REQUIRED and OPTIONAL name the variables. An unknown option or a missing
# required one is a usage error (2); without root the test is skipped (77).
# The test then runs in the empty directory $work, made absolute.
vm_test_start() {
  local usage="usage: ${0##*/} $1" known=" $2 $3 " required=$2 var
  shift 4
  for var in $known; do printf -v "$var" '%s' ""; done
  while [[ $# -gt 0 ]]; do
    var=${1#--}
    var=${var//-/_}
    [[ $1 == --* && $known == *" $var "* && $# -ge 2 ]] || { echo "$usage" >&2; exit 2; }
    printf -v "$var" '%s' "$2"
    shift 2
  done
  for var in $required; do
    [[ -n ${!var} ]] || { echo "$usage" >&2; exit 2; }
  done
  if [[ $(id -u) -ne 0 ]]; then
    echo "${0##*/}: needs root (loop mounts, device nodes, mkinitramfs); skipped"
    exit 77
  fi
  rm -rf "$work"
  mkdir -p "$work"
  work=$(cd "$work" && pwd)
  cd "$work" || exit 2
}

# fail TEXT: one failure of a test script, counted in $failures.
failures=0
fail() {
  echo "${0##*/}: FAIL: $*"
  failures=$((failures + 1))
}

# vm_accel: qemu's accelerator options: KVM when /dev/kvm can be used, else
# TCG (which runs the same guest some ten times slower). Usable means the
# processor's own virtualization (kvm_intel, kvm_amd): a /dev/kvm served by
# kvm_pvm alone (nested virtualization without it) runs only kernels built
# as PVM guests, and Debian's hangs there before its first line.
# VESSMARK_VM_ACCEL=tcg chooses TCG in any case. Under TCG the processor
# has no ERMS ("-erms"; every VM of the tests and the demo is started so):
# with it the kernel clears pages with "rep stosb", which TCG runs a byte at
# a time. Filling 1.4 GB of tmpfs took 15.9 s with it and 5.4 s without, and
# the systemd boots of the real-system test stalled for tens of seconds in
# clear_page_erms (soft lockups), long enough for ssh's banner wait to end.
vm_accel() {
  if [[ ${VESSMARK_VM_ACCEL:-} != tcg && -c /dev/kvm && -r /dev/kvm && -w /dev/kvm ]] &&
    [[ -d /sys/module/kvm_intel || -d /sys/module/kvm_amd ]]; then
    echo "-accel kvm -cpu host"
  else
    echo "-accel tcg -cpu max,-erms"
  fi
}
