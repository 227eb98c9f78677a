#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: decrypt
short_description: Decrypt a vessmark machine's root disk in place
version_added: 0.1.0
description:
  - "Decrypts the root disk of a machine that waits in its initrd, in place: the service copies
    the files out of the container into memory, makes the whole disk one plain filesystem again
    and copies them back, and the machine restarts into an initrd that no longer waits for a
    passphrase."
  - Needs C(confirm=DECRYPT). For minutes the only complete copy of the root filesystem is in the
    machine's memory; a power cut or a reset then loses it. Have a backup.
  - Follows the decryption's progress to its end, reports its figures, and waits until the machine
    comes back with its disk not encrypted.
  - A disk that is not encrypted already is left alone (ok, not changed). In check mode nothing changes;
    the result says what would happen.
  - Runs on the controller (an action plugin).
options:
  confirm:
    description:
      - Must be the word C(DECRYPT).
    type: str
    required: true
  passphrase:
    description:
      - The current passphrase (of any key slot); from a variable or the vault.
    type: str
    required: true
extends_documentation_fragment:
  - vessmark.fleet.initrd
  - vessmark.fleet.initrd.conversion
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - vessmark.fleet.initrd.controller
seealso:
  - module: vessmark.fleet.encrypt
  - module: vessmark.fleet.status
author:
  - vessmark maintainers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: Decrypt a group, two machines at a time
  hosts: to_decrypt
  serial: 2
  tasks:
    - name: Decrypt in place
      vessmark.fleet.decrypt:
        confirm: DECRYPT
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
  description: The disk's state as the initrd told it, before the decryption and after the return
    (as in M(vessmark.fleet.status)).
  returned: when the initrd answered
  type: dict
conversion:
  description: The last state of the decryption that the service showed (operation, step,
    step_number, steps, copied_bytes, total_bytes, elapsed_seconds, failed, copy_in_memory).
  returned: when the decryption ran
  type: dict
steps:
  description: Each step that began, from the service's own list (C(step_number), C(step),
    C(began_after_seconds) on the service's clock), with the bytes of the copies that were seen.
    A service without that list gives each step seen, with C(seen_after_seconds).
  returned: when the decryption ran
  type: list
  elements: dict
steps_complete:
  description: Whether C(steps) holds every step, numbered from 1 to the last; the service shows its
    list for a moment only after the last step, before the restart.
  returned: when the decryption ran
  type: bool
session:
  description: How the session of the decryption ended when it broke off before the client's answer
    (C(outcome), ssh's or the client's C(status), and what it C(said)); the decryption was then followed
    through the status.
  returned: when the session broke off
  type: dict
conversion_seconds:
  description: Seconds from the start until the service answered.
  returned: when the decryption ran
  type: float
return_seconds:
  description: Seconds from then until the machine's next initrd answered.
  returned: when the decryption ran
  type: float
total_seconds:
  description: Seconds of the whole task.
  returned: when the decryption ran
  type: float
'''

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments


def main():
    module = AnsibleModule(argument_spec=arguments.DECRYPT, supports_check_mode=True)
    module.fail_json(msg='vessmark.fleet.decrypt runs on the controller, as an action plugin')


if __name__ == '__main__':
    main()
