#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: unlock
short_description: Unlock the encrypted root disk of a machine that waits in its initrd
version_added: 0.1.0
description:
  - Waits until the machine's initrd answers (it may still be booting), then sends the
    passphrase once; the boot goes on with the unlocked disk.
  - Works on machines that wait in their initrd already; no running system is needed first.
  - The unlock counts as done only on a positive sign, the service's answer or, when the session
    breaks off before it, the running system answering with a boot id not seen before. An unlock
    that ssh could not send makes the host unreachable; a session that broke off with no sign
    fails with C(outcome=unknown).
  - A wrong passphrase fails the host at once and is never tried again; an initrd that does not
    answer within C(timeout) makes the host unreachable; a machine whose running system answers
    instead is left alone (ok, not changed).
  - The passphrase goes to the client's standard input over SSH. It is never on a command line,
    in a result or in a log, also not with C(-vvvv).
  - Runs on the controller (an action plugin).
options:
  passphrase:
    description:
      - The passphrase of any key slot; from a variable or the vault.
    type: str
    required: true
  timeout:
    description:
      - Seconds to wait for the initrd to answer.
    type: int
    default: 300
  poll_interval:
    description:
      - Seconds between two attempts to reach the initrd.
    type: int
    default: 5
  wait_for_system:
    description:
      - Whether to wait, after the unlock, until the running system answers through the task's
        connection.
    type: bool
    default: false
  system_timeout:
    description:
      - Seconds to wait for the running system when C(wait_for_system) is set.
    type: int
    default: 600
  probe_system:
    description:
      - Whether to ask the running system, through the task's connection, when the initrd does not
        answer; a machine that runs its system needs no unlock.
    type: bool
    default: true
  previous_boot_id:
    description:
      - The boot id of a running system that this play has just restarted (as
        M(vessmark.fleet.status) gave it in C(vessmark.boot_id) before the restart). While that
        system still answers, it is taken for the old one going down, and the initrd is waited for;
        only a running system with another boot id counts as the machine running its system.
      - Without it, a task that runs right after a restart may still meet the old system and
        leave the disk locked. M(vessmark.fleet.reboot) restarts, unlocks and waits in one task
        and needs none of this.
    type: str
extends_documentation_fragment:
  - vessmark.fleet.initrd
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - vessmark.fleet.initrd.controller
attributes:
  check_mode:
    support: full
    details: Waits for the initrd and says whether the disk would be unlocked.
author:
  - vessmark maintainers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Unlock every machine that waits, in parallel
  vessmark.fleet.unlock:
    passphrase: "{{ vault_vessmark_passphrase }}"
    timeout: 600
    wait_for_system: true
'''

RETURN = r'''
outcome:
  description: C(ok), C(wrong_passphrase), C(refused), C(unreachable), C(usage), C(host_key),
    C(auth), C(lost), C(unknown) (the session broke off and nothing showed whether the disk is
    unlocked) or C(failed).
  returned: always
  type: str
  sample: wrong_passphrase
msg:
  description: What happened, in a sentence.
  returned: always
  type: str
place:
  description: Where the machine is now, C(initrd), C(booting), C(system), C(unreachable) or
    C(unknown).
  returned: always
  type: str
rc:
  description: Exit code of the client for the unlock.
  returned: when the client answered the unlock
  type: int
session:
  description: How the unlock's session ended when it broke off before the service's answer
    (C(outcome), ssh's or the client's C(status), and what it C(said)).
  returned: when the unlock's session broke off
  type: dict
wait_seconds:
  description: Seconds spent waiting for the initrd to answer.
  returned: when the initrd answered
  type: float
unlock_seconds:
  description: Seconds the unlock took.
  returned: when the unlock was sent
  type: float
system_seconds:
  description: Seconds from the unlock until the running system answered.
  returned: with C(wait_for_system)
  type: float
boot_id:
  description: The running system's boot id.
  returned: when the running system answered
  type: str
state:
  description: The disk's state as the initrd told it before the unlock (as in
    M(vessmark.fleet.status)).
  returned: when the initrd answered
  type: dict
'''

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments


def main():
    module = AnsibleModule(argument_spec=arguments.UNLOCK, supports_check_mode=True)
    module.fail_json(msg='vessmark.fleet.unlock runs on the controller, as an action plugin')


if __name__ == '__main__':
    main()
