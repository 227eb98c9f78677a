#!/bin/bash
# ansible-test's sanity tests on the collection, where they can run: with
# the system's Python only (--local --python VERSION: the tests for other
# Python versions need those interpreters), and with their requirements
# from Debian's packages instead of the package index
# (ansible_test_offline.py). ansible-test needs the collection below
# .../ansible_collections/NAMESPACE/NAME, so it runs on a copy in WORK.
# The collection must also build with ansible-galaxy.
#   sanity_test.sh --work DIR
set -euo pipefail
[[ ${1:-} == --work && -n ${2:-} ]] || { echo "usage: ${0##*/} --work DIR" >&2; exit 2; }
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source=$(cd "$here/../../ansible-collection" && pwd)
export PATH=/usr/sbin:/usr/bin:/sbin:/bin
for tool in ansible-test ansible-galaxy pylint yamllint; do
  command -v "$tool" >/dev/null || { echo "${0##*/}: missing $tool (scripts/packages.txt)"; exit 2; }
done
work=$2
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
copy=$work/ansible_collections/vessmark/fleet
mkdir -p "$copy"
cp -a "$source/." "$copy/"
# A repository of its own: inside the checkout's, ansible-test would list
# only the checkout's tracked files, which the copy is not.
git -C "$copy" init -q
# ansible-test's home: its virtual environments and caches.
export HOME=$work/home
mkdir -p "$HOME"
version=$(/usr/bin/python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
cd "$copy"
status=0
# The changelog test needs antsibull-changelog, which no Debian package
# holds; yamllint still reads the fragments.
/usr/bin/python3 "$here/ansible_test_offline.py" sanity --local --python "$version" --color no \
  --skip-test changelog || status=$?
ansible-galaxy collection build --output-path "$work/build" "$copy" || status=1
# The role's and the playbooks' syntax, and the role's documentation.
export ANSIBLE_COLLECTIONS_PATH=$work
printf -- '- name: Install\n  hosts: all\n  roles:\n    - vessmark.fleet.install\n' >"$work/role.yml"
for playbook in "$work/role.yml" "$copy"/playbooks/*.yml; do
  ansible-playbook -i localhost, --syntax-check "$playbook" >/dev/null || { echo "syntax: $playbook"; status=1; }
done
ansible-doc -t role vessmark.fleet.install >/dev/null || status=1
exit $status
