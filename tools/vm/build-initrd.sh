#!/bin/bash
# Assembles a test initrd: busybox, the kernel modules for virtio disks,
# dm-crypt and xfs, genuine tools with their shared libraries, and an /init
# that runs /scenario.sh with the boot stage from the kernel command line and
# powers the machine off when the scenario returns.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"

usage() {
  cat <<'EOF'
usage: build-initrd.sh -o OUTPUT -s SCENARIO [options] [BINARY...]
  -o, --output FILE      initrd to write (uncompressed cpio unless --gzip); a
                         decompressed kernel of the same version is written
                         beside it as FILE.vmlinux when the kernel allows
  -s, --scenario FILE    script run by /init as "sh /scenario.sh STAGE"
  -b, --binary PROG[:/DEST]
                         genuine program to add with its shared libraries, by
                         name (looked up in PATH) or path; it keeps its path
                         (system directories) or goes to /usr/local/bin, or to
                         DEST when given; busybox applets of the same name are
                         left out; repeatable, and any further arguments that
                         are not options are taken as more of these
  -f, --file SRC:/DEST   copy a file or directory into the initrd at /DEST
  -m, --module NAME      load one more kernel module (with its dependencies)
  -e, --env NAME=VALUE   exported by /init before the scenario runs
  -k, --kver VERSION     kernel version of the modules (default: newest installed)
  -t, --tmp-size SIZE    size of the tmpfs on /tmp (default 80%)
      --gzip             compress the cpio (slower to boot under TCG)
EOF
}

output="" scenario="" kver="" tmp_size="80%" compress=none
binaries=() files=() envs=()
modules=(virtio_pci virtio_blk dm_mod dm_crypt xfs crc32c_generic crc32c_intel libcrc32c
  xts ecb aesni_intel sha256_ssse3 sha512_generic af_alg algif_skcipher algif_hash loop zram)

while [[ $# -gt 0 ]]; do
  case $1 in
    -o | --output) output=$2; shift 2 ;;
    -s | --scenario) scenario=$2; shift 2 ;;
    -b | --binary) binaries+=("$2"); shift 2 ;;
    -f | --file) files+=("$2"); shift 2 ;;
    -m | --module) modules+=("$2"); shift 2 ;;
    -e | --env) envs+=("$2"); shift 2 ;;
    -k | --kver) kver=$2; shift 2 ;;
    -t | --tmp-size) tmp_size=$2; shift 2 ;;
    --gzip) compress=gzip; shift ;;
    -h | --help) usage; exit 0 ;;
    -*) usage >&2; vm_die "unknown option: $1" ;;
    *) binaries+=("$1"); shift ;;
  esac
done
[[ -n $output ]] || { usage >&2; vm_die "missing --output"; }
[[ -n $scenario ]] || { usage >&2; vm_die "missing --scenario"; }
[[ -f $scenario ]] || vm_die "no such scenario: $scenario"
vm_need_root
vm_need_tools busybox modprobe ldd cpio gzip find sort
[[ -n $kver ]] || kver=$(vm_default_kver)
[[ -d /lib/modules/$kver ]] || vm_die "no modules for kernel $kver"
busybox_bin=$(command -v busybox)
# A dynamically linked busybox would need its libraries; Debian's busybox-static is not.
if ldd "$busybox_bin" >/dev/null 2>&1; then
  vm_die "$busybox_bin is dynamically linked: apt-get install busybox-static"
fi

root=$(mktemp -d "$(dirname "$output")/.initrd-root.XXXXXX")
trap 'rm -rf "$root"' EXIT

# Same merged /usr layout as the host, so that library paths from ldd work as they are.
mkdir -p "$root"/usr/{bin,sbin,lib,lib64} "$root"/{dev,proc,sys,tmp,run,etc,root,mnt}
for dir in bin sbin lib lib64; do ln -s "usr/$dir" "$root/$dir"; done
chmod 1777 "$root/tmp"
chmod 0700 "$root/root"
# The kernel opens /dev/console before devtmpfs is mounted.
mknod -m 600 "$root/dev/console" c 5 1
mknod -m 666 "$root/dev/null" c 1 3

