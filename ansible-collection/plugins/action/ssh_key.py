# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments
from ansible_collections.vessmark.fleet.plugins.plugin_utils import initrd
from ansible_collections.vessmark.fleet.plugins.plugin_utils.action import InitrdAction


class ActionModule(InitrdAction):
    """An SSH key of the initrd present or absent, told by its fingerprint."""

    SPEC = arguments.SSH_KEY
    REQUIRED_IF = arguments.SSH_KEY_REQUIRED_IF
    REQUIRED_ONE_OF = arguments.SSH_KEY_REQUIRED_ONE_OF
    MUTUALLY_EXCLUSIVE = arguments.SSH_KEY_EXCLUSIVE

    def listing(self, connection):
        """([(id, PublicKey or None, line)], None) or (None, failed result)."""
        reply = self.client(connection, ['ssh-keys', 'list', '--json'])
        members = reply.answer.get('ssh-keys') if isinstance(reply.answer, dict) else None
        if reply.rc != 0 or not isinstance(members, dict):
            why = reply.message() if reply.rc != 0 else 'an answer without "ssh-keys"'
            return None, (self.system_instead(reply, 'the initrd\'s SSH keys change') or
                          self.failure(reply, 'cannot list the initrd\'s SSH keys: %s' % why))
        keys = []
        for number, line in members.items():
            if str(number).isdigit() and isinstance(line, str):
                keys.append((int(number), initrd.parse_key_line(line), line))
        return sorted(keys, key=lambda k: k[0]), None

    @staticmethod
    def shown(keys):
        return ''.join('%s\n' % (key.shown() if key else '(not a key) ' + line)
                       for dummy, key, line in keys)

    def act(self, args, connection, task_vars):
        wanted = None
        if args['key'] is not None:
            wanted = initrd.parse_key_line(args['key'])
            if wanted is None or '\n' in args['key'].strip():
                return dict(failed=True, outcome='usage',
                            msg='key must be one public key line, TYPE BASE64 [COMMENT]')
            fingerprint = wanted.fingerprint
        else:
            fingerprint = args['fingerprint'].strip()
            if not fingerprint.startswith('SHA256:'):
                return dict(failed=True, outcome='usage',
                            msg='fingerprint must be a SHA256 fingerprint as ssh-keygen -l '
                            'shows it (SHA256:...)')
        keys, failed = self.listing(connection)
        if failed:
            return failed
        matches = [k for k in keys if k[1] is not None and k[1].fingerprint == fingerprint]
        result = dict(changed=False, outcome='ok', fingerprint=fingerprint,
                      stored_keys=[k[1].shown() if k[1] else k[2] for k in keys])
        before = self.shown(keys)
        if args['state'] == 'present':
            if matches:
                return dict(result, id=matches[0][0], msg='the key is stored already, as id %d'
                            % matches[0][0])
            after = before + wanted.shown() + '\n'
            result.update(changed=True, diff=dict(before=before, after=after))
            if self._task.check_mode:
                return dict(result, msg='the key would be added')
            reply = self.client(connection, ['ssh-keys', 'add', '--json'], stdin=wanted.line())
            if reply.rc != 0:
                result.pop('diff')
                return dict(result, **self.failure(reply, 'the key was not added: %s'
                                                   % reply.message(), changed=False))
            keys, failed = self.listing(connection)
            if failed:
                return dict(failed, changed=True)
            stored = [k for k in keys if k[1] is not None and k[1].fingerprint == fingerprint]
            result.update(stored_keys=[k[1].shown() if k[1] else k[2] for k in keys],
                          diff=dict(before=before, after=self.shown(keys)))
            return dict(result, id=stored[0][0] if stored else None, msg='the key is added')
        if not matches:
            return dict(result, msg='no stored key has this fingerprint')
        others = [k for k in keys if k not in matches]
        if not others:
            return dict(result, failed=True, outcome='refused',
                        msg='this is the only SSH key of the initrd: without it nobody could log '
                        'in any more, so it is not deleted. Add another key first.')
        result.update(changed=True, diff=dict(before=before, after=self.shown(others)))
        if self._task.check_mode:
            return dict(result, msg='%d stored key(s) would be deleted' % len(matches))
        deleted = 0
        while True:
            # Ids are line numbers, which every deletion shifts: each one
            # deletes the id that a listing just now gave.
            keys, failed = self.listing(connection)
            if failed:
                return dict(failed, changed=deleted > 0)
            matches = [k for k in keys if k[1] is not None and k[1].fingerprint == fingerprint]
            if not matches:
                break
            reply = self.client(connection, ['ssh-keys', 'delete', str(matches[-1][0]), '--json'])
            if reply.rc != 0:
                return dict(result, **self.failure(reply, 'the key was not deleted: %s'
                                                   % reply.message(), changed=deleted > 0))
            deleted += 1
        result.update(stored_keys=[k[1].shown() if k[1] else k[2] for k in keys],
                      diff=dict(before=before, after=self.shown(keys)))
        return dict(result, msg='%d stored key(s) deleted' % deleted)
