#!/bin/bash
# Every shell script the project runs, checked by shellcheck (warnings and
# errors, sourced files followed), so that a quoting slip in a boot script
# or a test is caught before it runs.
#
# Usage: tests/shellcheck_test.sh SOURCE_DIR
#
# The scripts are what git tracks as *.sh, and the tracked files whose
# first line runs sh, bash or dash (the initramfs scripts, .ci/run).
set -euo pipefail

source_dir=$1
cd "$source_dir"
if ! command -v shellcheck > /dev/null; then
  echo "shellcheck is not installed (scripts/packages.txt lists it)"
  exit 77
fi

# The warnings that stand where they are meant: FILE CODE, and why.
exceptions=(
  # The package list is split into words on purpose, one package each.
  ".ci/run SC2046"
  # "a= b=" empties two variables in one line, as the shell reads it.
  "initramfs/scripts/local-top/vessmark SC1007"
  # Set by fleet_lib.sh, which these source by a computed path.
  "tests/ansible/fleet_namespaces.sh SC2154"
  "tests/ansible/fleet_vms.sh SC2154"
  # A library: `failures` belongs to the test that sources it.
  "tests/e2e/initrd.sh SC2154"
  # Block device names from the guest kernel hold no blanks.
  "tests/vm/workflows_interrupted_scenario.sh SC2010"
  # qemu's own options are comma-separated within one word.
  "tools/vm/run-vm.sh SC2054"
)

mapfile -t scripts < <(
  {
    git ls-files '*.sh'
    git ls-files -z | xargs -0 grep -lIE '^#!.*/(env )?(ba|da)?sh( |$)' 2>/dev/null || true
  } | sort -u)

failed=0
for script in "${scripts[@]}"; do
  excluded=()
  for exception in "${exceptions[@]}"; do
    if [[ ${exception%% *} == "$script" ]]; then excluded+=(-e "${exception#* }"); fi
  done
  if ! shellcheck -x -S warning -f gcc "${excluded[@]}" "$script"; then failed=1; fi
done
echo "${#scripts[@]} scripts checked"
exit "$failed"
