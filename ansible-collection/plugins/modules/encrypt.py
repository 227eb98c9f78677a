#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: encrypt
short_description: Encrypt a vessmark machine's root disk in place
version_added: 0.1.0
description:
  - "Encrypts the root disk of a machine that waits in its initrd, in place: the service copies
    the root filesystem into memory, makes the encrypted layout and copies it back, and the
    machine restarts into an initrd that waits to be unlocked."
  - Needs C(confirm=ENCRYPT). For minutes the only complete copy of the root filesystem is in the
    machine's memory; a power cut or a reset then loses it. Have a backup.
  - Follows the encryption's progress to its end, reports its figures, and waits until the machine
    comes back with its disk encrypted.
  - A disk that is encrypted already is left alone (ok, not changed). In check mode nothing changes;
    the result says what would happen.
  - Runs on the controller (an action plugin).
options:
  confirm:
    description:
      - Must be the word C(ENCRYPT).
    type: str
    required: true
  passphrase:
    description:
      - The new passphrase, for key slot 0 of the new container; from a variable or the vault.
    type: str
    required: true
extends_documentation_fragment:
  - vessmark.fleet.initrd
  - vessmark.fleet.initrd.conversion
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - vessmark.fleet.initrd.controller
seealso:
  - module: vessmark.fleet.decrypt
  - module: vessmark.fleet.status
author:
  - vessmark maintainers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Encrypt a group, two machines at a time
  hosts: to_encrypt
  serial: 2
  tasks:
    - name: Encrypt in place
      vessmark.fleet.encrypt:
        confirm: ENCRYPT
        passphrase: "{{ vault_vessmark_passphrase }}"
'''

RETURN = r'''
outcome:
  description: C(ok), C(refused), C(wrong_passphrase), C(unreachable), C(usage) or C(failed).
  returned: always
  type: str
msg:
  description: What happened, in a sentence.
  returned: always
  type: str
state:
  description: The disk's state as the initrd told it, before the encryption and after the return
    (as in M(vessmark.fleet.status)).
  returned: when the initrd answered
  type: dict
conversion:
  description: The last state of the encryption that the service showed (operation, step,
    step_number, steps, copied_bytes, total_bytes, elapsed_seconds, failed, copy_in_memory).
  returned: when the encryption ran
  type: dict
steps:
  description: Each step that began, from the service's own list (C(step_number), C(step),
    C(began_after_seconds) on the service's clock), with the bytes of the copies that were seen.
    A service without that list gives each step seen, with C(seen_after_seconds).
  returned: when the encryption ran
  type: list
  elements: dict
steps_complete:
  description: Whether C(steps) holds every step, numbered from 1 to the last; the service shows its
    list for a moment only after the last step, before the restart.
  returned: when the encryption ran
  type: bool
session:
  description: How the session of the encryption ended when it broke off before the client's answer
    (C(outcome), ssh's or the client's C(status), and what it C(said)); the encryption was then followed
    through the status.
  returned: when the session broke off
  type: dict
conversion_seconds:
  description: Seconds from the start until the service answered.
  returned: when the encryption ran
  type: float
return_seconds:
  description: Seconds from then until the machine's next initrd answered.
  returned: when the encryption ran
  type: float
total_seconds:
  description: Seconds of the whole task.
  returned: when the encryption ran
  type: float
'''

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments


def main():
    module = AnsibleModule(argument_spec=arguments.ENCRYPT, supports_check_mode=True)
    module.fail_json(msg='vessmark.fleet.encrypt runs on the controller, as an action plugin')


if __name__ == '__main__':
    main()