# Copies PATH to the same path below $root, following symbolic links.
copy_in() {
  local path=$1
  [[ -e $root$path ]] && return 0
  mkdir -p "$(dirname "$root$path")"
  cp -L --preserve=mode "$path" "$root$path"
}

copy_libraries() {
  local prog=$1 line lib
  local ldd_out
  if ! ldd_out=$(ldd "$prog" 2>&1); then
    [[ $ldd_out == *"not a dynamic executable"* ]] && return 0
    vm_die "ldd failed on $prog: $ldd_out"
  fi
  if grep -q 'not found' <<<"$ldd_out"; then
    vm_die "missing libraries of $prog: $(grep 'not found' <<<"$ldd_out" | tr -s ' \t' ' ')"
  fi
  while read -r line; do
    case $line in
      *"=> /"*) lib=${line#*=> }; lib=${lib%% (*} ;;
      /*) lib=${line%% (*} ;;
      *) continue ;;
    esac
    copy_in "$lib"
    dynamic=1
  done <<<"$ldd_out"
}

dynamic=0
skip_applets=" "
for prog in "${binaries[@]}"; do
  dest=""
  if [[ $prog == *:/* ]]; then
    dest=/${prog##*:/}
    prog=${prog%:/*}
  fi
  if [[ $prog != */* ]]; then
    path=$(command -v "$prog") || vm_die "program not found in PATH: $prog"
  else
    path=$(realpath -s "$prog")
  fi
  [[ -f $path && -x $path ]] || vm_die "not an executable file: $prog"
  # Programs from outside the system directories land in /usr/local/bin.
  if [[ -z $dest ]]; then
    case $path in
      /usr/* | /bin/* | /sbin/*) dest=$path ;;
      *) dest=/usr/local/bin/$(basename "$path") ;;
    esac
  fi
  mkdir -p "$(dirname "$root$dest")"
  cp -L --preserve=mode "$path" "$root$dest"
  copy_libraries "$path"
  # A genuine program on PATH replaces busybox's applet of its name; one
  # elsewhere (GNU cp at /usr/lib/vessmark/cp) leaves the applet in place.
  case $(dirname "$dest") in
    /bin | /sbin | /usr/bin | /usr/sbin | /usr/local/bin | /usr/local/sbin) skip_applets+="$(basename "$dest") " ;;
  esac
done
# glibc loads libgcc_s at run time for thread cancellation and unwinding.
if [[ $dynamic -eq 1 ]]; then
  gcc_s=$(ldconfig -p | awk '/libgcc_s\.so\.1 .*x86-64/ && !found { print $NF; found = 1 }')
  [[ -n $gcc_s ]] && copy_in "$gcc_s"
fi

# Busybox applets fill in what the genuine programs above do not provide.
cp "$busybox_bin" "$root/usr/bin/busybox"
while read -r applet; do
  [[ $skip_applets == *" ${applet##*/} "* ]] && continue
  [[ -e $root/$applet || -L $root/$applet ]] && continue
  ln -s /usr/bin/busybox "$root/$applet"
done < <(busybox --list-full)

# Modules, in an order that satisfies their dependencies, loaded by /init.
: >"$root/etc/vm-modules"
declare -A have_module=()
for module in "${modules[@]}"; do
  deps=$(modprobe -S "$kver" --show-depends "$module" 2>&1) || vm_die "unknown module $module: $deps"
  while read -r kind path _; do
    [[ $kind == insmod ]] || continue
    [[ -n ${have_module[$path]:-} ]] && continue
    have_module[$path]=1
    dest=${path%.xz}
    dest=${dest%.zst}
    dest=${dest%.gz}
    mkdir -p "$(dirname "$root$dest")"
    case $path in
      *.xz) xz -dc "$path" >"$root$dest" ;;
      *.zst) zstd -qdc "$path" >"$root$dest" ;;
      *.gz) gzip -dc "$path" >"$root$dest" ;;
      *) cp "$path" "$root$dest" ;;
    esac
    echo "$dest" >>"$root/etc/vm-modules"
  done <<<"$deps"
done

cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
EOF
cat >"$root/etc/group" <<'EOF'
root:x:0:
nogroup:x:65534:
EOF
printf '127.0.0.1\tlocalhost\n::1\tlocalhost\n' >"$root/etc/hosts"
printf 'passwd: files\ngroup: files\nhosts: files\n' >"$root/etc/nsswitch.conf"

: >"$root/etc/vm-env"
for assignment in "${envs[@]}"; do
  name=${assignment%%=*}
  [[ $assignment == *=* && $name =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]] || vm_die "bad --env: $assignment"
  value=${assignment#*=}
  printf "export %s='%s'\n" "$name" "${value//\'/\'\\\'\'}" >>"$root/etc/vm-env"
done

mkdir -p "$root/usr/lib"
cp "$here/vmtest.sh" "$root/usr/lib/vmtest.sh"
cp "$scenario" "$root/scenario.sh"
chmod 0755 "$root/scenario.sh"

for spec in "${files[@]}"; do vm_copy_spec "$spec" "$root"; done

sed "s|@TMP_SIZE@|$tmp_size|" >"$root/init" <<'EOF'
#!/bin/sh
# PID 1 of the test initrd. Markers on the console ("VM-INIT: ...") let the
# host tell a power-off by this script from a restart or power-off done by
# anything the scenario ran.
export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777,size=@TMP_SIZE@ tmpfs /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
while read -r module; do
  insmod "$module" 2>/dev/null || echo "VM-INIT: module not loaded: $module"
done </etc/vm-modules
# Waits for the first disk only when qemu has attached one (virtio id 2).
waited=0
if grep -qx 0x0002 /sys/bus/virtio/devices/*/device 2>/dev/null; then
  while [ ! -b /dev/vda ] && [ $waited -lt 50 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  [ -b /dev/vda ] || echo "VM-INIT: disk attached but no /dev/vda"
fi
ip link set lo up
stage=0
for arg in $(cat /proc/cmdline); do
  case $arg in vmstage=*) stage=${arg#vmstage=} ;; esac
done
export VMSTAGE=$stage
. /etc/vm-env
echo "VM-INIT: scenario start stage=$stage uptime=$(cut -d' ' -f1 /proc/uptime)"
sh /scenario.sh "$stage"
status=$?
echo "VM-INIT: scenario exit status $status uptime=$(cut -d' ' -f1 /proc/uptime)"
sync
echo "VM-INIT: poweroff"
poweroff -f
sleep 5
echo o >/proc/sysrq-trigger
EOF
chmod 0755 "$root/init"

tmp_out=$output.tmp.$$
trap 'rm -rf "$root" "$tmp_out"' EXIT
(
  cd "$root"
  find . -mindepth 1 -print0 | LC_ALL=C sort -z | cpio --null --create --format=newc --quiet --owner=0:0
) | if [[ $compress == gzip ]]; then gzip -1; else cat; fi >"$tmp_out"
mv -f "$tmp_out" "$output"
echo "build-initrd: wrote $output ($(du -h "$output" | cut -f1), kernel $kver)"

# The kernel of the same version, decompressed: qemu boots it through PVH,
# which saves seconds of decompression under TCG. run-vm.sh picks it up.
kernel=/boot/vmlinuz-$kver
rm -f "$output.vmlinux"
if [[ -r $kernel ]] && grep -qx 'CONFIG_PVH=y' "/boot/config-$kver" 2>/dev/null; then
  offset=$(LC_ALL=C grep -obUaP -m 1 '\xfd7zXZ\x00' "$kernel" | cut -d: -f1 | head -n 1 || true)
  if [[ -n $offset ]]; then
    tail -c +$((offset + 1)) "$kernel" >"$tmp_out"
    if xz -dc --single-stream "$tmp_out" >"$output.vmlinux" 2>/dev/null &&
      [[ $(head -c 4 "$output.vmlinux" | od -An -tx1 | tr -d ' ') == 7f454c46 ]]; then
      echo "build-initrd: wrote $output.vmlinux"
    else
      rm -f "$output.vmlinux"
    fi
    rm -f "$tmp_out"
  fi
fi
[[ -f $output.vmlinux ]] ||
  echo "build-initrd: no decompressed kernel (xz-utils missing?); run-vm.sh will boot $kernel, more slowly"
