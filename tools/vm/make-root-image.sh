#!/bin/bash
# Makes a raw disk image holding one xfs filesystem over the whole device (no
# partition table), filled with a root-like tree that exercises what a copy of
# a root filesystem must keep: hard links, capabilities, ACLs, user.*,
# trusted.* and security.* attributes (systemd's on its journal and random
# seed), sparse files, foreign owners, symbolic links, device nodes, FIFOs,
# sockets, special modes, old times to the nanosecond and, in an image, file
# flags (immutable, append-only, nodump, noatime, project ids). The
# filesystem is filled through a loop mount inside a private mount
# namespace, so the host never sees the mount.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"

usage() {
  cat <<'EOF'
usage: make-root-image.sh -o IMAGE [options]
       make-root-image.sh -d DIR [options]
  -o, --output FILE           image to write (replaced if it exists)
  -d, --dir DIR               fill this empty directory instead of an image
  -s, --size SIZE             image size, at least 360M (default 700M)
  -S, --small                 the same kinds of entries with less data (under
                              1 MB instead of 13 MB), for tests that check
                              many disks
  -a, --add SRC:DEST          copy a file or directory into the tree at DEST
  -x, --deleted FILE          write FILE into the filesystem and delete it: its
                              blocks are free space that still holds its bytes
  -k, --authorized-keys FILE  content of /root/.ssh/authorized_keys
                              (default: one made-up key line)
  -m, --manifest FILE         write the tree's manifest (vm-manifest) to FILE
  -b, --manifest-bin PATH     the vm-manifest program (default: $VM_MANIFEST,
                              then vm-manifest in PATH)
EOF
}

# The smallest disk the encryption takes: 48 MiB before its container, and
# in the container (which ends on a 4 MiB boundary) an xfs that mkfs.xfs
# accepts (300 MiB).
min_bytes=$((360 * 1024 * 1024))

