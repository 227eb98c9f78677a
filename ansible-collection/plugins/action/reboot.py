# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import time

from ansible.errors import AnsibleError
from ansible.module_utils.common.text.converters import to_text

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments
from ansible_collections.vessmark.fleet.plugins.plugin_utils import initrd
from ansible_collections.vessmark.fleet.plugins.plugin_utils.action import InitrdAction


class ActionModule(InitrdAction):
    """Restarts the running system, waits for its initrd, unlocks the disk
    there and waits for the running system to answer again."""

    SPEC = arguments.REBOOT
    REQUIRED_IF = arguments.REBOOT_REQUIRED_IF
    SECRETS = ('passphrase',)

    def act(self, args, connection, task_vars):
        if self.is_local_connection():
            return dict(failed=True, outcome='usage',
                        msg='the task\'s connection is local: a restart would restart the '
                        'controller. Reach the machine through SSH.')
        if args['unlock']:
            problem = initrd.check_passphrase('passphrase', args['passphrase'])
            if problem:
                return dict(failed=True, outcome='usage', msg=problem + '; nothing was done')
        interval = args['poll_interval']
        started = time.monotonic()
        boot_id, why = self.system_boot_id()
        if not boot_id:
            return dict(unreachable=True, outcome='unreachable', place='unreachable',
                        msg='the running system does not answer through the task\'s connection, '
                        'so it is not restarted: %s' % why)
        if self._task.check_mode:
            return dict(changed=True, outcome='ok', place='system', boot_id=boot_id,
                        msg='the running system would be restarted%s' % (
                            ', and its disk unlocked in the initrd' if args['unlock'] else ''))
        self.progress('restarting with: %s' % args['reboot_command'])
        try:
            answer = self._low_level_execute_command(args['reboot_command'], sudoable=True)
            # The restart may cut the connection before the command returns.
            if answer.get('rc') not in (0, 255, -1, None):
                return dict(failed=True, outcome='failed', rc=answer.get('rc'), place='system',
                            msg='the reboot command failed with status %s: %s' % (
                                answer.get('rc'),
                                to_text(answer.get('stderr', '')).strip() or
                                to_text(answer.get('stdout', '')).strip()))
        except AnsibleError as error:
            self.progress('the connection ended with the restart: %s' % to_text(error))
        self.reset_connection()
        result = dict(changed=True, previous_boot_id=boot_id)

        # The initrd of the next boot: its service answers with the disk's state.
        state, reply, waited = self.wait_for_initrd(connection, args['initrd_timeout'], interval,
                                                    accept=lambda s: s.conversion is None)
        result['initrd_seconds'] = round(waited, 1)
        if state is None:
            return self.failure(reply, 'restarted, but %s' % initrd.why_not_reached(
                connection, reply, args['initrd_timeout']), place='unreachable', **result)
        result['state'] = state.facts()
        if not args['unlock']:
            return dict(result, outcome='ok', place='initrd',
                        msg='restarted; the machine waits in its initrd: %s' % state.sentence())
        if state.known and not state.encrypted:
            # A plain disk waits for an operator before it boots on; no one
            # needs to wait here.
            go_on = self.client(connection, ['boot', '--json'])
            if go_on.rc != 0 and not go_on.service_gone:
                return dict(self.failure(go_on, 'restarted into the initrd of a plain disk, '
                                         'which refused to boot on: %s' % go_on.message()),
                            **result)
            result['unlock_seconds'] = 0
        else:
            # The system asked after a broken-off session is a new boot only
            # with a boot id other than the one restarted here.
            unlock_args = dict(timeout=args['initrd_timeout'], poll_interval=interval,
                               probe_system=True, previous_boot_id=boot_id,
                               system_timeout=args['system_timeout'], wait_for_system=False)
            unlocked = self.unlock(connection, args['passphrase'], unlock_args, False)
            for name in ('unlock_seconds', 'rc'):
                if name in unlocked:
                    result[name] = unlocked[name]
            if unlocked.get('failed') or unlocked.get('unreachable'):
                unlocked.update(result)
                unlocked['changed'] = True
                unlocked['msg'] = 'restarted, but: %s' % unlocked['msg']
                return unlocked
        new_id, why, seconds = self.wait_for_system(args['system_timeout'], interval,
                                                    other_than=(boot_id,))
        result['system_seconds'] = round(seconds, 1)
        result['total_seconds'] = round(time.monotonic() - started, 1)
        if not new_id:
            return dict(result, failed=True, outcome='unreachable', place='booting',
                        msg='unlocked, but the running system did not answer within %d s: %s'
                        % (args['system_timeout'], why))
        return dict(result, outcome='ok', place='system', boot_id=new_id,
                    msg='restarted, unlocked in the initrd, and the running system answers')
