#!/bin/bash
# The first process of a namespace machine (see fleet_lib.sh), run by
# unshare with new pid, mount and network namespaces:
#   ns_machine.sh DIR ADDRESS KIND
# Waits for its eth0, covers /tmp and /root, lays out the disk in /tmp/t,
# starts the service and dropbear as the initrd does, prints "ready" and
# waits; anything written to DIR/stop ends it.
set -uo pipefail
dir=$1 address=$2 kind=$3
cd "$dir" || exit 1
forced_command='cd / && /usr/bin/vessmark-client'

failed() {
  echo "failed: $*"
  exit 1
}

for _ in $(seq 100); do
  ip link show eth0 >/dev/null 2>&1 && break
  sleep 0.05
done
ip link set lo up
ip addr add "$address/24" dev eth0 || failed "no eth0"
ip link set eth0 up

# Held open before /tmp is covered, in case DIR lies below it.
exec 3>>service.log 4>>dropbear.log
mount -t tmpfs -o mode=1777 machine-tmp /tmp || failed "tmpfs /tmp"
mount -t tmpfs -o mode=0700 machine-root /root || failed "tmpfs /root"
mkdir -m 0700 /root/.ssh
mkdir -p /tmp/m/up /tmp/m/work /tmp/t
cp vessmark-api host_key /tmp/m/
cp vessmark-client /tmp/m/up/vessmark-client
chmod 755 /tmp/m/up/vessmark-client
cp authorized_keys /root/.ssh/authorized_keys
chmod 600 /root/.ssh/authorized_keys
mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=/tmp/m/up,workdir=/tmp/m/work /usr/bin ||
  failed "overlay over /usr/bin"

case $kind in
  encrypted) cp disk2 /tmp/t/disk2 ;;
  plain)
    read -r major minor <disk-numbers || failed "no disk numbers"
    mknod /tmp/t/disk b "$major" "$minor" || failed "mknod"
    ;;
esac

if [[ $kind == encrypted || $kind == plain ]]; then
  /tmp/m/vessmark-api --root-device=/tmp/t/disk --crypt-name=fleet </dev/null >&3 2>&3 &
  for _ in $(seq 200); do
    [[ -n $(ss -Hltn 'sport = :8000') ]] && break
    sleep 0.05
  done
  [[ -n $(ss -Hltn 'sport = :8000') ]] || failed "the service does not listen"
fi
if [[ $kind != down ]]; then
  # As the initrd starts it: keys only, no forwarding, the client forced. A
  # running system's has no forced command.
  forced=(-c "$forced_command")
  [[ $kind != system ]] || forced=()
  /usr/sbin/dropbear -F -E -s -j -k -m "${forced[@]}" -p "$address:22" -r /tmp/m/host_key \
    </dev/null >&4 2>&4 &
  for _ in $(seq 200); do
    [[ -n $(ss -Hltn 'sport = :22') ]] && break
    sleep 0.05
  done
  [[ -n $(ss -Hltn 'sport = :22') ]] || failed "dropbear does not listen"
fi
echo ready
# Until the controller ends the namespace (or the service does).
wait
