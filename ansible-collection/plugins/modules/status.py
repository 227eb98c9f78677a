#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: status
short_description: Where a vessmark machine is, and how its root disk stands
version_added: 0.1.0
description:
  - Asks the machine's initrd, over SSH, for the state of the root disk that vessmark manages,
    and sets the fact C(vessmark).
  - When the initrd does not answer, asks the running system through the task's own
    connection whether it runs, and says so in C(vessmark.place).
  - Never fails for a machine that cannot be reached; its facts say so.
  - Runs on the controller (an action plugin).
options:
  probe_system:
    description:
      - Whether to ask the running system through the task's connection when the initrd does
        not answer.
    type: bool
    default: true
extends_documentation_fragment:
  - vessmark.fleet.initrd
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - vessmark.fleet.initrd.controller
  - ansible.builtin.action_common_attributes.facts
attributes:
  facts:
    support: full
author:
  - vessmark maintainers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Where is every machine, and which ones wait to be unlocked?
  vessmark.fleet.status:
    known_hosts_file: ~/.ssh/vessmark_initrd_known_hosts

- name: List the machines that wait
  ansible.builtin.debug:
    msg: "{{ inventory_hostname }} waits for its passphrase"
  when: vessmark.place == 'initrd' and vessmark.encrypted and not vessmark.conversion
'''

RETURN = r'''
msg:
  description: What the machine said, in a sentence.
  returned: always
  type: str
ansible_facts:
  description: The fact C(vessmark).
  returned: always
  type: dict
  contains:
    vessmark:
      description: Where the machine is and how its disk stands.
      type: dict
      contains:
        place:
          description: C(initrd) (its service answered), C(system) (its running system answered
            through the task's connection) or C(unreachable).
          type: str
          sample: initrd
        encrypted:
          description: Whether the disk is encrypted (null when the initrd did not say).
          type: bool
        can_encrypt:
          description: Whether a plain disk can be encrypted now (null on an encrypted disk).
          type: bool
        messages:
          description: The service's messages about the disk.
          type: list
          elements: str
        error:
          description: The service's error, when it cannot manage this disk.
          type: str
          sample: mounting root device failed
        detail:
          description: What the service found on a disk it cannot manage.
          type: str
        conversion:
          description: A running, finished or failed conversion, with its step and figures
            (operation, step, step_number, steps, copied_bytes, total_bytes, elapsed_seconds,
            failed, copy_in_memory); null without one.
          type: dict
        boot_id:
          description: The running system's boot id, when it answered.
          type: str
        initrd_outcome:
          description: How the initrd's status request ended (see the notes).
          type: str
        initrd_rc:
          description: Exit code of ssh or of the client.
          type: int
        answer:
          description: The service's answer as it came.
          type: dict
outcome:
  description: C(ok).
  returned: always
  type: str
'''

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments


def main():
    module = AnsibleModule(argument_spec=arguments.STATUS, supports_check_mode=True)
    module.fail_json(msg='vessmark.fleet.status runs on the controller, as an action plugin')


if __name__ == '__main__':
    main()
