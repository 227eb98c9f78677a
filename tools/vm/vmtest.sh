# shellcheck shell=sh
# Reporting helpers for scenario scripts in the test initrd (busybox sh).
# Source with ". /usr/lib/vmtest.sh". The host reads the serial console and
# picks out lines of the form:
#   VMTEST ok NAME
#   VMTEST fail NAME DETAIL...
#   VMTEST info NAME TEXT...
# NAME is one word. tools/vm/vmtest-results.sh checks them.

vmtest_ok() { echo "VMTEST ok $1"; }

vmtest_fail() {
  _vmtest_name=$1
  shift
  echo "VMTEST fail $_vmtest_name $*"
}

vmtest_info() {
  _vmtest_name=$1
  shift
  echo "VMTEST info $_vmtest_name $*"
}

# vmtest_check NAME COMMAND...: runs COMMAND and reports its exit status under
# NAME; returns that status.
vmtest_check() {
  _vmtest_name=$1
  shift
  if "$@"; then
    vmtest_ok "$_vmtest_name"
  else
    _vmtest_status=$?
    vmtest_fail "$_vmtest_name" "exit status $_vmtest_status: $*"
    return $_vmtest_status
  fi
}

# vmtest_require NAME COMMAND...: as vmtest_check, but a failure ends the
# scenario (and so powers the machine off).
vmtest_require() {
  vmtest_check "$@" || exit 1
}

# vmtest_same NAME EXPECTED ACTUAL: compares two files, prints a diff when
# they differ.
vmtest_same() {
  if cmp -s "$2" "$3"; then
    vmtest_ok "$1"
  else
    diff -u "$2" "$3" | head -n 60
    vmtest_fail "$1" "$3 differs from $2"
    return 1
  fi
}

# vmtest_export DEVICE PATH...: writes a tar of the PATHs onto a raw disk
# (run-vm.sh --disk OUT.img); the host reads it with "tar -xf OUT.img".
vmtest_export() {
  _vmtest_device=$1
  shift
  tar -cf "$_vmtest_device" "$@" && sync
}

# Seconds since boot, for timing steps.
vmtest_uptime() { cut -d' ' -f1 /proc/uptime; }
