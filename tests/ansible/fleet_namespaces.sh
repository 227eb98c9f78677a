#!/bin/bash
# The collection against a fleet of namespace machines (fleet_lib.sh), all
# at once: status, unlock with one result per host (a wrong passphrase, a
# plain disk, a service that is not running, a machine that is down, a
# login the initrd refuses, a host key that is not the initrd's), unlocks
# whose ssh fails (refused before the login: not sent; cut after it while
# the service goes on: still locked; cut while the service goes: unknown),
# a machine that runs its system (every module says so at once), ssh
# options that would run a program on the controller, SSH keys, passphrase
# slots, conversions that must not start, and a restart that a local
# connection must refuse. Run with -vvvv: no passphrase may appear in
# the output, in Ansible's log, or on any ssh command line.
#   fleet_namespaces.sh --work DIR --api PATH --client PATH
# Exit status: 0 passed, 1 failed, 77 skipped (not root), 2 usage.
set -euo pipefail
# shellcheck source-path=SCRIPTDIR
work="" api="" client=""
while [[ $# -gt 0 ]]; do
  case $1 in
    --work | --api | --client) [[ $# -ge 2 ]] || exit 2; printf -v "${1#--}" '%s' "$2"; shift 2 ;;
    *) echo "usage: ${0##*/} --work DIR --api PATH --client PATH" >&2; exit 2 ;;
  esac
done
[[ -n $work && -x $api && -x $client ]] || { echo "usage: ${0##*/} --work DIR --api PATH --client PATH" >&2; exit 2; }
mkdir -p "$work"
api=$(realpath "$api")
client=$(realpath "$client")
work=$(cd "$work" && pwd)
# shellcheck source=fleet_lib.sh
. "$(dirname "${BASH_SOURCE[0]}")/fleet_lib.sh"
fleet_in_sandbox --work "$work" --api "$api" --client "$client"

for tool in ansible-playbook ansible-galaxy ansible-vault dropbear dropbearkey ssh ssh-keygen cryptsetup mkfs.xfs losetup; do
  command -v "$tool" >/dev/null || { echo "${0##*/}: missing $tool"; exit 2; }
done
find "$work" -mindepth 1 -delete
cd "$work"
export FLEET_WORK=$work
trap fleet_stop_machines EXIT

started=$SECONDS
fleet_collection "$work/collections"
fleet_ansible_config "$work"
fleet_operator "$work"
ssh-keygen -q -t ed25519 -N '' -C second-operator -f "$work/second"
ssh-keygen -q -t ed25519 -N '' -C stranger -f "$work/stranger"
# A type that dropbear no longer takes, so the client refuses it (status 2).
echo "ssh-dss AAAAB3NzaC1kc3MAAACBAP1/U4EddRIpUt9KnC7s5Of2EbdSPO9EAMMeP4C2USZpRV1AIlH7WT2NWPq/xfW6MPbLm1Vs14E7gB00b/JmYLdrmVClpJ+f6AR7ECLCT7up1/63xhv4O1fnxqimFQ8E+4P208UewwI1VBNaFpEy9nXzrith1yrv8iIDGZ3RSAHHAAAAFQCXYFCPFSMLzLKSuYKi64QL8Fgc9QAAAIEA9+GghdabPd7LvKtcNrhXuXmUr7v6OuqC+VdMCz0HgmdRWVeOutRZT+ZxBxCBgLRJFnEj6EwoFhO3zwkyjMim4TwWeotUfI0o4KOuHiuzpnWRbqN/C/ohNWLx+2J6ASQ7zKTxvqhRkImog9/hWuWfBpKLZl6Ae1UlZAFMO/7PSSoAAACBAPDj old-dsa" >"$work/old-dsa.pub"

ns_passphrase='correct horse, battery staple: ns'
wrong_passphrase='not the passphrase at all'
new_passphrases=('first new one, slot 1' 'second new one, slot 1' 'third new one')
fleet_luks_image "$work/ns1.luks" "$ns_passphrase"
fleet_luks_image "$work/ns2.luks" "$ns_passphrase"

fleet_machine "$work/ns1" 1 encrypted "$api" "$client" "$work/ns1.luks"
fleet_machine "$work/ns2" 2 encrypted "$api" "$client" "$work/ns2.luks"
fleet_machine "$work/ns3" 3 plain "$api" "$client"
fleet_machine "$work/ns4" 4 no-service "$api" "$client"
fleet_machine "$work/ns5" 5 down "$api" "$client"
for index in 6 7 8; do
  fleet_luks_image "$work/ns$index.luks" "$ns_passphrase"
  fleet_machine "$work/ns$index" "$index" encrypted "$api" "$client" "$work/ns$index.luks"
done
fleet_machine "$work/ns9" 9 system "$api" "$client"
fleet_wait_machines "$work"/ns{1,2,3,4,5,6,7,8,9}
for name in ns1 ns2 ns3 ns4; do
  fleet_known_host "$work/initrd_known_hosts" "$name-initrd" "$work/$name/host_key"
done
fleet_known_host "$work/initrd_known_hosts" ns5-initrd "$work/ns5/host_key"
for name in ns6 ns7 ns8; do
  fleet_known_host "$work/initrd_known_hosts" "$name-initrd" "$work/$name/host_key"
done
# ns9 runs its system: its initrd's key is another one than the system's.
dropbearkey -t ed25519 -f "$work/ns9-initrd.key" >/dev/null 2>&1
fleet_known_host "$work/initrd_known_hosts" ns9-initrd "$work/ns9-initrd.key"
: >"$work/system_known_hosts"
fleet_known_host "$work/system_known_hosts" ns9 "$work/ns9/host_key"

# The unlock's ssh of ns6 to ns8 fails as a network or a boot can make it
# fail, with everything before it real: ns6's is refused before any login
# (its port is one where nothing listens); ns7's logs in, runs `status`
# instead and is cut (the service goes on); ns8's logs in, lets the service
# go (`boot --yes`) and is cut.
mkdir -p "$work/faults"
echo refuse >"$work/faults/10.77.6.2"
echo cut >"$work/faults/10.77.7.2"
echo gone >"$work/faults/10.77.8.2"
cat >"$work/ssh-faults" <<FAULTS
#!/bin/bash
args=("\$@")
n=\${#args[@]}
host=\${args[n-3]}
fault=\$(cat "$work/faults/\$host" 2>/dev/null)
if [[ \${args[n-2]} != unlock || -z \$fault ]]; then
  exec "$work/ssh-recorder" "\$@"
fi
case \$fault in
  refuse)
    for ((i = 1; i < n; i++)); do [[ \${args[i-1]} != -p ]] || args[i]=9; done
    exec "$work/ssh-recorder" "\${args[@]}" ;;
  cut) instead=(status --json) ;;
  gone) instead=(boot --yes --json) ;;
