#!/bin/bash
# The package's life on a Debian 12 machine, in a throwaway root: install,
# the operator's set-up, upgrade, the broken set-ups that update-initramfs
# must name, remove and purge; after each step, what is on disk and what the
# initrd holds.
#
# The root is a debootstrap minbase with the package's dependencies, made
# once into --cache (the only step that needs the network) and used
# read-only below an overlay in memory. A stand-in kernel version (an empty
# module directory) gives update-initramfs an initrd to rebuild. Everything
# runs in chroot inside the sandbox's private mount and network namespaces,
# so neither the host nor the cache changes.
#   cycle_test.sh --work DIR --deb PATH --cache DIR [--mirror URL]
# (--deb: the vessmark .deb, or a directory holding one; --mirror: default
# the machine's own Debian mirror from its apt sources)
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
# shellcheck source=../e2e/initrd.sh
. "$project/tests/e2e/initrd.sh"
# shellcheck source=debian_root.sh
. "$here/debian_root.sh"

note() {
  echo "package_cycle: $*"
}

# --- Outside the sandbox: the cached root -------------------------------------
if [[ ${1:-} != --inside ]]; then
  work="" deb="" cache="" mirror=""  # set by vm_test_start
  start_dir=$PWD
  vm_test_start "--work DIR --deb PATH --cache DIR [--mirror URL]" "work deb cache" "mirror" -- "$@"
  deb=$(cd "$start_dir" && realpath -m "$deb")
  cache=$(cd "$start_dir" && realpath -m "$cache")
  vm_need_tools debootstrap dpkg-deb chroot unshare
  deb=$(e2e_find_deb "$deb")
  # Exactly what apt installs with the package: its dependencies and
  # recommendations, the first of each alternative.
  lower=$(debian_root "$cache" bookworm minbase "$(debian_package_names "$deb" Depends Recommends)" "$mirror")
  exec "$project/tests/support/sandbox.sh" --keep "$project" --keep "$work" --keep "$(dirname "$deb")" --keep "$cache" -- \
    "$here/${0##*/}" --inside "$work" "$deb" "$lower"
fi

# --- Inside the sandbox -----------------------------------------------------
work=$2 deb=$3 lower=$4
cd "$work"
started=$(date +%s)
root=$work/root
kver=6.1.0-vessmark-test
initrd=$root/boot/initrd.img-$kver

mkdir -p "$work/overlay" "$root"
mount -t tmpfs -o mode=0700 vessmark-cycle "$work/overlay"
mkdir "$work/overlay/upper" "$work/overlay/work"
mount -t overlay overlay -o "lowerdir=$lower,upperdir=$work/overlay/upper,workdir=$work/overlay/work" "$root"
# The kernel command line that the root's programs read.
cmdline_plain="BOOT_IMAGE=/boot/vmlinuz-$kver root=/dev/sda ro quiet"
echo "$cmdline_plain" >"$work/cmdline"
debian_chroot_mounts "$root" "$work/cmdline"

# A kernel version without modules: enough for update-initramfs to build.
mkdir -p "$root/lib/modules/$kver"
: >"$root/lib/modules/$kver/modules.order"
: >"$root/lib/modules/$kver/modules.builtin"
: >"$root/lib/modules/$kver/modules.builtin.modinfo"
: >"$root/boot/vmlinuz-$kver"
printf 'CONFIG_RD_GZIP=y\nCONFIG_RD_ZSTD=y\n' >"$root/boot/config-$kver"

in_root() {
  debian_in_root "$root" "$@"
}

# step NAME COMMAND...: runs COMMAND in the root, its output in
# WORK/NAME.log; the status in $step_status.
step_status=0
step() {
  local name=$1
  shift
  set +e
  in_root "$@" >"$work/$name.log" 2>&1
  step_status=$?
  set -e
}

log_has() {  # NAME TEXT
  grep -qF -- "$2" "$work/$1.log"
}

expect_ok() {  # NAME WHAT
  [[ $step_status -eq 0 ]] || { fail "$2 failed with status $step_status"; cat "$work/$1.log"; }
}