# fill_tree DIR KEYS DELETED SMALL [SRC:/DEST...]: fills DIR with the
# root-like tree; DELETED: files (one per line) written to the disk and
# deleted; SMALL: 1 for less data in the same kinds of entries.
fill_tree() {
  local dir=$1 keys=$2 deleted=$3 small=$4 file count=0 mib=$((1024 * 1024))
  shift 4
  local big=$((8 * mib)) random=$mib sparse=64 entry=40
  [[ $small != 1 ]] || big=$((256 * 1024)) random=$((64 * 1024)) sparse=4 entry=3
  cd "$dir"
  # First, so that they lie where the disk starts; deleted last, so that
  # nothing else takes their blocks.
  while IFS= read -r file; do
    [[ -n $file ]] || continue
    count=$((count + 1))
    cp "$file" "deleted-$count"
    sync "deleted-$count"
  done <<<"$deleted"

  mkdir -p etc usr/bin usr/sbin usr/lib/app usr/share/doc/app var/log var/lib/nobody \
    home/alice/.config home/bob srv/data/shared srv/empty root/.ssh tmp opt/app dev run
  ln -s usr/bin bin
  ln -s usr/sbin sbin
  echo vessmark-test >etc/hostname
  printf '/dev/vda / xfs defaults 0 1\n' >etc/fstab
  printf 'root:x:0:0:root:/root:/bin/sh\n' >etc/passwd

  # Many names for one large file.
  head -c $big /dev/urandom >usr/lib/libbig.so.1.2.3
  for link in usr/lib/libbig.so.1 usr/lib/app/libbig.so usr/bin/big-tool opt/app/libbig; do
    ln usr/lib/libbig.so.1.2.3 "$link"
  done
  # A second, small hard-link pair.
  echo "shared config" >etc/app.conf
  ln etc/app.conf opt/app/app.conf

  # A few MB of data that does not compress, and many small files.
  for i in 1 2 3 4; do head -c $random /dev/urandom >"srv/data/random-$i.bin"; done
  for i in $(seq 1 150); do printf 'document %d\n%s\n' "$i" "$(head -c 200 /dev/urandom | base64 -w 0)" \
    >"usr/share/doc/app/doc-$i.txt"; done
  echo "name with a space" >"usr/share/doc/read me.txt"
  echo "non-ASCII name" >"usr/share/doc/$(printf 'caf\xc3\xa9')"
  : >usr/share/doc/empty-file

  # A large sparse file, like /var/log/lastlog.
  truncate -s "${sparse}M" var/log/lastlog
  printf 'entry-1' | dd of=var/log/lastlog bs=1 seek=$mib conv=notrunc status=none
  printf 'entry-2' | dd of=var/log/lastlog bs=1 seek=$((entry * mib)) conv=notrunc status=none
  head -c 10000 /dev/urandom >var/log/messages

  # Owners without names; chown comes before the mode and capability changes,
  # because it clears set-id bits and capabilities.
  echo alice >home/alice/notes.txt
  echo "[ui]" >home/alice/.config/settings
  echo bob >home/bob/notes.txt
  echo nobody >var/lib/nobody/state
  echo foreign >srv/data/foreign-owner
  chown -R 1001:1001 home/alice
  chown -R 1002:1002 home/bob
  chown -R 65534:65534 var/lib/nobody
  chown 4242:777 srv/data/foreign-owner
  chown 1001:100 srv/data/shared
  ln usr/lib/libbig.so.1.2.3 home/alice/libbig-link

  # Set-id programs, a capability, sticky and set-gid directories.
  cp /usr/bin/true usr/bin/suid-tool
  chmod 4755 usr/bin/suid-tool
  cp /usr/bin/true usr/bin/sgid-tool
  chown 0:5 usr/bin/sgid-tool
  chmod 2711 usr/bin/sgid-tool
  cp /usr/bin/true usr/bin/pinger
  setcap cap_net_raw+ep usr/bin/pinger
  # A large program with all of it (the copy back writes large files
  # itself): foreign owners, set-id bits, a capability, an ACL, a user.*
  # attribute, a hole and an end inside a block. The hole is far longer
  # than what xfs preallocates past the end of the data before it, so that
  # a copy that writes the pieces one after the other (rsync -S) keeps it
  # a hole too.
  head -c $((2 * random)) /dev/urandom >usr/sbin/large-helper
  printf 'end' | dd of=usr/sbin/large-helper bs=1 seek=$((18 * random + 4093)) conv=notrunc status=none
  chown 1001:1002 usr/sbin/large-helper
  chmod 6750 usr/sbin/large-helper
  setcap cap_net_bind_service+ep usr/sbin/large-helper
  setfacl -m u:1003:rx usr/sbin/large-helper
  setfattr -n user.origin -v vessmark usr/sbin/large-helper
  chmod 1777 tmp
  chmod 2775 srv/data/shared
  chmod 0600 var/log/messages
  chmod 0444 etc/hostname
  chmod 0750 home/bob

  # ACLs: an access ACL on a file, a default ACL on a directory.
  echo "acl file" >srv/data/acl-file
  setfacl -m u:1001:rw,g:1002:r srv/data/acl-file
  setfacl -d -m u:1001:rwx,g::rx srv/data/shared
  echo "inherits the default ACL" >srv/data/shared/inherited

  # Symbolic links: absolute, relative, dangling.
  ln -s /etc/hostname etc/hostname-link
  ln -s libbig.so.1 usr/lib/libbig.so
  ln -s ../../nonexistent/target etc/dangling
  ln -s ../share/doc usr/lib/doc-dir-link

  # Device nodes and a FIFO.
  mknod dev/null c 1 3
  mknod dev/loop-node b 7 0
  chmod 0666 dev/null
  mkfifo run/initctl
  chmod 0600 run/initctl
  # A socket as a service leaves it (bound, its process gone).
  perl -MSocket -e 'socket(S, PF_UNIX, SOCK_STREAM, 0) or die "socket: $!\n";
    bind(S, pack_sockaddr_un($ARGV[0])) or die "$ARGV[0]: $!\n"' run/vessmark.sock

  # Extended attributes of every namespace a root uses: systemd keeps
  # user.* ones on its journal files and its random seed (a little-endian
  # 64-bit time, and a flag); overlayfs and others keep trusted.* ones;
  # SELinux labels are security.* ones, like file capabilities.
  mkdir -p var/log/journal/0123456789abcdef0123456789abcdef var/lib/systemd
  head -c 65536 /dev/urandom >var/log/journal/0123456789abcdef0123456789abcdef/system.journal
  setfattr -n user.crtime_usec -v 0x40e2a8c5a1f60500 \
    var/log/journal/0123456789abcdef0123456789abcdef/system.journal
  head -c 512 /dev/urandom >var/lib/systemd/random-seed
  chmod 0600 var/lib/systemd/random-seed
  setfattr -n user.random-seed-creditable -v 1 var/lib/systemd/random-seed
  echo "overlay upper" >srv/data/trusted-file
  setfattr -n trusted.overlay.opaque -v y srv/data/trusted-file
  setfattr -n trusted.vessmark.binary -v 0x00ff00ff srv/data/trusted-file
  setfattr -n security.selinux -v system_u:object_r:etc_t:s0 etc/hostname
  # A value too large for the inode (but within ext4's one block, for --dir).
  setfattr -n user.large -v "0x$(head -c 3000 /dev/urandom | od -An -v -tx1 | tr -d ' \n')" srv/data/foreign-owner
  # Files that get their flags at the end (image only).
  echo "immutable" >etc/immutable.conf
  echo "appended" >var/log/append-only.log
  echo "no dump" >home/alice/nodump
  echo "no atime" >usr/share/doc/noatime
  mkdir -p srv/frozen srv/project
  echo "in a frozen directory" >srv/frozen/inside

  mkdir -p root/.ssh
  cp "$keys" root/.ssh/authorized_keys
  chmod 0700 root root/.ssh
  chmod 0600 root/.ssh/authorized_keys

  local spec
  for spec in "$@"; do vm_copy_spec "$spec" "$dir"; done

  for ((; count > 0; count--)); do rm "deleted-$count"; done

  # Old times everywhere; directories last, since adding entries changes them.
  find . -mindepth 1 ! -type d -exec touch -h -d '2003-04-05 06:07:08.123456789' {} +
  touch -d '1999-12-31 23:59:59' usr/lib/libbig.so.1.2.3 srv/data/random-1.bin
  touch -h -d '2011-11-11 11:11:11' etc/dangling
  find . -depth -type d -exec touch -d '2005-06-07 08:09:10' {} +
  touch -d '2007-08-09 10:11:12.987654321' srv/frozen
  cd /
}

