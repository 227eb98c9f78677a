#!/bin/bash
# The main job: installs what is missing, builds vessmark, makes an initrd
# with the real mkinitramfs and the project's hook (from a private
# configuration directory: the host's initramfs set-up is untouched), and
# boots it in qemu with a scratch disk that holds a tiny plain root. Then it
# shows the service answering through SSH and prints the ssh line to try.
# The machine waits WAIT seconds for an operator, then boots on into the
# scratch root, which powers off; Ctrl-C ends it at once.
#
#   scripts/demo.sh [--wait SECONDS]      (as root, on Debian 12)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
wait_seconds=900
case ${1:-} in
  --wait) wait_seconds=$2 ;;
  "") ;;
  *) echo "usage: scripts/demo.sh [--wait SECONDS]" >&2; exit 2 ;;
esac
[[ $(id -u) -eq 0 ]] || { echo "demo: run as root (loop mounts, mkinitramfs)" >&2; exit 2; }

"$root/scripts/install-dependencies.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$root/build" -j "$(nproc)" --target vessmark-api vessmark-client e2e-init

# shellcheck source=../tools/vm/common.sh
. "$root/tools/vm/common.sh"
# shellcheck source=../tests/e2e/initrd.sh
. "$root/tests/e2e/initrd.sh"

work=$root/build/demo
rm -rf "$work"
mkdir -p "$work/vessmark-demo" "$work/empty"
kver=$(vm_default_kver)

echo "demo: an operator key, an initrd and a 1 GB scratch disk in $work"
ssh-keygen -q -t ed25519 -N '' -C vessmark-demo -f "$work/operator"
cp "$work/operator.pub" "$work/vessmark-demo/authorized_keys"
e2e_source_tree "$work/tree" "$root/build/vessmark-api" "$root/build/src/client/vessmark-client"
e2e_make_initrd "$work" demo "$kver" "$work/tree" ||
  { cat "$work/mkinitramfs-demo.log"; vm_die "mkinitramfs failed"; }
cp "$root/build/tests/e2e/e2e-init" "$work/init"
"$root/tools/vm/make-root-image.sh" --output "$work/disk.img" --size 1G \
  --add "$work/init:/usr/sbin/init" --add "$work/empty:/proc" --add "$work/empty:/sys" > /dev/null

port=""
for _ in 1 2 3 4 5; do
  candidate=$((20000 + RANDOM % 40000))
  [[ -n $(ss -Htln "sport = :$candidate") ]] || { port=$candidate; break; }
done
[[ -n $port ]] || vm_die "no free port"

console=$work/console.log
qemu-system-x86_64 -accel tcg -cpu max -m 2048 -smp 2 -nodefaults -nographic -no-reboot \
  -serial "file:$console" -kernel "/boot/vmlinuz-$kver" -initrd "$work/initrd-demo.img" \
  -append "console=ttyS0 panic=-1 loglevel=4 ip=dhcp vessmark.root=/dev/vda vessmark.name=demo_root vessmark.wait=$wait_seconds" \
  -drive "file=$work/disk.img,format=raw,if=virtio,cache=unsafe" \
  -netdev "user,id=n0,hostfwd=tcp:127.0.0.1:$port-:22" -device virtio-net-pci,netdev=n0 \
  < /dev/null > "$work/qemu.out" 2>&1 &
qemu=$!
trap 'kill $qemu 2>/dev/null || true; wait $qemu 2>/dev/null || true' EXIT INT TERM

ssh_options="-i $work/operator -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -p $port"
ssh_line="ssh $ssh_options root@127.0.0.1"
echo "demo: booting (console in $console); waiting for the initrd's SSH server..."
for _ in $(seq 150); do
  kill -0 $qemu 2> /dev/null || { tail -n 40 "$console"; vm_die "the machine ended early"; }
  $ssh_line -o BatchMode=yes -o ConnectTimeout=5 -o LogLevel=ERROR help > /dev/null 2>&1 && break
  sleep 2
done

run() {
  echo
  echo "\$ ssh ... root@127.0.0.1 $*"
  $ssh_line -o BatchMode=yes -o LogLevel=ERROR "$@" || true
}
run status
run ssh-keys list

cat <<EOF

The machine is in its initrd, waiting $wait_seconds s for an operator before it
boots on into the scratch root. Try:

    $ssh_line status
    ssh -t $ssh_options root@127.0.0.1            (the menu)
    echo -n 'a passphrase' | $ssh_line init --yes
                             (encrypts the scratch disk; the machine restarts)

A restart ends this demo machine (qemu -no-reboot). Ctrl-C stops it.
EOF
wait $qemu || true
echo "demo: the machine has ended; its console is in $console"
