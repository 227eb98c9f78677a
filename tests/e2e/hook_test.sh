#!/bin/bash
# The initramfs-tools hook, through the real mkinitramfs and without a VM:
# what the operators' key lines become, the genuine tools in place of
# busybox's, host keys made once and kept, the service and dropbear with
# their libraries, the kernel modules, and a build that stops without the
# service.
# usage: hook_test.sh --work DIR --api PATH --client PATH [--kver VERSION]
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=initrd.sh
. "$(dirname "${BASH_SOURCE[0]}")/initrd.sh"

work="" api="" client="" kver=""  # set by e2e_test_start
e2e_test_start "--work DIR --api PATH --client PATH" "work api client" "api client" -- "$@"
vm_need_tools mkinitramfs unmkinitramfs dropbearkey
e2e_source_tree "$work/tree-src" "$api" "$client"

prefix='command="cd / && /usr/bin/vessmark-client"'
key_a='ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHZlc3NtYXJrLWhvb2stdGVzdC1rZXktYS0wMDAwMDAw a@test'
key_b='ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAAAgQC7dmVzc21hcmstaG9vay10ZXN0LWtleS1i b@test'
key_c='ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTY= c@test'

# Key lines in, what the initrd's authorized_keys must hold for them.
# Cases: a bare key; one that already has the forced command; the forced
# command with more options after a comma; a carriage return; blank lines
# and comments (left out); a last line without a newline.
mkdir -p "$work/vessmark-keys"
{
  printf '%s\n' "$key_a"
  printf '\n'
  printf '# the operators of rack 4\n'
  printf '%s %s\n' "$prefix" "$key_b"
  printf '%s,no-pty %s\n' "$prefix" "$key_c"
  printf ' \t \n'
  printf '  # indented comment\n'
  printf 'from="10.0.0.1" %s\n' "$key_a"
  printf '%s\r\n' "$key_c"
  printf '%s' "$key_b"
} >"$work/vessmark-keys/authorized_keys"
{
  printf '%s %s\n' "$prefix" "$key_a"
  printf '%s %s\n' "$prefix" "$key_b"
  printf '%s,no-pty %s\n' "$prefix" "$key_c"
  printf '%s from="10.0.0.1" %s\n' "$prefix" "$key_a"
  printf '%s %s\n' "$prefix" "$key_c"
  printf '%s %s\n' "$prefix" "$key_b"
} >"$work/expected_keys"

if ! e2e_make_initrd "$work" keys "$kver" "$work/tree-src"; then
  cat "$work/mkinitramfs-keys.log"
  echo "hook_test: mkinitramfs failed"
  exit 1
fi
mkdir "$work/tree"
unmkinitramfs "$work/initrd-keys.img" "$work/tree"
tree=$work/tree
[[ -d $tree/main ]] && tree=$tree/main

if ! diff -u "$work/expected_keys" "$tree/root/.ssh/authorized_keys"; then
  fail "authorized_keys in the initrd is not the expected one"
fi
# Options of a key's own cannot follow the forced command: the line is kept,
# as the service would write it, with a warning.
grep -q 'line 8 does not start with a key type' "$work/mkinitramfs-keys.log" ||
  fail "no warning for a key line with options of its own"
[[ $(grep -c 'does not start with a key type' "$work/mkinitramfs-keys.log") -eq 1 ]] ||
  fail "warnings for lines that are keys"
[[ $(stat -c %a "$tree/root/.ssh/authorized_keys") == 600 ]] || fail "authorized_keys is not mode 0600"
[[ $(stat -c %a "$tree/root/.ssh") == 700 ]] || fail "/root/.ssh is not mode 0700"

# Programs, with the libraries they need, at the paths the scripts use.
for path in usr/sbin/vessmark-api usr/bin/vessmark-client usr/sbin/dropbear; do
  [[ -x $tree/$path ]] || fail "no /$path in the initrd"
done
cmp -s "$api" "$tree/usr/sbin/vessmark-api" || fail "/usr/sbin/vessmark-api is not the given program"
for lib in $(ldd "$api" "$client" /usr/sbin/dropbear | awk '$2 == "=>" && $3 ~ /^\// { print $3 }' | sort -u); do
  [[ -e $tree$(realpath "$lib") || -e $tree$lib || -e $tree/usr$lib ]] || fail "library $lib is missing"
