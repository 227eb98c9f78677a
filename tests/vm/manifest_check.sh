#!/bin/bash
# Checks vm-manifest on the host: its content hashes, that an exact copy of
# the root-like tree gives the same manifest, that each kind of change shows
# up at exactly the changed path, and what a plain "rsync -a" copy loses.
# usage: manifest_check.sh --work DIR --manifest-bin PATH
# shellcheck source-path=SCRIPTDIR
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
vm=$(cd "$here/../../tools/vm" && pwd)

# shellcheck source=../../tools/vm/common.sh
. "$vm/common.sh"
work="" manifest_bin=""  # set by vm_test_start
vm_test_start "--work DIR --manifest-bin PATH" "work manifest_bin" "" -- "$@"
mkdir tree

# Paths that differ between two manifests, one a line, sorted.
changed_paths() {
  diff "$1" "$2" | sed -n 's/^[<>] \([^ ]*\) .*/\1/p' | sort -u || true
}

# expect_changes CASE MANIFEST-A MANIFEST-B [PATH...]: exactly PATHs differ.
expect_changes() {
  local name=$1 a=$2 b=$3
  shift 3
  local want got
  want=$(printf '%s\n' "$@" | sed '/^$/d' | sort -u)
  got=$(changed_paths "$a" "$b")
  if [[ $got == "$want" ]]; then
    echo "manifest_check: ok: $name"
  else
    fail "$name: changed paths differ"
    diff <(echo "$want") <(echo "$got") | sed 's/^/  want< got> /'
  fi
}

"$vm/make-root-image.sh" --dir tree --manifest tree.manifest --manifest-bin "$manifest_bin"

# Every regular file's hash agrees with sha256sum.
hash_mismatches=0
while read -r path rest; do
  [[ $rest == "type=f "* ]] || continue
  sum=$(sed -n 's/.* sha256=\([0-9a-f]*\).*/\1/p' <<<"$rest")
  real=$(sha256sum "tree$(printf '%b' "$path")" | cut -d' ' -f1)
  [[ $sum == "$real" ]] || { fail "sha256 of $path: $sum, sha256sum says $real"; hash_mismatches=$((hash_mismatches + 1)); }
done <tree.manifest
[[ $hash_mismatches -ne 0 ]] || echo "manifest_check: ok: hashes agree with sha256sum"
for field in 'hl=' 'xattr:security.capability=' 'xattr:system.posix_acl_access=' \
  'xattr:system.posix_acl_default=' 'xattr:user.crtime_usec=' 'xattr:trusted.overlay.opaque=' \
  'xattr:security.selinux=' 'sparse=1' 'type=c' 'type=b' 'type=p' 'type=s' 'type=l' 'mode=4755' 'mode=1777'; do
  grep -q -- " $field" tree.manifest || fail "the tree's manifest has no $field"
done

rsync -aHAXS --numeric-ids tree/ exact
"$manifest_bin" exact >exact.manifest
expect_changes "an exact copy has the same manifest" tree.manifest exact.manifest

# A plain copy keeps neither hard links, ACLs, extended attributes
# (capabilities among them) nor holes.
rsync -a tree/ plain
"$manifest_bin" plain >plain.manifest
expect_changes "rsync -a loses hard links, ACLs, extended attributes and holes" tree.manifest plain.manifest \
  /etc/app.conf /opt/app/app.conf /home/alice/libbig-link /opt/app/libbig /usr/bin/big-tool \
  /usr/lib/app/libbig.so /usr/lib/libbig.so.1 /usr/lib/libbig.so.1.2.3 \
  /srv/data/acl-file /srv/data/shared /srv/data/shared/inherited /usr/bin/pinger /usr/sbin/large-helper \
  /var/log/lastlog \
  /etc/hostname /srv/data/foreign-owner /srv/data/trusted-file /var/lib/systemd/random-seed \
  /var/log/journal/0123456789abcdef0123456789abcdef/system.journal

# One change per path, each of a different kind; times are put back where the
# change would move them (the parent directory's always), so that only the
# intended field differs.
mutations=(
  "/etc/fstab|printf X | dd of=exact/etc/fstab conv=notrunc status=none; touch -r tree/etc/fstab exact/etc/fstab"
  "/etc/passwd|touch -d '2020-01-01 00:00:00' exact/etc/passwd"
  "/home/bob/notes.txt|chmod 0640 exact/home/bob/notes.txt"
  "/srv/data/foreign-owner|chown 4243 exact/srv/data/foreign-owner"
  "/etc/hostname-link|ln -sfn /etc/fstab exact/etc/hostname-link; touch -h -r tree/etc/hostname-link exact/etc/hostname-link"
  "/srv/data/acl-file|setfacl -b exact/srv/data/acl-file"
  "/usr/bin/pinger|setcap cap_net_admin+ep exact/usr/bin/pinger"
  "/usr/lib/libbig.so.1|cp exact/usr/lib/libbig.so.1 split; mv split exact/usr/lib/libbig.so.1; touch -r tree/usr/lib/libbig.so.1 exact/usr/lib/libbig.so.1"
  "/dev/null|rm exact/dev/null; mknod -m 0666 exact/dev/null c 1 5; touch -h -r tree/dev/null exact/dev/null"
  "/usr/share/doc/app/doc-7.txt|rm exact/usr/share/doc/app/doc-7.txt"
  "/srv/empty/new|touch exact/srv/empty/new"
)
expected=()
for mutation in "${mutations[@]}"; do
  path=${mutation%%|*}
  expected+=("$path")
  bash -c "${mutation#*|}"
  touch -r "tree$(dirname "$path")" "exact$(dirname "$path")"
done
"$manifest_bin" exact >mutated.manifest
expect_changes "each change shows at its own path" exact.manifest mutated.manifest "${expected[@]}"

# --omit drops fields: without hashes and extended attributes the content
# change and the capability change vanish.
rsync -aHAXS --numeric-ids tree/ exact2
printf Y | dd of=exact2/etc/fstab conv=notrunc status=none
touch -r tree/etc/fstab exact2/etc/fstab
setcap -r exact2/usr/bin/pinger
"$manifest_bin" --omit sha256,xattr tree >omit-a.manifest
"$manifest_bin" --omit sha256,xattr exact2 >omit-b.manifest
expect_changes "--omit sha256,xattr hides content and capabilities" omit-a.manifest omit-b.manifest

if [[ $failures -ne 0 ]]; then
  echo "manifest_check: $failures failure(s)"
  exit 1
fi
echo "manifest_check: all checks passed"
