# shellcheck shell=bash
# Sourced by the package tests: Debian 12 roots made once per machine with
# debootstrap and kept in a cache directory, so that only the first run on a
# machine needs the mirror. Needs vm_die (tools/vm/common.sh).

# debian_apt_mirror: the first mirror of bookworm in the machine's apt
# sources.
debian_apt_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [[ -f $file ]] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      /(^|\n)Suites:[^\n]*[ \t]bookworm([ \t]|\n|$)/ && /(^|\n)Types:[^\n]*deb([ \t]|\n|$)/ {
        for (i = 1; i <= NF; i++) if ($i ~ /^URIs:/) { split($i, f, /[ \t]+/); print f[2]; exit }
      }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [[ -f $file ]] || continue
    awk '$1 == "deb" && $3 == "bookworm" { print $2 }' "$file"
  done
}

# debian_package_names DEB FIELD...: the packages that the control fields
# FIELD (Depends, Recommends) of DEB name, the first of each alternative,
# comma-separated.
debian_package_names() {
  local deb=$1 field
  shift
  for field in "$@"; do
    dpkg-deb -f "$deb" "$field"
    echo ","
  done | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/[[:space:]]//g' | grep . | sort -u | paste -sd,
}

# debian_root CACHE PREFIX VARIANT PACKAGES [MIRROR]: prints the path of a
# bookworm root made by `debootstrap --variant=VARIANT --include=PACKAGES`,
# made into CACHE first when it is not there. One root per variant and list
# of packages, so that checkouts with other lists share the cache; a lock
# keeps two runs from making one at once. Progress goes to standard error.
debian_root() {
  local cache=$1 prefix=$2 variant=$3 packages=$4 mirror=${5:-} name started
  name=$prefix-$(echo "$variant $packages" | sha256sum | cut -c1-12)
  mkdir -p "$cache"
  (
    flock 9
    if [[ ! -f $cache/$name.done ]]; then
      [[ -n $mirror ]] || mirror=$(debian_apt_mirror | awk "NR == 1")
      [[ -n $mirror ]] || vm_die "no bookworm mirror in the apt sources; give --mirror URL"
      echo "making the cached Debian 12 root $cache/$name (once per machine): debootstrap --variant=$variant from $mirror" >&2
      started=$(date +%s)
      rm -rf "${cache:?}/$name"
      if ! debootstrap --variant="$variant" --include="$packages" bookworm "$cache/$name" "$mirror" \
        >"$cache/$name.log" 2>&1; then
        tail -n 20 "$cache/$name.log" >&2
        vm_die "debootstrap failed; see $cache/$name.log"
      fi
      rm -f "$cache/$name"/var/cache/apt/archives/*.deb
      echo "$variant $packages" >"$cache/$name.done"
      echo "debootstrap took $(($(date +%s) - started))s" >&2
    fi
  ) 9>"$cache/lock" || exit 2
  echo "$cache/$name"
}

# debian_chroot_mounts ROOT CMDLINE: what programs in the chroot ROOT need of
# the kernel's interfaces: its own /proc, whose cmdline is the file CMDLINE
# (the host's says nothing about that machine), a /dev with a few nodes and
# a pty for apt, a /tmp. Inside a private mount namespace.
debian_chroot_mounts() {
  local root=$1 cmdline=$2 node name major minor
  mount -t proc proc "$root/proc"
  mount --bind "$cmdline" "$root/proc/cmdline"
  mount -t tmpfs -o mode=0755 vessmark-chroot-dev "$root/dev"
  for node in "null 1 3" "zero 1 5" "full 1 7" "random 1 8" "urandom 1 9" "tty 5 0"; do
    read -r name major minor <<<"$node"
    mknod -m 0666 "$root/dev/$name" c "$major" "$minor"
  done
  ln -s /proc/self/fd "$root/dev/fd"
  mkdir "$root/dev/pts"
  mount -t devpts -o newinstance,ptmxmode=0666 devpts "$root/dev/pts"
  ln -s pts/ptmx "$root/dev/ptmx"
  mount -t tmpfs -o mode=1777 vessmark-chroot-tmp "$root/tmp"
}

# debian_in_root ROOT COMMAND...: COMMAND in the chroot ROOT with a clean
# environment.
debian_in_root() {
  local root=$1
  shift
  chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 \
    DEBIAN_FRONTEND=noninteractive "$@"
}