esac
cat >/dev/null
"$work/ssh-recorder" "\${args[@]:0:n-2}" "\${instead[@]}" </dev/null >/dev/null
echo "Connection to \$host closed by remote host." >&2
exit 255
FAULTS
chmod 755 "$work/ssh-faults"
# A configuration file whose ProxyCommand shows whether ssh ever read it.
printf 'Host *\n  ProxyCommand touch %s/proxy-ran; exec nc %%h %%p\n' "$work" >"$work/proxy.config"
fleet_note "collection and 5 machines ready in $((SECONDS - started)) s"

# The passphrase of the namespace machines comes from the vault.
echo 'fleet test vault password' >"$work/vault-password"
mkdir -p "$work/group_vars"
ansible-vault encrypt_string --vault-password-file "$work/vault-password" --name ns_passphrase \
  "$ns_passphrase" >"$work/group_vars/all.yml" 2>/dev/null
echo >>"$work/group_vars/all.yml"
cat >>"$work/group_vars/all.yml" <<VARS
wrong_passphrase: "$wrong_passphrase"
new_passphrases: ["${new_passphrases[0]}", "${new_passphrases[1]}", "${new_passphrases[2]}"]
work: "$work"
vessmark_known_hosts_file: "$work/initrd_known_hosts"
vessmark_initrd_private_key: "$work/operator"
vessmark_ssh_executable: "$work/ssh-recorder"
vessmark_connect_timeout: 5
ansible_user: root
ansible_ssh_common_args: "-o UserKnownHostsFile=$work/system_known_hosts -o HostKeyAlias={{ inventory_hostname }}"
VARS
cat >"$work/inventory.ini" <<INVENTORY
[fleet]
ns1 ansible_host=10.77.1.2 expect_place=initrd expect_encrypted=true expect_initrd_rc=0 expect_unlock=wrong_passphrase
ns2 ansible_host=10.77.2.2 expect_place=initrd expect_encrypted=true expect_initrd_rc=0
ns3 ansible_host=10.77.3.2 expect_place=initrd expect_encrypted=false expect_can_encrypt=true expect_unlock=refused
ns4 ansible_host=10.77.4.2 expect_place=unreachable expect_initrd_outcome=unreachable expect_initrd_rc=5 expect_unlock=unreachable
ns5 ansible_host=10.77.5.2 expect_place=unreachable expect_initrd_outcome=unreachable expect_initrd_rc=255 expect_unlock=unreachable

