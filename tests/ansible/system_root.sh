#!/bin/bash
# The root disk of a fleet test machine: one xfs filesystem over the whole
# image, holding a small running system that Ansible reaches over SSH:
# busybox (static) as init and shell, dropbear with a host key of its own
# (not the initrd's) and the controller's key, and networking for qemu's
# user network. `reboot` restarts it through busybox init.
#   system_root.sh --output IMAGE --size SIZE --host-key FILE --authorized-keys FILE
# Run inside a private mount namespace (the sandbox): the image is filled
# through a loop mount.
set -euo pipefail
output="" size="" host_key="" authorized_keys=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --output | --size | --host-key | --authorized-keys)
      [[ $# -ge 2 ]] || exit 2
      name=${1#--}
      printf -v "${name//-/_}" '%s' "$2"
      shift 2
      ;;
    *) echo "usage: ${0##*/} --output IMAGE --size SIZE --host-key FILE --authorized-keys FILE" >&2; exit 2 ;;
  esac
done
[[ -n $output && -n $size && -f $host_key && -f $authorized_keys ]] ||
  { echo "usage: ${0##*/} --output IMAGE --size SIZE --host-key FILE --authorized-keys FILE" >&2; exit 2; }

tree=$(mktemp -d)
mnt=$(mktemp -d)
cleanup() {
  umount "$mnt" 2>/dev/null || true
  rm -rf "$tree" "$mnt"
}
trap cleanup EXIT

mkdir -p "$tree"/{bin,sbin,etc/dropbear,proc,sys,dev,run,tmp,var/run,root/.ssh,usr/sbin,lib64,lib/x86_64-linux-gnu}
cp /bin/busybox "$tree/bin/busybox"
for applet in $(/bin/busybox --list); do
  [[ -e $tree/bin/$applet ]] || ln -s busybox "$tree/bin/$applet"
done
ln -s ../bin/busybox "$tree/sbin/init"
ln -s ../bin/busybox "$tree/sbin/reboot"
ln -s ../bin/busybox "$tree/sbin/poweroff"
cp /usr/sbin/dropbear "$tree/usr/sbin/dropbear"
for lib in $(ldd /usr/sbin/dropbear | grep -o '/[^ ]*'); do
  mkdir -p "$tree$(dirname "$lib")"
  cp -L "$lib" "$tree$lib"
done
cp "$host_key" "$tree/etc/dropbear/dropbear_ed25519_host_key"
chmod 600 "$tree/etc/dropbear/dropbear_ed25519_host_key"
cp "$authorized_keys" "$tree/root/.ssh/authorized_keys"
chmod 700 "$tree/root" "$tree/root/.ssh"
chmod 600 "$tree/root/.ssh/authorized_keys"
chmod 1777 "$tree/tmp"
echo fleet-system >"$tree/etc/hostname"
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$tree/etc/passwd"
printf 'root:x:0:\n' >"$tree/etc/group"
printf '/bin/sh\n' >"$tree/etc/shells"
cat >"$tree/etc/inittab" <<'INITTAB'
::sysinit:/bin/sh /etc/rc
::respawn:/usr/sbin/dropbear -F -E -s -p 22 -r /etc/dropbear/dropbear_ed25519_host_key
::shutdown:/bin/sh /etc/rc.shutdown
::ctrlaltdel:/sbin/reboot
INITTAB
cat >"$tree/etc/rc" <<'RC'
mount -t proc proc /proc 2>/dev/null
mount -t sysfs sysfs /sys 2>/dev/null
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts 2>/dev/null
mount -o remount,rw / 2>/dev/null
ip link set lo up
# The initrd took its address away; qemu's user network gives this one.
for device in /sys/class/net/*; do
	name=${device##*/}
	[ "$name" = lo ] && continue
	ip link set "$name" up
	ip addr add 10.0.2.15/24 dev "$name" 2>/dev/null
	ip route add default via 10.0.2.2 2>/dev/null
	break
done
echo "FLEET-SYSTEM: up, boot id $(cat /proc/sys/kernel/random/boot_id)"
RC
cat >"$tree/etc/rc.shutdown" <<'RC'
echo "FLEET-SYSTEM: going down"
sync
mount -o remount,ro / 2>/dev/null
RC

rm -f "$output"
truncate -s "$size" "$output"
mkfs.xfs -q "$output"
mount -o loop "$output" "$mnt"
cp -a "$tree/." "$mnt/"
umount "$mnt"