done
# The workflows' tools are the genuine ones, not busybox's applets.
for tool in sgdisk partprobe mkfs mkfs.xfs xfs_db mkdir cp head sync; do
  host=$(command -v "$tool")
  in_initrd=$tree/usr${host#/usr}
  if [[ ! -e $in_initrd ]]; then
    fail "no $tool in the initrd"
  elif ! cmp -s "$host" "$in_initrd"; then
    fail "$tool in the initrd is not the host's $host"
  fi
done
cmp -s "$(command -v cp)" "$tree/usr/lib/vessmark/cp" || fail "/usr/lib/vessmark/cp is not GNU cp"
[[ ! -e $tree/usr/bin/rsync ]] || fail "rsync is in the initrd, though nothing runs it"
for module in dm_mod dm_crypt xfs; do
  grep -qx "$module" "$tree/conf/modules" || fail "$module is not loaded at boot"
done
for module in dm-crypt.ko xfs.ko xts.ko; do
  [[ -n $(find "$tree/usr/lib/modules/$kver" -name "$module") ]] || fail "module $module is missing"
done
grep -q '^root:x:0:0:root:/root:/bin/sh$' "$tree/etc/passwd" || fail "no root account for dropbear"

# Host keys: made once in the configuration directory, the same in the
# initrd, and kept by the next build.
for type in ed25519 ecdsa rsa; do
  key=dropbear_${type}_host_key
  [[ -f $work/vessmark-keys/dropbear/$key ]] || fail "no $type host key was made"
  cmp -s "$work/vessmark-keys/dropbear/$key" "$tree/etc/dropbear/$key" || fail "$key differs in the initrd"
done
# Only host keys by their names go in: the boot takes no others from the
# info partition either.
[[ $(ls "$tree/etc/dropbear") == "$(ls "$work/vessmark-keys/dropbear")" ]] || fail "the initrd's host keys are not the configured ones"
echo "not a key" >"$work/vessmark-keys/dropbear/README"
sha256sum "$work"/vessmark-keys/dropbear/* >"$work/host_keys.sum"
grep -q 'made the dropbear host key' "$work/mkinitramfs-keys.log" || fail "the first build made no host keys"
e2e_make_initrd "$work" keys "$kver" "$work/tree-src" || fail "the second build failed"
! grep -q 'made the dropbear host key' "$work/mkinitramfs-keys.log" || fail "the second build made host keys again"
sha256sum --quiet -c "$work/host_keys.sum" || fail "the second build changed the host keys"
grep -q "vessmark-keys/dropbear/README is not named dropbear_\*_host_key: it is left out of the initrd" \
  "$work/mkinitramfs-keys.log" || fail "no warning for a file in dropbear/ that is not a host key"
mkdir "$work/tree2"
unmkinitramfs "$work/initrd-keys.img" "$work/tree2"
rebuilt=$work/tree2
[[ -d $rebuilt/main ]] && rebuilt=$rebuilt/main
[[ -f $rebuilt/etc/dropbear/dropbear_ed25519_host_key ]] || fail "the second build has no host keys"
[[ ! -e $rebuilt/etc/dropbear/README ]] || fail "a file that is not a host key went into the initrd"

# No configured keys: the build goes on, with a warning and an empty file.
mkdir -p "$work/vessmark-nokeys"
if e2e_make_initrd "$work" nokeys "$kver" "$work/tree-src"; then
  grep -q 'no operator keys' "$work/mkinitramfs-nokeys.log" || fail "no warning about missing operator keys"
else
  fail "a build without operator keys failed"
fi

# Without the service the initrd could not unlock the disk: the build stops.
if e2e_make_initrd "$work" noapi "$kver" "$work/tree-src" "$work/no-such-vessmark-api"; then
  fail "a build without vessmark-api succeeded"
fi
grep -q 'E: vessmark: not an executable' "$work/mkinitramfs-noapi.log" || fail "the failed build did not say why"

if [[ $failures -ne 0 ]]; then
  echo "hook_test: $failures failure(s)"
  exit 1
fi
echo "hook_test: all checks passed"
