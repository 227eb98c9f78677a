# shellcheck shell=bash
# Sourced by the end-to-end tests: makes an initrd with the real mkinitramfs
# from a tree laid out like the installed package (the .deb unpacked, or the
# checkout's files), through a private configuration directory, so that
# nothing of the host's initramfs configuration is used or changed.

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
  local dir=$1 api=$2 client=$3 project share
  project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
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