# set_flags DIR: file flags as chattr and xfs_io set them, after the times
# (an immutable file's times cannot change). Only in an image: a directory
# with immutable entries could not be removed again.
set_flags() {
  local dir=$1
  chattr +i "$dir/etc/immutable.conf" "$dir/srv/frozen"
  chattr +a "$dir/var/log/append-only.log"
  chattr +d "$dir/home/alice/nodump"
  chattr +A "$dir/usr/share/doc/noatime"
  # A project id inherited by new entries, and an extent size hint.
  xfs_io -c 'chproj 42' -c 'chattr +P' -c 'extsize 1m' "$dir/srv/project"
}

# fill_image IMAGE MNT KEYS MANIFEST MANIFEST-BIN DELETED SMALL [SRC:/DEST...]:
# runs inside the private mount namespace; fills the filesystem in IMAGE
# through MNT.
fill_image() {
  local image=$1 mnt=$2 keys=$3 manifest=$4 manifest_bin=$5 deleted=$6 small=$7
  shift 7
  mount -t xfs -o loop "$image" "$mnt"
  # The loop device is released with the last unmount (autoclear).
  # shellcheck disable=SC2064 # the path is fixed now, on purpose
  trap "cd /; umount $(printf %q "$mnt") || umount -l $(printf %q "$mnt")" EXIT
  fill_tree "$mnt" "$keys" "$deleted" "$small" "$@"
  set_flags "$mnt"
  [[ -z $manifest ]] || "$manifest_bin" "$mnt" >"$manifest"
  umount "$mnt"
  trap - EXIT
}

