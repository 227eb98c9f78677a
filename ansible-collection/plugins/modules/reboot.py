#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: reboot
short_description: Restart a vessmark machine, unlock it in its initrd, wait for its system
version_added: 0.1.0
description:
  - Restarts the running system through the task's own connection, waits until the machine's
    initrd answers over SSH, unlocks the disk there with one try of the passphrase, and waits
    until the running system answers again with a new boot id.
  - A plain (unencrypted) disk is told to boot on at once instead of waiting for an operator.
  - With C(unlock=false) it stops once the initrd answers, for work there (M(vessmark.fleet.decrypt)).
  - Refuses a task whose connection is local, which would restart the controller.
  - Runs on the controller (an action plugin).
options:
  passphrase:
    description:
      - The passphrase of any key slot; required when C(unlock) is true.
    type: str
  unlock:
    description:
      - Whether to unlock the disk in the initrd and wait for the running system.
    type: bool
    default: true
  reboot_command:
    description:
      - The command that restarts the running system (run with become when the task has it).
    type: str
    default: reboot
  initrd_timeout:
    description:
      - Seconds to wait for the initrd to answer after the restart command.
    type: int
    default: 600
  system_timeout:
    description:
      - Seconds to wait for the running system after the unlock.
    type: int
    default: 600
  poll_interval:
    description:
      - Seconds between two attempts to reach the initrd or the system.
    type: int
    default: 5
extends_documentation_fragment:
  - vessmark.fleet.initrd
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - vessmark.fleet.initrd.controller
attributes:
  check_mode:
    support: full
    details: Checks that the running system answers and restarts nothing.
author:
  - vessmark maintainers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Rolling restart, one machine at a time
  hosts: encrypted
  serial: 1
  tasks:
    - name: Restart, unlock, wait
      vessmark.fleet.reboot:
        passphrase: "{{ vault_vessmark_passphrase }}"
'''

RETURN = r'''
outcome:
  description: C(ok), or how it failed (as in M(vessmark.fleet.unlock)).
  returned: always
  type: str
msg:
  description: What happened, in a sentence.
  returned: always
  type: str
place:
  description: Where the machine is now, C(system), C(initrd), C(booting) or C(unreachable).
  returned: always
  type: str
previous_boot_id:
  description: The boot id before the restart.
  returned: when the machine was restarted
  type: str
boot_id:
  description: The boot id after it.
  returned: success
  type: str
initrd_seconds:
  description: Seconds from the restart command until the initrd answered.
  returned: when the machine was restarted
  type: float
unlock_seconds:
  description: Seconds the unlock took.
  returned: when the disk was unlocked
  type: float
system_seconds:
  description: Seconds from the unlock until the running system answered.
  returned: success
  type: float
total_seconds:
  description: Seconds of the whole restart.
  returned: success
  type: float
'''

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments


def main():
    module = AnsibleModule(argument_spec=arguments.REBOOT, required_if=arguments.REBOOT_REQUIRED_IF,
                           supports_check_mode=True)
    module.fail_json(msg='vessmark.fleet.reboot runs on the controller, as an action plugin')


if __name__ == '__main__':
    main()