[odd]
stranger ansible_host=10.77.1.2 vessmark_host_key_alias=ns1-initrd vessmark_initrd_private_key=$work/stranger expect_place=unreachable expect_initrd_outcome=auth expect_unlock=auth
impostor ansible_host=10.77.1.2 vessmark_host_key_alias=ns2-initrd expect_place=unreachable expect_initrd_outcome=host_key expect_unlock=host_key
ns9 ansible_host=10.77.9.2 ansible_ssh_private_key_file=$work/operator expect_place=system expect_initrd_outcome=host_key

[faults]
ns6 ansible_host=10.77.6.2 vessmark_ssh_executable=$work/ssh-faults expect_unlock=unreachable
ns7 ansible_host=10.77.7.2 vessmark_ssh_executable=$work/ssh-faults expect_unlock=lost
ns8 ansible_host=10.77.8.2 vessmark_ssh_executable=$work/ssh-faults expect_unlock=unknown

[local]
controller ansible_connection=local
INVENTORY
cp "$here/playbooks/ns_fleet.yml" "$work/"
export ANSIBLE_LOG_PATH=$work/ansible.log
run_started=$SECONDS
set +e
ansible-playbook -vvvv --vault-password-file "$work/vault-password" "$work/ns_fleet.yml" >"$work/playbook.out" 2>&1
status=$?
set -e
fleet_note "ansible-playbook ended with status $status after $((SECONDS - run_started)) s"
grep -A 20 '^PLAY RECAP' "$work/playbook.out" || true

failures=0
fail() {
  echo "${0##*/}: FAIL: $*"
  failures=$((failures + 1))
}
if [[ $status -ne 0 ]]; then
  grep -B 2 -A 30 -E 'FAILED!|fatal:|ERROR!' "$work/playbook.out" | grep -v '^<' | head -150
  fail "the playbook failed"
fi
for file in playbook.out ansible.log ssh-argv.log; do
  leaked=$(fleet_passphrase_leaks "$work/$file" "$ns_passphrase" "$wrong_passphrase" "${new_passphrases[@]}")
  [[ -z $leaked ]] || fail "$file holds a passphrase: $leaked"
done
[[ ! -e $work/proxy-ran ]] || fail "ssh ran the ProxyCommand of a file named in initrd_ssh_args"
# The wrong passphrase was sent once, never again.
unlocks=$(grep -c -- '-- 10.77.1.2 unlock --json$' "$work/ssh-argv.log" || true)
[[ $unlocks -eq 1 ]] || fail "ns1 got $unlocks unlock requests, expected exactly one"
# Every initrd login checked the host key strictly against the named file.
logins=$(grep -c -- '-- 10\.77\.' "$work/ssh-argv.log" || true)
strict=$(grep -c -- "StrictHostKeyChecking=yes -o UserKnownHostsFile=$work/initrd_known_hosts -o GlobalKnownHostsFile=/dev/null" "$work/ssh-argv.log" || true)
[[ $logins -gt 0 && $strict -eq $logins ]] || fail "$strict of $logins initrd logins checked the host key strictly"
for name in ns1 ns2 ns3; do
  report=$(grep -E 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$work/$name/service.log" || true)
  [[ -z $report ]] || fail "$name: sanitizer report in the service's log: $report"
done
fleet_note "$logins initrd logins in $((SECONDS - started)) s"
if [[ $failures -ne 0 ]]; then
  fleet_note "$failures failure(s)"
  exit 1
fi
fleet_note "passed"