# The initrd's listing is read once per rebuild.
initrd_listed_sum="" initrd_listing=""
initrd_has() {
  local sum
  sum=$(sha256sum <"$initrd")
  if [[ $sum != "$initrd_listed_sum" ]]; then
    initrd_listing=$(in_root lsinitramfs "/boot/initrd.img-$kver")
    initrd_listed_sum=$sum
  fi
  grep -qx -- "$1" <<<"$initrd_listing"
}

# What /etc/vessmark holds: paths, types, modes and contents.
config_manifest() {
  (cd "$root/etc/vessmark" && find . -printf '%p %y %m %u\n' | sort &&
    find . -type f -exec sha256sum {} + | sort -k 2)
}

package_status() {
  # shellcheck disable=SC2016
  in_root dpkg-query -W -f='${Status} ${Version}' vessmark 2>/dev/null || echo "not known"
}

# The initrd unpacked at $initrd_tree.
initrd_tree=""
unpack_initrd() {
  rm -rf "$root/tmp/unpacked"
  in_root unmkinitramfs "/boot/initrd.img-$kver" /tmp/unpacked
  initrd_tree=$root/tmp/unpacked
  [[ -d $initrd_tree/main ]] && initrd_tree=$initrd_tree/main
  return 0
}

host_state() {
  ls -ld /etc/vessmark 2>&1 || true
  sha256sum /boot/initrd.img-* 2>/dev/null || true
}
host_before=$(host_state)
lower_before=$(ls -la "$lower/etc" "$lower/boot")

# The second version: the same files, a later version number.
mkdir -p "$root/tmp/debs"
cp "$deb" "$root/tmp/debs/vessmark_1.deb"
dpkg-deb -R "$deb" "$work/repack"
# A merge's conflict markers in anything the package ships: a text that
# holds both halves of a merge gives two different sets of instructions.
conflicted=$(cd "$work/repack" && find . -type f ! -path './DEBIAN/*' -print0 |
  while IFS= read -r -d '' file; do
    if [[ $file == *.gz ]]; then zcat -- "$file"; else cat -- "$file"; fi |
      grep -aE '^(<<<<<<<|>>>>>>>)( |$)|^=======$' >/dev/null && echo "/${file#./}"
  done || true)
[[ -z $conflicted ]] || fail "the package ships merge conflict markers in:" $conflicted
sed -i 's/^Version: .*/&+cycle2/' "$work/repack/DEBIAN/control"
dpkg-deb -b --root-owner-group "$work/repack" "$root/tmp/debs/vessmark_2.deb" >/dev/null
version_1=$(dpkg-deb -f "$deb" Version)
version_2=$version_1+cycle2

# --- The initrd before vessmark ---------------------------------------------
step create update-initramfs -c -k "$kver"
expect_ok create "update-initramfs -c"
! initrd_has usr/sbin/vessmark-api || fail "the initrd has vessmark before the package is installed"

# --- Install ----------------------------------------------------------------
note "install"
step install apt-get install -y /tmp/debs/vessmark_1.deb
expect_ok install "apt-get install ./vessmark_*.deb"
[[ $(package_status) == "install ok installed $version_1" ]] || fail "after install: $(package_status)"
for path in usr/sbin/vessmark-api usr/bin/vessmark-client usr/share/initramfs-tools/hooks/vessmark \
  usr/share/initramfs-tools/scripts/local-top/vessmark usr/share/initramfs-tools/scripts/init-bottom/vessmark; do
  [[ -x $root/$path ]] || fail "after install: no executable /$path"
done
for path in usr/share/initramfs-tools/conf-hooks.d/vessmark usr/share/man/man8/vessmark-api.8.gz \
  usr/share/man/man1/vessmark-client.1.gz usr/share/man/man7/vessmark.7.gz \
  usr/share/doc/vessmark/README.Debian usr/share/doc/vessmark/README.md; do
  [[ -f $root/$path || -f $root/$path.gz ]] || fail "after install: no /$path"
