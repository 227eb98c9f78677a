# shellcheck shell=bash
# Sourced by the end-to-end tests: makes an initrd with the real mkinitramfs
# and the project's hook and boot scripts, from a private configuration
# directory, so that nothing of the host's initramfs configuration is used
# or changed.

# e2e_make_initrd WORK NAME KVER API CLIENT: writes WORK/initrd-NAME.img from
# the configuration directory WORK/initramfs-NAME, with the vessmark
# configuration directory WORK/vessmark-NAME (authorized_keys, dropbear/).
# mkinitramfs's output is in WORK/mkinitramfs-NAME.log; the status is its.
e2e_make_initrd() {
  local work=$1 name=$2 kver=$3 api=$4 client=$5
  local conf=$work/initramfs-$name project
  project=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
  mkdir -p "$conf"/{hooks,scripts/local-top,scripts/init-bottom,conf.d} "$work/vessmark-$name"
  # MODULES=list: only what the hook and the modules file name, which keeps
  # the image small for a machine whose hardware is known. BUSYBOX and UMASK
  # stand for the project's conf-hook, which mkinitramfs reads only from
  # /usr/share/initramfs-tools.
  cat >"$conf/initramfs.conf" <<'EOF'
MODULES=list
BUSYBOX=y
KEYMAP=n
COMPRESS=zstd
RESUME=none
RUNSIZE=10%
FSTYPE=auto
UMASK=0077
EOF
  printf '%s\n' virtio_pci virtio_blk virtio_net >"$conf/modules"
  cp "$project/initramfs/hooks/vessmark" "$conf/hooks/"
  cp "$project/initramfs/scripts/local-top/vessmark" "$conf/scripts/local-top/"
  cp "$project/initramfs/scripts/init-bottom/vessmark" "$conf/scripts/init-bottom/"
  VESSMARK_CONFIG_DIR=$work/vessmark-$name VESSMARK_API=$api VESSMARK_CLIENT=$client TMPDIR=$work \
    mkinitramfs -d "$conf" -o "$work/initrd-$name.img" "$kver" >"$work/mkinitramfs-$name.log" 2>&1
}
