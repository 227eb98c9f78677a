#!/bin/bash
# Boots a test initrd in qemu (TCG) with the given raw disks, shows the serial
# console and keeps it in a log, and tells from the console how the guest
# ended.
#
# Exit status:
#   0    /init powered off after the scenario returned status 0
#   1    /init powered off after the scenario returned another status
#   10   the guest restarted, not by /init (e.g. the service's reboot(2))
#   11   the guest powered off, not by /init (e.g. the service's power-off)
#   12   kernel panic (e.g. /init died)
#   124  timeout: qemu was stopped
#   2    usage error, qemu failed, or the end could not be told
# The last line on standard output is
#   VM-RESULT: END [scenario-status=N] seconds=S
# with END one of poweroff, restart, other-poweroff, panic, timeout, unknown.
#
# How the end is told: /init prints "VM-INIT: poweroff" just before its own
# power-off; the kernel prints "reboot: Restarting system" or
# "reboot: Power down" for every restart or power-off, whoever asked for it.
# With -no-reboot qemu exits on both, with status 0.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=common.sh
. "$here/common.sh"

usage() {
  cat <<'EOF'
usage: run-vm.sh -i INITRD -l LOG [options]
  -i, --initrd FILE     initrd from build-initrd.sh
  -l, --log FILE        serial console log to write
  -d, --disk IMG        raw disk image, repeatable: /dev/vda, /dev/vdb, ...
  -N, --nbd SOCKET      a virtio disk from an NBD server (vm-nbd) on a unix
                        socket, with a write cache that the guest flushes;
                        repeatable, and these come first: /dev/vda, ...
  -n, --nvme IMG        raw disk image on an NVMe controller of its own,
                        repeatable: /dev/nvme0n1, /dev/nvme1n1, ...; serial
                        vessmark-nvmeN (the build-initrd.sh module nvme)
  -s, --stage N         boot stage handed to the scenario (vmstage=N, default 1)
  -k, --kernel FILE     kernel (default: INITRD.vmlinux from build-initrd.sh,
                        else /boot/vmlinuz of the newest installed)
  -m, --memory MB       guest memory (default 2048)
  -c, --smp N           guest CPUs (default 2)
  -t, --timeout SEC     stop qemu after SEC seconds (default 600)
  -a, --append ARGS     more kernel command line arguments
  -f, --forward PORT    a network interface (user-mode, DHCP), with the
                        host's 127.0.0.1:PORT forwarded to the guest's port 22
  -q, --quiet           do not copy the console to standard output
EOF
}

initrd="" log="" stage=1 kernel="" memory=2048 smp=2 timeout_sec=600 append="" quiet=0 forward=""
disks=() nvmes=() nbds=()
while [[ $# -gt 0 ]]; do
  case $1 in
    -i | --initrd) initrd=$2; shift 2 ;;
    -l | --log) log=$2; shift 2 ;;
    -d | --disk) disks+=("$2"); shift 2 ;;
    -n | --nvme) nvmes+=("$2"); shift 2 ;;
    -N | --nbd) nbds+=("$2"); shift 2 ;;
    -s | --stage) stage=$2; shift 2 ;;
    -k | --kernel) kernel=$2; shift 2 ;;
    -m | --memory) memory=$2; shift 2 ;;
    -c | --smp) smp=$2; shift 2 ;;
    -t | --timeout) timeout_sec=$2; shift 2 ;;
    -a | --append) append=$2; shift 2 ;;
    -f | --forward) forward=$2; shift 2 ;;
    -q | --quiet) quiet=1; shift ;;
    -h | --help) usage; exit 0 ;;
    *) usage >&2; vm_die "unknown argument: $1" ;;
  esac
done
[[ -n $initrd && -n $log ]] || { usage >&2; vm_die "need --initrd and --log"; }
[[ -f $initrd ]] || vm_die "no such initrd: $initrd"
if [[ -z $kernel ]]; then
  if [[ -f $initrd.vmlinux ]]; then kernel=$initrd.vmlinux; else kernel=/boot/vmlinuz-$(vm_default_kver); fi
fi
[[ -r $kernel ]] || vm_die "cannot read kernel $kernel"
vm_need_tools qemu-system-x86_64 timeout

drives=()
for disk in "${disks[@]}" "${nvmes[@]}"; do
  [[ -f $disk ]] || vm_die "no such disk image: $disk"
  [[ $disk != *,* ]] || vm_die "disk path must not contain a comma: $disk"
done
for socket in "${nbds[@]}"; do
  [[ -S $socket && $socket != *,* ]] || vm_die "no NBD socket (or a comma in its path): $socket"
  drives+=(-drive "driver=raw,file.driver=nbd,file.server.type=unix,file.server.path=$socket,if=virtio,cache=writeback")
done
for disk in "${disks[@]}"; do
  # The guest's flushes are skipped for speed; every write still reaches the
  # image file, so a later boot sees it (only a host crash would lose it).
  drives+=(-drive "file=$disk,format=raw,if=virtio,cache=unsafe")
done
network=()
if [[ -n $forward ]]; then
  [[ $forward =~ ^[0-9]+$ ]] || vm_die "--forward takes a port number: $forward"
  network=(-netdev "user,id=n0,hostfwd=tcp:127.0.0.1:$forward-:22" -device virtio-net-pci,netdev=n0)
fi
for i in "${!nvmes[@]}"; do
  drives+=(-drive "file=${nvmes[$i]},format=raw,if=none,id=nvme$i,cache=unsafe"
    -device "nvme,drive=nvme$i,serial=vessmark-nvme$i")
done

: >"$log"
started=$(date +%s.%N)
set +e
# The console goes to a chardev that both logs and prints; stdin is closed so
# that qemu never waits on a terminal.
if [[ $quiet -eq 1 ]]; then console=(-chardev "file,id=console,path=$log"); else
  console=(-chardev "stdio,id=console,signal=off,logfile=$log")
fi
timeout -k 10 "$timeout_sec" qemu-system-x86_64 \
  -accel tcg -cpu max,-erms -m "$memory" -smp "$smp" \
  -nodefaults -no-user-config -display none -no-reboot \
  "${console[@]}" -serial chardev:console \
  -kernel "$kernel" -initrd "$initrd" \
  -append "console=ttyS0 panic=-1 loglevel=4 vmstage=$stage $append" \
  "${drives[@]}" "${network[@]}" </dev/null
qemu_status=$?
set -e
seconds=$(echo "$(date +%s.%N) $started" | awk '{ printf "%.1f", $1 - $2 }')

console_text=$(tr -d '\r' <"$log")
scenario_status=$(sed -n 's/.*VM-INIT: scenario exit status \([0-9]*\).*/\1/p' <<<"$console_text" | tail -n 1)
if [[ $qemu_status -eq 124 || $qemu_status -eq 137 ]]; then
  end=timeout code=124
elif [[ $qemu_status -ne 0 ]]; then
  end=unknown code=2
  echo "run-vm: qemu exited with status $qemu_status" >&2
elif grep -q 'VM-INIT: poweroff' <<<"$console_text"; then
  end=poweroff
  if [[ $scenario_status == 0 ]]; then code=0; else code=1; fi
elif grep -q 'Kernel panic' <<<"$console_text"; then
  end=panic code=12
elif grep -q 'reboot: Restarting system' <<<"$console_text"; then
  end=restart code=10
elif grep -q 'reboot: Power down' <<<"$console_text"; then
  end=other-poweroff code=11
else
  end=unknown code=2
fi
echo
echo "VM-RESULT: $end${scenario_status:+ scenario-status=$scenario_status} seconds=$seconds"
exit "$code"
