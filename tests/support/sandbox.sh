#!/bin/bash
# Runs a command in private mount and network namespaces, with fresh tmpfs
# over /tmp and /root (and an empty /root/.ssh) and the loopback interface
# up, so that nothing the service does with its fixed paths, its port or its
# mounts reaches the host.
#
#   sandbox.sh [--keep DIR]... -- COMMAND [ARG]...
#
# A kept directory that lies under /tmp or /root (a checkout, a build tree)
# is bound back in at the same path after those are covered.
set -euo pipefail

if [ -z "${VESSMARK_SANDBOX_STAGE:-}" ]; then
  export VESSMARK_SANDBOX_STAGE=inside
  exec unshare --mount --net --propagation private -- "$0" "$@"
fi
unset VESSMARK_SANDBOX_STAGE

keep=()
while [ "${1:-}" = --keep ]; do
  keep+=("$(realpath "$2")")
  shift 2
done
[ "${1:-}" = -- ] && shift
[ $# -gt 0 ] || { echo "usage: sandbox.sh [--keep DIR]... -- COMMAND [ARG]..." >&2; exit 2; }

# Open every kept directory before it is covered; bind it back through
# its descriptor afterwards (not canonicalised: its name now leads into the new tmpfs).
held=()
fd=20
for dir in "${keep[@]}"; do
  case "$dir" in
    /tmp | /tmp/* | /root | /root/*)
      eval "exec $fd<\"\$dir\""
      held+=("$fd:$dir")
      fd=$((fd + 1))
      ;;
  esac
done

mount -t tmpfs -o mode=1777 vessmark-sandbox-tmp /tmp
mount -t tmpfs -o mode=0700 vessmark-sandbox-root /root
mkdir -m 0700 /root/.ssh

for entry in "${held[@]}"; do
  fd=${entry%%:*}
  dir=${entry#*:}
  mkdir -p "$dir"
  mount --no-canonicalize --bind "/proc/self/fd/$fd" "$dir"
  eval "exec $fd<&-"
done

ip link set lo up
export VESSMARK_IN_SANDBOX=1
exec "$@"