done
[[ $(stat -c '%a %U' "$root/etc/vessmark") == "700 root" ]] || fail "/etc/vessmark is not root's with mode 0700"
[[ $(stat -c '%a' "$root/etc/vessmark/authorized_keys") == 600 ]] || fail "authorized_keys is not mode 0600"
! grep -qv '^#' "$root/etc/vessmark/authorized_keys" || fail "the new authorized_keys holds more than comments"
log_has install "Processing triggers for initramfs-tools" || fail "install: the initramfs-tools trigger did not run"
log_has install "update-initramfs: Generating /boot/initrd.img-$kver" || fail "install: the initrd was not rebuilt"
! log_has install "using gzip" || fail "install: the initrd fell back to gzip: $(grep -F 'using gzip' "$work/install.log")"
initrd_has usr/sbin/vessmark-api || fail "install: the rebuilt initrd has no vessmark-api"
initrd_has usr/sbin/dropbear || fail "install: the rebuilt initrd has no dropbear"
for type in ed25519 ecdsa rsa; do
  [[ -f $root/etc/vessmark/dropbear/dropbear_${type}_host_key ]] || fail "install: no $type host key was made"
  initrd_has "etc/dropbear/dropbear_${type}_host_key" || fail "install: the initrd has no $type host key"
done
[[ $(stat -c '%a' "$initrd") == 600 ]] || fail "the initrd, which holds private host keys, is not mode 0600"
log_has install "no operator keys in /etc/vessmark/authorized_keys" || fail "install: no word about the missing operator keys"
log_has install "no vessmark.root= on the kernel command line" || fail "install: no word about the missing vessmark.root="

# --- The operator's set-up --------------------------------------------------
note "the operator's key, host key and kernel command line"
operator_key='ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHZlc3NtYXJrLWN5Y2xlLXRlc3Qta2V5LTAwMDAwMDA operator@cycle'
echo "$operator_key" >>"$root/etc/vessmark/authorized_keys"
in_root dropbearkey -t ed25519 -f /tmp/own_key >/dev/null 2>&1
cp "$root/tmp/own_key" "$root/etc/vessmark/dropbear/dropbear_ed25519_host_key"
echo 'GRUB_CMDLINE_LINUX="ip=dhcp vessmark.root=/dev/sda"' >"$root/etc/default/grub"
step setup update-initramfs -u
expect_ok setup "update-initramfs -u after the set-up"
! log_has setup "W: vessmark:" || { fail "warnings after a complete set-up"; grep 'W: vessmark' "$work/setup.log"; }
unpack_initrd
[[ $(cat "$initrd_tree/root/.ssh/authorized_keys") == "command=\"cd / && /usr/bin/vessmark-client\" $operator_key" ]] ||
  fail "the initrd's authorized_keys is not the operator's key with the forced command"
cmp -s "$initrd_tree/etc/dropbear/dropbear_ed25519_host_key" "$root/tmp/own_key" ||
  fail "the initrd does not have the operator's own host key"
manifest=$(config_manifest)

# --- Upgrade ------------------------------------------------------------------
note "upgrade to $version_2"
initrd_sum=$(sha256sum <"$initrd")
step upgrade apt-get install -y /tmp/debs/vessmark_2.deb
expect_ok upgrade "the upgrade"
! log_has upgrade "vessmark: WARNING" || fail "the upgrade warned: $(grep WARNING "$work/upgrade.log")"
[[ $(package_status) == "install ok installed $version_2" ]] || fail "after the upgrade: $(package_status)"
[[ $(config_manifest) == "$manifest" ]] ||
  { fail "the upgrade changed /etc/vessmark"; diff <(echo "$manifest") <(config_manifest) || true; }
log_has upgrade "update-initramfs: Generating /boot/initrd.img-$kver" || fail "upgrade: the initrd was not rebuilt"
[[ $(sha256sum <"$initrd") != "$initrd_sum" ]] || fail "upgrade: the initrd is the same file as before"
unpack_initrd
[[ $(cat "$initrd_tree/root/.ssh/authorized_keys") == *"$operator_key" ]] ||
  fail "upgrade: the operator's key is not in the initrd"

