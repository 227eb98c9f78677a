# -*- coding: utf-8 -*-
# The options of the collection's modules, written once: the modules' own
# files hand them to AnsibleModule (so that ansible-doc and the sanity tests
# see them), and the action plugins, which do the work on the controller,
# validate the task's arguments against the same tables.
from __future__ import absolute_import, division, print_function
__metaclass__ = type


# How the controller reaches a machine's initrd. Each one left out falls
# back to a host variable (see the initrd doc fragment).
CONNECTION = dict(
    initrd_host=dict(type='str'),
    initrd_port=dict(type='int'),
    initrd_user=dict(type='str'),
    initrd_private_key=dict(type='path', no_log=False),
    known_hosts_file=dict(type='path'),
    host_key_alias=dict(type='str', no_log=False),
    connect_timeout=dict(type='int'),
    initrd_ssh_args=dict(type='list', elements='str'),
    ssh_executable=dict(type='str'),
)

_WAIT = dict(
    timeout=dict(type='int', default=300),
    poll_interval=dict(type='int', default=5),
)


def _with_connection(*parts):
    spec = dict(CONNECTION)
    for part in parts:
        spec.update(part)
    return spec


STATUS = _with_connection(dict(
    probe_system=dict(type='bool', default=True),
))

UNLOCK = _with_connection(_WAIT, dict(
    passphrase=dict(type='str', required=True, no_log=True),
    wait_for_system=dict(type='bool', default=False),
    system_timeout=dict(type='int', default=600),
    probe_system=dict(type='bool', default=True),
    previous_boot_id=dict(type='str'),
))

REBOOT = _with_connection(dict(
    passphrase=dict(type='str', no_log=True),
    unlock=dict(type='bool', default=True),
    reboot_command=dict(type='str', default='reboot'),
    initrd_timeout=dict(type='int', default=600),
    system_timeout=dict(type='int', default=600),
    poll_interval=dict(type='int', default=5),
))
REBOOT_REQUIRED_IF = [('unlock', True, ('passphrase',))]

_CONVERSION = dict(
    confirm=dict(type='str', required=True),
    passphrase=dict(type='str', required=True, no_log=True),
    timeout=dict(type='int', default=300),
    conversion_timeout=dict(type='int', default=7200),
    return_timeout=dict(type='int', default=900),
    poll_interval=dict(type='int', default=5),
)
ENCRYPT = _with_connection(_CONVERSION)
DECRYPT = _with_connection(_CONVERSION)

SSH_KEY = _with_connection(dict(
    state=dict(type='str', default='present', choices=['present', 'absent']),
    key=dict(type='str', no_log=False),
    fingerprint=dict(type='str'),
))
SSH_KEY_REQUIRED_IF = [('state', 'present', ('key',))]
SSH_KEY_REQUIRED_ONE_OF = [('key', 'fingerprint')]
SSH_KEY_EXCLUSIVE = [('key', 'fingerprint')]

PASSPHRASE = _with_connection(dict(
    operation=dict(type='str', required=True, choices=['add', 'change', 'delete']),
    slot=dict(type='int'),
    passphrase=dict(type='str', no_log=True),
    new_passphrase=dict(type='str', no_log=True),
))
PASSPHRASE_REQUIRED_IF = [
    ('operation', 'add', ('passphrase', 'new_passphrase')),
    ('operation', 'change', ('slot', 'passphrase', 'new_passphrase')),
    ('operation', 'delete', ('slot', 'passphrase')),
]
