#!/bin/bash
# Builds vessmark-api and runs it in a throwaway sandbox (private mount, network
# and pid namespaces; fresh /tmp and /root), shows requests against it, and
# stops it through its stop FIFO. Run as root on Debian 12.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-dependencies.sh"
cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo > /dev/null
cmake --build "$root/build" -j "$(nproc)" --target vessmark-api

exec "$root/tests/support/sandbox.sh" --keep "$root" -- bash -c '
  set -euo pipefail
  binary=$1
  echo "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIDemoKeyOnlyForTheSandbox demo@example" > /root/.ssh/authorized_keys
  unshare --pid --fork --mount-proc --kill-child -- "$binary" --root-device=/tmp/disk --crypt-name=demo &
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:8000/ && break; sleep 0.1; done
  show() { echo; echo "\$ curl -X $1 http://127.0.0.1:8000/vessmark/v0$2 ${3:+-d '\''$3'\''}"; curl -s -X "$1" ${3:+-H "Content-Type: application/json" -d "$3"} "http://127.0.0.1:8000/vessmark/v0$2"; echo; }
  show GET /ssh/keys
  show POST /ssh/keys "{\"ssh-key\": \"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAISecondDemoKey second@example\"}"
  show GET /ssh/keys
  show GET /encryption
  show GET /encryption/keys
  echo; echo "\$ echo stop > /tmp/vessmark-api-stop"
  echo stop > /tmp/vessmark-api-stop
  wait
  echo "vessmark-api ended with status $?"
' demo "$root/build/vessmark-api"