if [[ ${1:-} == --in-namespace ]]; then
  shift
  fill_image "$@"
  exit 0
fi

output="" dir="" size=700M keys="" manifest="" manifest_bin=${VM_MANIFEST:-} deleted="" small=0
adds=()
while [[ $# -gt 0 ]]; do
  case $1 in
    -o | --output) output=$2; shift 2 ;;
    -d | --dir) dir=$2; shift 2 ;;
    -s | --size) size=$2; shift 2 ;;
    -S | --small) small=1; shift ;;
    -a | --add) adds+=("$2"); shift 2 ;;
    -x | --deleted) deleted+=$(realpath "$2")$'\n'; shift 2 ;;
    -k | --authorized-keys) keys=$2; shift 2 ;;
    -m | --manifest) manifest=$2; shift 2 ;;
    -b | --manifest-bin) manifest_bin=$2; shift 2 ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; vm_die "unknown argument: $1" ;;
  esac
done
[[ -n $output || -n $dir ]] || { usage >&2; vm_die "missing --output or --dir"; }
[[ -z $output || -z $dir ]] || vm_die "--output and --dir exclude each other"
vm_need_root
vm_need_tools mkfs.xfs unshare mount umount truncate setcap setfacl setfattr mknod mkfifo perl chattr xfs_io
# Sources are made absolute: the copy runs from inside the mounted tree.
for i in "${!adds[@]}"; do
  spec=${adds[$i]}
  [[ $spec == *:/* && -e ${spec%:/*} ]] || vm_die "bad --add (want existing SRC:/DEST): $spec"
  adds[i]=$(realpath -s "${spec%:/*}"):/${spec##*:/}
done
if [[ -n $manifest ]]; then
  [[ -n $manifest_bin ]] || manifest_bin=$(command -v vm-manifest) ||
    vm_die "--manifest needs the vm-manifest program (--manifest-bin)"
  [[ -x $manifest_bin ]] || vm_die "not executable: $manifest_bin"
  manifest_bin=$(realpath "$manifest_bin")
  manifest=$(realpath -m "$manifest")
fi

target=$(realpath -m "${output:-$dir}")
work=$(mktemp -d "$(dirname "$target")/.root-image.XXXXXX")
done_ok=0
cleanup() {
  rm -rf "$work"
  [[ $done_ok -eq 1 || -z $output ]] || rm -f "$output"
}
trap cleanup EXIT

if [[ -n $keys ]]; then
  cp "$keys" "$work/authorized_keys"
else
  echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHZlc3NtYXJrLXRlc3Qta2V5LW5vdC1hLXJlYWwta2V5 test@vessmark" \
    >"$work/authorized_keys"
fi

if [[ -n $dir ]]; then
  [[ -d $dir && -z $(ls -A "$dir") ]] || vm_die "--dir must be an empty directory: $dir"
  [[ -z $deleted ]] || vm_die "--deleted needs an image (--output)"
  (fill_tree "$target" "$work/authorized_keys" "" "$small" "${adds[@]}")
  [[ -z $manifest ]] || "$manifest_bin" "$target" >"$manifest"
  done_ok=1
  echo "make-root-image: filled $target${manifest:+, manifest $manifest}"
  exit 0
fi

output=$target
rm -f "$output"
truncate -s "$size" "$output"
[[ $(stat -c %s "$output") -ge $min_bytes ]] || vm_die "image size $size is below 360M"
mkfs.xfs -q -f "$output"
mkdir "$work/mnt"
unshare --mount --propagation private "$here/make-root-image.sh" --in-namespace "$output" "$work/mnt" \
  "$work/authorized_keys" "$manifest" "${manifest_bin:-}" "$deleted" "$small" "${adds[@]}"
done_ok=1
echo "make-root-image: wrote $output ($size)${manifest:+, manifest $manifest}"
