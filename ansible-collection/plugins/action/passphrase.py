# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments
from ansible_collections.vessmark.fleet.plugins.plugin_utils import initrd
from ansible_collections.vessmark.fleet.plugins.plugin_utils.action import InitrdAction


class ActionModule(InitrdAction):
    """Adds, changes or deletes the passphrase of a LUKS key slot."""

    SPEC = arguments.PASSPHRASE
    REQUIRED_IF = arguments.PASSPHRASE_REQUIRED_IF
    SECRETS = ('passphrase', 'new_passphrase')

    def slots(self, connection):
        """(list of slots in use, number of slots, None) or (None, None, failed result)."""
        reply = self.client(connection, ['keys', 'list', '--json'])
        members = reply.answer.get('encryption-keys') if isinstance(reply.answer, dict) else None
        if reply.rc != 0 or not isinstance(members, dict):
            why = reply.message() if reply.rc != 0 else 'an answer without "encryption-keys"'
            return None, None, (self.system_instead(reply, 'key slots change') or
                                self.failure(reply, 'cannot list the key slots: %s' % why))
        in_use = sorted(int(n) for n, slot in members.items()
                        if str(n).isdigit() and isinstance(slot, dict) and slot.get('in-use'))
        return in_use, len(members), None

    def act(self, args, connection, task_vars):
        operation, slot = args['operation'], args['slot']
        for name in ('passphrase', 'new_passphrase'):
            if args[name] is not None:
                problem = initrd.check_passphrase(name, args[name])
                if problem:
                    return dict(failed=True, outcome='usage', msg=problem + '; nothing was sent')
        if slot is not None and not 0 <= slot <= 7:
            return dict(failed=True, outcome='usage', msg='slot must be a key slot from 0 to 7')
        before, count, failed = self.slots(connection)
        if failed:
            return failed
        result = dict(changed=False, outcome='ok', slot=slot, slots_before=before,
                      slots_after=before)
        if operation == 'add':
            if len(before) >= count:
                return dict(result, failed=True, outcome='refused',
                            msg='all %d key slots are in use: delete one first' % count)
            words = ['keys', 'add', '--json']
        elif operation == 'change':
            if slot not in before:
                return dict(result, failed=True, outcome='refused',
                            msg='slot %d is free: it holds no passphrase to change' % slot)
            words = ['keys', 'change', str(slot), '--json']
        else:
            if slot not in before:
                return dict(result, msg='slot %d is free already' % slot)
            if before == [slot]:
                return dict(result, failed=True, outcome='refused',
                            msg='slot %d holds the only passphrase: without it the disk could '
                            'never be unlocked again, so it is not deleted. Add another one '
                            'first.' % slot)
            words = ['keys', 'delete', str(slot), '--json']
        if self._task.check_mode:
            return dict(result, changed=True, msg={
                'add': 'a new passphrase would be added in a free slot',
                'change': 'the passphrase of slot %s would be changed' % slot,
                'delete': 'the passphrase of slot %s would be deleted' % slot}[operation])
        stdin = args['passphrase']
        if operation != 'delete':
            stdin += '\n' + args['new_passphrase']
        reply = self.client(connection, words, stdin=stdin)
        if reply.rc != 0:
            msg = reply.message()
            if reply.outcome == 'wrong_passphrase':
                why = ''
                if operation == 'change':
                    why = ' (a change needs the passphrase of slot %d itself)' % slot
                elif operation == 'delete':
                    why = ' (a deletion needs the passphrase of another slot, one that stays)'
                msg = 'wrong passphrase%s; nothing was changed' % why
            return dict(result, **self.failure(reply, msg))
        after, dummy, failed = self.slots(connection)
        if failed:
            return dict(failed, changed=True)
        result.update(changed=True, slots_after=after, rc=0)
        if operation == 'add':
            added = sorted(set(after) - set(before))
            result['slot'] = added[0] if added else None
            return dict(result, msg='the new passphrase is in slot %s' % result['slot'])
        if operation == 'change':
            return dict(result, msg='the passphrase of slot %d is changed' % slot)
        return dict(result, msg='the passphrase of slot %d is deleted' % slot)
