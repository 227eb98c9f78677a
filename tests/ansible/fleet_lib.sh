# shellcheck shell=bash
# Sourced by the fleet tests: a fleet of machines for the Ansible collection,
# run from inside the project's sandbox (private mount and network
# namespaces, tmpfs over /tmp and /root).
#
# A namespace machine is what an initrd offers over SSH, with none of the
# boot: its own network, mount and pid namespaces, a veth link to the
# controller (10.77.N.2, the controller 10.77.N.1), tmpfs over /tmp and
# /root, the built client at /usr/bin/vessmark-client (an overlay), the real
# service on image files in /tmp/t, and a real dropbear on port 22 whose
# forced command is the client's, started as the initrd starts it. The
# service is the namespace's pid 1's child: a restart or power-off it asks
# for ends the namespace, never this machine.

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
project=$(cd "$here/../.." && pwd)
collection_source=$project/ansible-collection

fleet_note() {
  echo "${0##*/}: $*"
}

# fleet_in_sandbox "$@": re-runs the calling script inside the sandbox,
# keeping the work directory; returns in the copy that runs inside.
fleet_in_sandbox() {
  if [[ -z ${VESSMARK_IN_SANDBOX:-} ]]; then
    if [[ $(id -u) -ne 0 ]]; then
      echo "${0##*/}: needs root (namespaces, loop devices); skipped"
      exit 77
    fi
    exec "$project/tests/support/sandbox.sh" --keep "$project" --keep "$work" -- "$0" "$@"
  fi
}

# The Debian programs, never another Python on PATH.
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

# fleet_collection DIR: the collection installed under DIR, as
# ansible-galaxy builds and installs it; ANSIBLE_COLLECTIONS_PATH points
# there.
fleet_collection() {
  local dir=$1 built
  rm -rf "$dir"
  mkdir -p "$dir/build"
  ansible-galaxy collection build --output-path "$dir/build" "$collection_source" >"$dir/build.log" 2>&1 ||
    { cat "$dir/build.log"; return 1; }
  built=$(echo "$dir"/build/vessmark-fleet-*.tar.gz)
  ansible-galaxy collection install --offline -p "$dir" "$built" >>"$dir/build.log" 2>&1 ||
    { cat "$dir/build.log"; return 1; }
  export ANSIBLE_COLLECTIONS_PATH=$dir
}

# fleet_ansible_config WORK: settings every run shares.
fleet_ansible_config() {
  local work=$1
  export ANSIBLE_CONFIG=$work/ansible.cfg
  cat >"$ANSIBLE_CONFIG" <<EOF
[defaults]
inventory = $work/inventory.ini
host_key_checking = True
gathering = explicit
retry_files_enabled = False
interpreter_python = /usr/bin/python3
forks = 50
timeout = 10
stdout_callback = default

[ssh_connection]
pipelining = True
ssh_args = -o ControlMaster=no -o ControlPath=none
EOF
}

# fleet_operator WORK: the operator's key for the initrds (WORK/operator),
# and an ssh that writes each command line it is given to WORK/ssh-argv.log
# before it runs the real one: what the collection puts on a command line.
fleet_operator() {
  local work=$1
  [[ -f $work/operator ]] || ssh-keygen -q -t ed25519 -N '' -C fleet-operator -f "$work/operator"
  cat >"$work/ssh-recorder" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$work/ssh-argv.log"
exec ssh "\$@"
EOF
  chmod 755 "$work/ssh-recorder"
  : >"$work/ssh-argv.log"
}

# fleet_known_host FILE ALIAS HOST_KEY: the known-hosts line of a dropbear
# host key, under ALIAS.
fleet_known_host() {
  local file=$1 alias=$2 key=$3
  echo "$alias $(dropbearkey -y -f "$key" | grep -E '^(ssh|ecdsa)-' | cut -d' ' -f1,2)" >>"$file"
}

