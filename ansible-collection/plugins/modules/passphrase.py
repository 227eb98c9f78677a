#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: passphrase
short_description: Add, change or delete the passphrase of a LUKS key slot
version_added: 0.1.0
description:
  - Works on the key slots of the encrypted disk of a machine that waits in its initrd.
  - C(operation=add) puts a new passphrase in a free slot, given the passphrase of any slot;
    C(operation=change) changes the passphrase of C(slot), given that slot's own;
    C(operation=delete) deletes the passphrase of C(slot), given that of another slot, one
    that stays (checked before the slot goes).
  - Passphrases cannot be read back, so C(add) and C(change) always change something; run them
    once, not on every play. C(delete) of a free slot changes nothing.
  - The last passphrase is never deleted, since the disk could never be unlocked again.
  - Passphrases go to the client's standard input, never on a command line, in a result or in
    a log.
  - Runs on the controller (an action plugin).
options:
  operation:
    description:
      - What to do.
    type: str
    required: true
    choices: [add, change, delete]
  slot:
    description:
      - The key slot, 0 to 7; required for C(change) and C(delete).
    type: int
  passphrase:
    description:
      - The current passphrase; for C(add) that of any slot, for C(change) that of C(slot), for
        C(delete) that of a slot other than C(slot).
    type: str
  new_passphrase:
    description:
      - The new passphrase for C(add) and C(change).
    type: str
extends_documentation_fragment:
  - vessmark.fleet.initrd
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - vessmark.fleet.initrd.controller
author:
  - vessmark maintainers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: A second passphrase, for the recovery team
  vessmark.fleet.passphrase:
    operation: add
    passphrase: "{{ vault_vessmark_passphrase }}"
    new_passphrase: "{{ vault_vessmark_recovery_passphrase }}"
  register: added

- name: The old slot goes; the recovery team's passphrase stays
  vessmark.fleet.passphrase:
    operation: delete
    slot: 0
    passphrase: "{{ vault_vessmark_recovery_passphrase }}"
'''

RETURN = r'''
outcome:
  description: C(ok), C(wrong_passphrase), C(refused), C(unreachable), C(usage) or C(failed).
  returned: always
  type: str
msg:
  description: What happened, in a sentence.
  returned: always
  type: str
slot:
  description: The slot that was added, changed or deleted.
  returned: always
  type: int
slots_before:
  description: The slots in use before.
  returned: when the slots could be listed
  type: list
  elements: int
slots_after:
  description: The slots in use afterwards.
  returned: when the slots could be listed
  type: list
  elements: int
'''

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments


def main():
    module = AnsibleModule(argument_spec=arguments.PASSPHRASE,
                           required_if=arguments.PASSPHRASE_REQUIRED_IF, supports_check_mode=True)
    module.fail_json(msg='vessmark.fleet.passphrase runs on the controller, as an action plugin')


if __name__ == '__main__':
    main()