# --- Broken set-ups: a clear word, and never an initrd that stops the boot -----
note "broken set-ups"
# No operator key and no vessmark.root=: the initrd is built, with a warning.
mv "$root/etc/vessmark/authorized_keys" "$root/tmp/authorized_keys"
mv "$root/etc/default/grub" "$root/tmp/grub"
step nokeys update-initramfs -u
expect_ok nokeys "update-initramfs without authorized_keys"
log_has nokeys "no operator keys in /etc/vessmark/authorized_keys" || fail "no word about the missing authorized_keys"
log_has nokeys "no vessmark.root= on the kernel command line" || fail "no word about the missing vessmark.root="
mv "$root/tmp/authorized_keys" "$root/etc/vessmark/authorized_keys"
mv "$root/tmp/grub" "$root/etc/default/grub"
# Without dropbear or busybox: update-initramfs fails, says why, and keeps
# the initrd it had.
initrd_sum=$(sha256sum <"$initrd")
mv "$root/usr/sbin/dropbear" "$root/tmp/dropbear"
step nodropbear update-initramfs -u
[[ $step_status -ne 0 ]] || fail "update-initramfs without dropbear succeeded"
log_has nodropbear "E: vessmark: dropbear not found" || { fail "no word about the missing dropbear"; cat "$work/nodropbear.log"; }
mv "$root/tmp/dropbear" "$root/usr/sbin/dropbear"
echo BUSYBOX=n >"$root/etc/initramfs-tools/conf.d/no-busybox"
step nobusybox update-initramfs -u
[[ $step_status -ne 0 ]] || fail "update-initramfs with BUSYBOX=n succeeded"
log_has nobusybox "E: vessmark: BUSYBOX=n" || { fail "no word about BUSYBOX=n"; cat "$work/nobusybox.log"; }
rm "$root/etc/initramfs-tools/conf.d/no-busybox"
[[ $(sha256sum <"$initrd") == "$initrd_sum" ]] || fail "a failed update-initramfs changed the initrd"
[[ ! -e $initrd.new ]] || fail "a failed update-initramfs left $initrd.new"
[[ $(config_manifest) == "$manifest" ]] || fail "the broken set-ups changed /etc/vessmark"

# --- Remove -------------------------------------------------------------------
note "remove, from a machine that runs from a disk vessmark encrypted"
# Without vessmark its initrd cannot unlock that disk again: prerm says so.
echo "$cmdline_plain ip=dhcp vessmark.root=/dev/vda vessmark.name=cycle_root" >"$work/cmdline"
mkdir -p "$root/dev/mapper"
: >"$root/dev/mapper/cycle_root"
step remove apt-get remove -y vessmark
expect_ok remove "apt-get remove"
log_has remove "vessmark: WARNING: this machine runs from a disk that vessmark encrypted" ||
  fail "remove gave no warning on a machine that runs from a disk vessmark encrypted"
echo "$cmdline_plain" >"$work/cmdline"
[[ $(package_status) == "deinstall ok config-files $version_2" ]] || fail "after remove: $(package_status)"
for path in usr/sbin/vessmark-api usr/bin/vessmark-client usr/share/initramfs-tools/hooks/vessmark \
  usr/share/initramfs-tools/conf-hooks.d/vessmark usr/share/initramfs-tools/scripts/local-top/vessmark; do
  [[ ! -e $root/$path ]] || fail "after remove: /$path is still there"
done
[[ $(config_manifest) == "$manifest" ]] || fail "remove changed /etc/vessmark"
log_has remove "update-initramfs: Generating /boot/initrd.img-$kver" || fail "remove: the initrd was not rebuilt"
! initrd_has usr/sbin/vessmark-api || fail "remove: the rebuilt initrd still has vessmark-api"
! initrd_has scripts/local-top/vessmark || fail "remove: the rebuilt initrd still has the boot script"

# --- Purge --------------------------------------------------------------------
note "purge"
step purge dpkg --purge vessmark
expect_ok purge "dpkg --purge"
log_has purge "vessmark: removing /etc/vessmark" || fail "purge did not say that it removes /etc/vessmark"
[[ ! -e $root/etc/vessmark ]] || fail "after purge: /etc/vessmark is still there"
case $(package_status) in
  "not known" | *" not-installed "*) ;;
  *) fail "after purge: $(package_status)" ;;
esac

# --- Nothing else changed -----------------------------------------------------
[[ $(host_state) == "$host_before" ]] || fail "the host's /etc/vessmark or initrds changed"
[[ $(ls -la "$lower/etc" "$lower/boot") == "$lower_before" ]] || fail "the cached root changed"

note "took $(($(date +%s) - started))s"
if [[ $failures -ne 0 ]]; then
  note "$failures failure(s)"
  exit 1
fi
note "all checks passed"