# fleet_luks_image FILE PASSPHRASE: a small LUKS1 container like the
# service's, with PASSPHRASE in slot 0 (a low PBKDF count keeps it fast).
fleet_luks_image() {
  local file=$1 passphrase=$2 iterations=${3:-1000}
  rm -f "$file"
  truncate -s 4M "$file"
  printf '%s' "$passphrase" | cryptsetup luksFormat --type luks1 --cipher aes-xts-plain64 --key-size 256 \
    --hash sha1 --pbkdf-force-iterations "$iterations" --batch-mode --key-file=- "$file"
}

machine_pids=()
loop_devices=()

fleet_stop_machines() {
  local pid device
  for pid in "${machine_pids[@]}"; do
    # unshare ignores SIGTERM while its child runs; SIGKILL ends it, and
    # with it (--kill-child) the namespace.
    kill -KILL "$pid" 2>/dev/null || true
  done
  for pid in "${machine_pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  machine_pids=()
  for device in "${loop_devices[@]}"; do
    losetup -d "$device" 2>/dev/null || true
  done
  loop_devices=()
}

# fleet_machine DIR INDEX KIND API CLIENT [LUKS-IMAGE]: starts a namespace
# machine at 10.77.INDEX.2 with its files in DIR. KIND: "encrypted" (the
# image is its data partition), "plain" (one xfs image over the whole
# disk, attached to a loop device), "no-service" (dropbear without the
# service), "system" (a running system: dropbear with a login shell, where
# the operator's key logs in as Ansible's connection does) or "down" (nothing
# listens). Its host key is DIR/host_key.
fleet_machine() {
  local dir=$1 index=$2 kind=$3 api=$4 client=$5 image=${6:-} pid child tries=0 device
  rm -rf "$dir"
  mkdir -p "$dir"
  dropbearkey -t ed25519 -f "$dir/host_key" >/dev/null 2>&1
  cp "$api" "$dir/vessmark-api"
  cp "$client" "$dir/vessmark-client"
  case $kind in
    encrypted) cp "$image" "$dir/disk2" ;;
    plain)
      truncate -s 300M "$dir/root.img"
      mkfs.xfs -q "$dir/root.img"
      device=$(losetup -f --show "$dir/root.img")
      loop_devices+=("$device")
      stat -c '%Hr %Lr' "$device" >"$dir/disk-numbers"
      ;;
  esac
  if [[ $kind == system ]]; then
    cat "$FLEET_WORK/operator.pub" >"$dir/authorized_keys"
  else
    echo "command=\"cd / && /usr/bin/vessmark-client\" $(cat "$FLEET_WORK/operator.pub")" >"$dir/authorized_keys"
  fi
  unshare --pid --fork --kill-child --mount-proc --mount --net --propagation private -- \
    bash "$here/ns_machine.sh" "$dir" "10.77.$index.2" "$kind" </dev/null >"$dir/machine.log" 2>&1 &
  pid=$!
  machine_pids+=("$pid")
  until child=$(cat "/proc/$pid/task/$pid/children" 2>/dev/null) && [[ -n $child ]]; do
    tries=$((tries + 1))
    [[ $tries -lt 200 ]] || { cat "$dir/machine.log"; return 1; }
    sleep 0.05
  done
  child=${child%% *}
  ip link add "vh$index" type veth peer name eth0 netns "$child"
  ip addr add "10.77.$index.1/24" dev "vh$index"
  ip link set "vh$index" up
}

# fleet_wait_machines DIR...: each machine says it is ready, or the test ends.
fleet_wait_machines() {
  local dir tries
  for dir in "$@"; do
    tries=0
    until grep -q '^ready' "$dir/machine.log" 2>/dev/null; do
      tries=$((tries + 1))
      if [[ $tries -ge 300 ]] || grep -q '^failed' "$dir/machine.log" 2>/dev/null; then
        echo "machine $dir did not start:"
        cat "$dir/machine.log" "$dir/service.log" 2>/dev/null
        return 1
      fi
      sleep 0.1
    done
  done
}

# fleet_passphrase_leaks FILE SECRET...: the secrets that FILE holds.
fleet_passphrase_leaks() {
  local file=$1 secret
  shift
  for secret in "$@"; do
    if grep -qF -- "$secret" "$file"; then echo "$secret"; fi
  done
}
