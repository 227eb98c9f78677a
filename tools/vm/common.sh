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
