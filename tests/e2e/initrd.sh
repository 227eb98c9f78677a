# shellcheck shell=bash
# Sourced by the end-to-end tests: makes an initrd with the real mkinitramfs
# from a tree laid out like the installed package (the .deb unpacked, or the
# checkout's files), through a private configuration directory, so that
# nothing of the host's initramfs configuration is used or changed. Sources
# tools/vm/common.sh, and sets `project` to the checkout.

project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
# shellcheck source=../../tools/vm/common.sh
. "$project/tools/vm/common.sh"

# e2e_test_start OPTIONS REQUIRED EXECUTABLES -- "$@": the start of an
# end-to-end test (vm_test_start) with OPTIONS and [--kver VERSION]; each
# option named in EXECUTABLES must be an executable, and kver defaults to
# vm_default_kver's.
e2e_test_start() {
  local options=$1 required=$2 executables=$3 name
  shift 4
  vm_test_start "$options [--kver VERSION]" "$required" "kver" -- "$@"
  for name in $executables; do
    [[ -x ${!name} ]] || vm_die "--$name must be an executable"
  done
  [[ -n $kver ]] || kver=$(vm_default_kver)
}

# e2e_kernel: the image of kernel $kver into `kernel`; it must be readable.
e2e_kernel() {
  kernel=/boot/vmlinuz-$kver
  [[ -r $kernel ]] || vm_die "cannot read $kernel"
}

