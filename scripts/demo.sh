#!/bin/bash
# The main job: installs what is missing, builds vessmark, makes an initrd
# with the real mkinitramfs and the project's hook (from a private
# configuration directory: the host's initramfs set-up is untouched), and
# boots it in qemu with a scratch disk that holds a tiny plain root. Then it
# shows the service answering through SSH and prints the commands to try.
# The machine keeps running across the service's restarts (an encryption or
# decryption restarts it), so the encrypted boot can be unlocked and later
# decrypted; at each boot of the initrd the demo prints what to try next.
# A plain disk waits WAIT seconds for an operator, then boots on into the
# scratch root, which powers off; Ctrl-C ends it at once. The scratch disk
# and the operator key are kept for the next run, unless --fresh.
#
#   scripts/demo.sh [--wait SECONDS] [--fresh]      (as root, on Debian 12)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wait_seconds=900
fresh=n
while [[ $# -gt 0 ]]; do
  case $1 in
    --wait) [[ $# -ge 2 ]] || { echo "demo: --wait needs SECONDS" >&2; exit 2; }
      wait_seconds=$2; shift 2 ;;
    --fresh) fresh=y; shift ;;
    *) echo "usage: scripts/demo.sh [--wait SECONDS] [--fresh]" >&2; exit 2 ;;
  esac
done
[[ $(id -u) -eq 0 ]] || { echo "demo: run as root (loop mounts, mkinitramfs)" >&2; exit 2; }

"$root/scripts/install-dependencies.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$root/build" -j "$(nproc)" --target vessmark-api vessmark-client e2e-init

# shellcheck source=../tests/e2e/initrd.sh
. "$root/tests/e2e/initrd.sh"

work=$root/build/demo
# The disk may be encrypted with the operator key on its info partition:
# both stay together, or go together.
[[ $fresh == y ]] && rm -rf "$work"
[[ -f $work/disk.img && -f $work/operator ]] || { rm -rf "$work"; fresh=y; }
mkdir -p "$work/vessmark-demo" "$work/empty"
kver=$(vm_default_kver)

if [[ $fresh == y ]]; then
  echo "demo: an operator key and a 1 GB scratch disk in $work"
  ssh-keygen -q -t ed25519 -N '' -C vessmark-demo -f "$work/operator"
  cp "$root/build/tests/e2e/e2e-init" "$work/init"
  "$root/tools/vm/make-root-image.sh" --output "$work/disk.img" --size 1G \
    --add "$work/init:/usr/sbin/init" --add "$work/empty:/proc" --add "$work/empty:/sys" > /dev/null
else
  echo "demo: the scratch disk and operator key of the last run, in $work (--fresh starts anew)"
fi
echo "demo: an initrd with the real mkinitramfs"
e2e_operator_initrd "$work" demo operator "$kver" "$root/build/vessmark-api" \
  "$root/build/src/client/vessmark-client"

port=""
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  [[ -n $(ss -Htln "sport = :$candidate") ]] || { port=$candidate; break; }
done
[[ -n $port ]] || vm_die "no free port"

console=$work/console.log
qemu-system-x86_64 -accel tcg -cpu max,-erms -m 2048 -smp 2 -nodefaults -nographic \
  -serial "file:$console" -kernel "/boot/vmlinuz-$kver" -initrd "$work/initrd-demo.img" \
  -append "console=ttyS0 panic=-1 loglevel=4 ip=dhcp vessmark.root=/dev/vda vessmark.name=demo_root vessmark.wait=$wait_seconds" \
  -drive "file=$work/disk.img,format=raw,if=virtio,cache=unsafe" \
  -netdev "user,id=n0,hostfwd=tcp:127.0.0.1:$port-:22" -device virtio-net-pci,netdev=n0 \
  < /dev/null > "$work/qemu.out" 2>&1 &
qemu=$!
trap 'kill $qemu 2>/dev/null || true; wait $qemu 2>/dev/null || true' EXIT INT TERM

# The initrd's host keys are the demo's own: record them, and let ssh check
# them, as an operator records the fingerprint on first login.
: > "$work/known_hosts"
for key in "$work"/vessmark-demo/dropbear/dropbear_*_host_key; do
  dropbearkey -y -f "$key" | awk '/^(ssh|ecdsa)-/ {print "vessmark-demo", $1, $2}' >> "$work/known_hosts"
done
[[ -s $work/known_hosts ]] || vm_die "no host keys of the demo's initrd in $work/vessmark-demo/dropbear"
ssh_options="-i $work/operator -o HostKeyAlias=vessmark-demo -o UserKnownHostsFile=$work/known_hosts -o StrictHostKeyChecking=yes -p $port"
ssh_line="ssh $ssh_options root@127.0.0.1"
# A short way in for the operator: build/demo/ssh [-t] [COMMAND...]
short=$work/ssh
cat > "$short" <<EOF
#!/bin/sh
# ssh to the demo machine of scripts/demo.sh (port $port of this run)
t=
[ "\${1:-}" = -t ] && { t=-t; shift; }
exec ssh \$t $ssh_options -o LogLevel=ERROR root@127.0.0.1 "\$@"
EOF
chmod +x "$short"
answers() {
  $ssh_line -o BatchMode=yes -o ConnectTimeout=5 -o LogLevel=ERROR "$@" 2> /dev/null
}

run() {
  echo
  echo "\$ ssh ... root@127.0.0.1 $*"
  $ssh_line -o BatchMode=yes -o LogLevel=ERROR "$@" || true
}

# What to try, by the disk's state.
suggest() {
  echo
  echo "($short runs: $ssh_line)"
  if [[ $1 == *'"encrypted":true'* || $1 == *'"encrypted": true'* ]]; then
    cat <<EOF
The disk is encrypted, and this boot waits until it is unlocked. Try:

    $short status
    $short keys list
    $short -t keys add
    $short -t remove       (decrypts the disk in place; the machine restarts, the demo goes on)
    $short -t              (the menu)

These end the demo (the scratch root boots and powers off; run scripts/demo.sh
again for the next boot, which finds the disk as it was left):

    $short -t unlock       (asks for the passphrase; the boot goes on)
EOF
  else
    cat <<EOF
The disk is plain; the machine waits $wait_seconds s for an operator, then boots on. Try:

    $short backup > $work/root.ARCHIVE    (the root filesystem as one archive)
    $short -t init         (encrypts the disk in place; the machine restarts, the demo goes on)
    echo -n 'a passphrase' | $short init --yes
    $short -t              (the menu)

These end the demo (the scratch root boots and powers off; run scripts/demo.sh
again for the next boot):

    $short boot            (goes on booting now; so does the wait's end)
EOF
  fi
  echo
  echo "The machine keeps running across restarts; its console is in $console. Ctrl-C stops it."
}

# One round per boot of the initrd: wait for its SSH server, show the state
# and what to try, then wait until the initrd has gone (restart or boot on).
boot_round=0
while kill -0 $qemu 2> /dev/null; do
  boot_round=$((boot_round + 1))
  echo
  echo "demo: boot $boot_round (console in $console); waiting for the initrd's SSH server..."
  state=""
  until state=$(answers status --json); do
    kill -0 $qemu 2> /dev/null || break 2
    sleep 2
  done
  run status
  [[ $boot_round -gt 1 ]] || run ssh-keys list
  suggest "$state"
  while answers help > /dev/null; do
    kill -0 $qemu 2> /dev/null || break 2
    sleep 5
  done
  echo
  echo "demo: the initrd's SSH server has gone: the boot went on, or the machine restarts."
done
wait $qemu || true
echo "demo: the machine has ended; its console is in $console."
echo "Its disk is kept for the next run of scripts/demo.sh (--fresh starts anew)."
