#!/usr/bin/python
# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

DOCUMENTATION = r'''
---
module: ssh_key
short_description: An SSH key of a vessmark initrd, present or absent
version_added: 0.1.0
description:
  - Adds an operator's public key to the initrd's authorized keys, or deletes it, told by its
    SHA256 fingerprint (its comment does not count). Changes only what needs changing.
  - Every stored key runs the client as its forced command. On an encrypted machine the keys are
    saved on its info partition when it is next unlocked.
  - The last key is never deleted, since nobody could log in afterwards.
  - Runs on the controller (an action plugin).
options:
  state:
    description:
      - Whether the key is to be stored or not.
    type: str
    choices: [present, absent]
    default: present
  key:
    description:
      - The public key, one line C(TYPE BASE64 [COMMENT]) of a type that the initrd's dropbear
        accepts; required with C(state=present).
    type: str
  fingerprint:
    description:
      - With C(state=absent), the key's fingerprint instead of the key, as C(ssh-keygen -l)
        shows it (C(SHA256:...)).
    type: str
extends_documentation_fragment:
  - vessmark.fleet.initrd
  - ansible.builtin.action_common_attributes
  - ansible.builtin.action_common_attributes.flow
  - vessmark.fleet.initrd.controller
attributes:
  diff_mode:
    support: full
    details: The stored keys before and after, by type, fingerprint and comment.
author:
  - vessmark maintainers (!UNKNOWN)
'''

EXAMPLES = r'''
- name: The new operator's key
  vessmark.fleet.ssh_key:
    key: "{{ lookup('ansible.builtin.file', 'keys/alice.pub') }}"

- name: A key that left
  vessmark.fleet.ssh_key:
    state: absent
    fingerprint: SHA256:ZGsLqXJHzc8CrmpqBKb5RGgEvvjyWcjLZ63DREf7Mkk
'''

RETURN = r'''
outcome:
  description: C(ok), or how it failed (see the notes).
  returned: always
  type: str
msg:
  description: What happened, in a sentence.
  returned: always
  type: str
fingerprint:
  description: The key's SHA256 fingerprint.
  returned: always
  type: str
  sample: SHA256:ZGsLqXJHzc8CrmpqBKb5RGgEvvjyWcjLZ63DREf7Mkk
id:
  description: The stored key's id (its line in the store), which later changes may shift.
  returned: with C(state=present)
  type: int
stored_keys:
  description: The stored keys afterwards, by type, fingerprint and comment.
  returned: when the keys could be listed
  type: list
  elements: str
'''

from ansible.module_utils.basic import AnsibleModule

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments


def main():
    module = AnsibleModule(argument_spec=arguments.SSH_KEY,
                           required_if=arguments.SSH_KEY_REQUIRED_IF,
                           required_one_of=arguments.SSH_KEY_REQUIRED_ONE_OF,
                           mutually_exclusive=arguments.SSH_KEY_EXCLUSIVE,
                           supports_check_mode=True)
    module.fail_json(msg='vessmark.fleet.ssh_key runs on the controller, as an action plugin')


if __name__ == '__main__':
    main()