# e2e_find_deb PATH: PATH, or the one vessmark_*.deb in the directory PATH.
e2e_find_deb() {
  local found
  if [[ -d $1 ]]; then
    found=("$1"/vessmark_*.deb)
    [[ ${#found[@]} -eq 1 && -f ${found[0]} ]] || vm_die "expected one vessmark_*.deb in $1"
    echo "${found[0]}"
  else
    [[ -f $1 ]] || vm_die "no such package: $1"
    echo "$1"
  fi
}

# e2e_unpack_deb DEB DIR: the package's files in DIR, as dpkg would install
# them. DEB may be a directory holding one vessmark_*.deb.
e2e_unpack_deb() {
  local deb dir=$2
  deb=$(e2e_find_deb "$1")
  rm -rf "$dir"
  dpkg-deb -x "$deb" "$dir" || vm_die "cannot unpack $deb"
}

# e2e_source_tree DIR API CLIENT: the checkout's initramfs files and the
# given programs, at the paths the package puts them.
e2e_source_tree() {
  local dir=$1 api=$2 client=$3 share
  share=$dir/usr/share/initramfs-tools
  rm -rf "$dir"
  mkdir -p "$dir/usr/sbin" "$dir/usr/bin" "$share"/{hooks,conf-hooks.d,scripts/local-top,scripts/init-bottom}
  cp "$api" "$dir/usr/sbin/vessmark-api"
  cp "$client" "$dir/usr/bin/vessmark-client"
  cp "$project/initramfs/hooks/vessmark" "$share/hooks/"
  cp "$project/initramfs/conf-hooks.d/vessmark" "$share/conf-hooks.d/"
  cp "$project/initramfs/scripts/local-top/vessmark" "$share/scripts/local-top/"
  cp "$project/initramfs/scripts/init-bottom/vessmark" "$share/scripts/init-bottom/"
}

# e2e_make_initrd WORK NAME KVER TREE [API]: writes WORK/initrd-NAME.img from
# the configuration directory WORK/initramfs-NAME, with the hook, boot
# scripts, conf-hook and programs of TREE (API replaces the service), and
# the vessmark configuration directory WORK/vessmark-NAME (authorized_keys,
# dropbear/). mkinitramfs's output is in WORK/mkinitramfs-NAME.log; the
# status is its.
e2e_make_initrd() {
  local work=$1 name=$2 kver=$3 tree=$4 api=${5:-$4/usr/sbin/vessmark-api}
  local conf=$work/initramfs-$name share=$tree/usr/share/initramfs-tools
  rm -rf "$conf"
  mkdir -p "$conf"/{hooks,scripts/local-top,scripts/init-bottom,conf.d} "$work/vessmark-$name"
  # MODULES=list: only what the hook and the modules file name, which keeps
  # the image small for a machine whose hardware is known. mkinitramfs reads
  # conf-hooks only from /usr/share/initramfs-tools, so the package's
  # conf-hook comes last in the configuration instead.
  {
    cat <<'EOF_CONF'
MODULES=list
BUSYBOX=auto
KEYMAP=n
COMPRESS=zstd
RESUME=none
RUNSIZE=10%
FSTYPE=auto
EOF_CONF
    cat "$share/conf-hooks.d/vessmark"
  } >"$conf/initramfs.conf"
  printf '%s\n' virtio_pci virtio_blk virtio_net >"$conf/modules"
  cp "$share/hooks/vessmark" "$conf/hooks/"
  cp "$share/scripts/local-top/vessmark" "$conf/scripts/local-top/"
  cp "$share/scripts/init-bottom/vessmark" "$conf/scripts/init-bottom/"
  VESSMARK_CONFIG_DIR=$work/vessmark-$name VESSMARK_API=$api VESSMARK_CLIENT=$tree/usr/bin/vessmark-client \
    TMPDIR=$work mkinitramfs -d "$conf" -o "$work/initrd-$name.img" "$kver" >"$work/mkinitramfs-$name.log" 2>&1
}

# e2e_operator_initrd WORK NAME KEY KVER API CLIENT: WORK/initrd-NAME.img
# from the checkout's boot files (in WORK/tree) with API and CLIENT, whose
# one authorized key is WORK/KEY.pub, made first when WORK/KEY is missing.
# Shows mkinitramfs's output and ends the test when it fails.
e2e_operator_initrd() {
  local work=$1 name=$2 key=$3 kver=$4 api=$5 client=$6
  [[ -f $work/$key ]] || ssh-keygen -q -t ed25519 -N '' -C "e2e-$key" -f "$work/$key"
  mkdir -p "$work/vessmark-$name"
  cp "$work/$key.pub" "$work/vessmark-$name/authorized_keys"
  e2e_source_tree "$work/tree" "$api" "$client"
  e2e_make_initrd "$work" "$name" "$kver" "$work/tree" ||
    { cat "$work/mkinitramfs-$name.log"; vm_die "mkinitramfs failed"; }
}

# e2e_console_has LOG TEXT: the console log LOG holds TEXT (a fixed string).
e2e_console_has() {
  tr -d '\r' <"$1" | grep -qF -- "$2"
}

# e2e_show_console LOG TITLE: the end of a console log, for a failure.
e2e_show_console() {
  echo "----- console of $2 (last 60 lines) -----"
  tail -n 60 "$1" | tr -d '\r'
  echo "-----"
}

# e2e_ssh PORT KNOWN-HOSTS KEY COMMAND...: what an operator with KEY types
# after `ssh root@HOST`, to the initrd forwarded from 127.0.0.1:PORT, whose
# host keys KNOWN-HOSTS lists under the alias vessmark-e2e.
e2e_ssh() {
  local port=$1 known_hosts=$2 key=$3
  shift 3
  ssh -o BatchMode=yes -o IdentitiesOnly=yes -o ConnectTimeout=20 -o LogLevel=ERROR \
    -o StrictHostKeyChecking=yes -o HostKeyAlias=vessmark-e2e -o "UserKnownHostsFile=$known_hosts" \
    -o ServerAliveInterval=10 -i "$key" -p "$port" root@127.0.0.1 "$@"
}

# e2e_finish NAME: the end of a test: status 1 after any failure (fail),
# 0 otherwise.
e2e_finish() {
  if [[ $failures -ne 0 ]]; then
    echo "$1: $failures failure(s)"
    exit 1
  fi
  echo "$1: all checks passed"
  exit 0
}

# e2e_running PID OUTPUT: whether the qemu (or run-vm.sh) started in the
# background as PID still runs a second later. False when it ended because
# its forwarded port was taken (its OUTPUT says so), for another try with
# another port; ends the test when it ended for another reason.
e2e_running() {
  sleep 1
  kill -0 "$1" 2>/dev/null && return 0
  wait "$1" || true
  grep -q 'host forwarding' "$2" || { cat "$2"; vm_die "qemu did not start"; }
  return 1
}
