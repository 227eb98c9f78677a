# -*- coding: utf-8 -*-
# What every action plugin of the collection shares: its arguments checked
# against the module's own table, the initrd's connection from the task's
# options and the host's variables, the running system reached through
# Ansible's own connection, the waits, and no secret in any result.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import time

from ansible.errors import AnsibleActionFail, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

from ansible_collections.vessmark.fleet.plugins.plugin_utils import initrd

display = Display()

BOOT_ID_COMMAND = 'cat /proc/sys/kernel/random/boot_id'
# After a session that broke off during an unlock, a service that still
# answers this long is not the one that unlocked: that one stops a second
# after its answer. The wait also covers an unlock still trying the slots.
STILL_LOCKED_SECONDS = 30


def last_words(text, limit=300):
    """The last line of an error (the one that says what failed), without
    the debug output that -vvvv puts before it."""
    lines = [line.strip() for line in text.replace('\r', '\n').split('\n') if line.strip()]
    first = lines[0] if lines else ''
    last = lines[-1] if lines else ''
    if first and first != last and not first.startswith(('OpenSSH', 'debug')):
        last = first.split(':')[0] + ': ' + last
    return last[:limit]


class InitrdAction(ActionBase):
    """An action plugin that talks to a machine's initrd from the controller."""

    TRANSFERS_FILES = False
    _supports_check_mode = True
    _supports_async = False

    SPEC = {}
    REQUIRED_IF = None
    REQUIRED_ONE_OF = None
    MUTUALLY_EXCLUSIVE = None
    SECRETS = ()

    def act(self, args, connection, task_vars):
        raise NotImplementedError

    def run(self, tmp=None, task_vars=None):
        result = super(InitrdAction, self).run(tmp, task_vars)
        del tmp
        task_vars = task_vars or {}
        try:
            dummy, args = self.validate_argument_spec(
                argument_spec=self.SPEC, required_if=self.REQUIRED_IF,
                required_one_of=self.REQUIRED_ONE_OF, mutually_exclusive=self.MUTUALLY_EXCLUSIVE)
        except AnsibleActionFail as error:
            result.update(failed=True, outcome='usage', msg=to_text(error))
            return result
        secrets = [args.get(name) for name in self.SECRETS]
        self.host_name = task_vars.get('inventory_hostname', '')
        try:
            connection = self.initrd_connection(args, task_vars)
            result.update(self.act(args, connection, task_vars))
        except initrd.InitrdError as error:
            result.update(failed=True, outcome='usage', msg=to_text(error))
        if result.get('unreachable'):
            # Ansible counts a result with a failing `rc` as failed first.
            result['failed'] = False
        return initrd.hide(result, secrets)

    # --- the initrd ----------------------------------------------------------

    def initrd_connection(self, args, task_vars):
        def pick(option, variable, default=None):
            if args.get(option) is not None:
                return args[option]
            if variable in task_vars:
                value = self._templar.template(task_vars[variable])
                if value is not None and value != '':
                    return value
            return default

        inventory_name = task_vars.get('inventory_hostname', '')
        host = pick('initrd_host', 'vessmark_initrd_host')
        if host is None:
            host = self._templar.template(task_vars.get('ansible_host', inventory_name))
        known_hosts = pick('known_hosts_file', 'vessmark_known_hosts_file')
        if known_hosts:
            known_hosts = os.path.abspath(os.path.expanduser(known_hosts))
            if not os.path.isfile(known_hosts):
                raise initrd.InitrdError('the known-hosts file %s does not exist' % known_hosts)
        private_key = pick('initrd_private_key', 'vessmark_initrd_private_key')
        if private_key:
            private_key = os.path.abspath(os.path.expanduser(private_key))
        ssh_args = pick('initrd_ssh_args', 'vessmark_initrd_ssh_args', [])
        if isinstance(ssh_args, str):
            raise initrd.InitrdError('initrd_ssh_args must be a list of words, not one text')
        try:
            port = int(pick('initrd_port', 'vessmark_initrd_port', 22))
            timeout = int(pick('connect_timeout', 'vessmark_connect_timeout', 10))
        except (TypeError, ValueError) as error:
            raise initrd.InitrdError('initrd_port and connect_timeout must be numbers: %s' % error)
        connection = initrd.Connection(
            host=to_text(host), port=port,
            user=to_text(pick('initrd_user', 'vessmark_initrd_user', 'root')),
            private_key=private_key, known_hosts_file=known_hosts,
            host_key_alias=to_text(pick('host_key_alias', 'vessmark_host_key_alias',
                                        '%s-initrd' % inventory_name)),
            connect_timeout=timeout, ssh_args=[to_text(a) for a in ssh_args],
            ssh_executable=to_text(pick('ssh_executable', 'vessmark_ssh_executable', 'ssh')))
        display.vvv('vessmark initrd: %s' % ' '.join(connection.argv(['COMMAND'])),
                    host=self.host_name)
        return connection

    def client(self, connection, words, stdin=None, timeout=120):
        reply = initrd.run_client(connection, words, stdin=stdin, timeout=timeout)
        display.vvv('vessmark initrd: %s: status %d (%s) after %.1f s' % (
            ' '.join(words), reply.rc, reply.outcome, reply.seconds), host=self.host_name)
        return reply

    def wait_for_initrd(self, connection, timeout, interval, accept=None):
        started = time.monotonic()
        state, reply = initrd.wait_for_initrd(
            connection, timeout, interval, accept=accept,
            on_reply=lambda r: display.vvv('vessmark initrd: waiting: status %d (%s)' % (
                r.rc, r.outcome), host=self.host_name))
        return state, reply, time.monotonic() - started

    def progress(self, text):
        display.v('vessmark: %s: %s' % (self.host_name, text))

    # --- the running system, through Ansible's connection -----------------------

    def reset_connection(self):
        try:
            self._connection.reset()
        except Exception as error:  # pylint: disable=broad-except
            display.vvv('vessmark: resetting the connection: %s' % to_text(error),
                        host=self.host_name)

    def is_local_connection(self):
        name = getattr(self._connection, 'transport', '') or ''
        return name in ('local', 'ansible.builtin.local') or name.endswith('.local')

    def system_boot_id(self):
        """(boot id, None) when the running system answers through the task's
        connection, else (None, why not). A local connection reaches the
        controller, whose boot id says nothing of the machine."""
        if self.is_local_connection():
            return None, 'the task\'s connection is local, so the running system cannot be asked'
        try:
            answer = self._low_level_execute_command(BOOT_ID_COMMAND, sudoable=False)
        except AnsibleError as error:
            self.reset_connection()
            return None, last_words(to_text(error))
        text = to_text(answer.get('stdout', '')).strip()
        if answer.get('rc') == 0 and initrd.UUID.match(text):
            return text, None
        self.reset_connection()
        return None, 'the system answered %s with status %s: %s' % (
            BOOT_ID_COMMAND, answer.get('rc'), to_text(answer.get('stderr', '')).strip() or text)

    def wait_for_system(self, timeout, interval, other_than=()):
        """Waits until the running system answers with a boot id not in
        `other_than`. Returns (boot id or None, why not, seconds)."""
        started = time.monotonic()
        deadline = started + timeout
        while True:
            boot_id, why = self.system_boot_id()
            if boot_id and boot_id not in other_than:
                return boot_id, None, time.monotonic() - started
            if boot_id:
                why = 'the running system still has the boot id %s from before' % boot_id
                self.reset_connection()
            left = deadline - time.monotonic()
            if left <= 0:
                return None, why, time.monotonic() - started
            time.sleep(min(interval, left))

    # --- results -----------------------------------------------------------------

    @staticmethod
    def failure(reply, msg, sent=True, **more):
        """A failed result for a reply that did not succeed; an unreachable
        initrd makes the host unreachable. `rc` is there only when the
        reply is the task's own command (`sent`) and ssh got in."""
        result = dict(failed=True, outcome=reply.outcome, msg=msg)
        if sent and not reply.not_sent:
            result['rc'] = reply.rc
        if reply.outcome in ('unreachable', 'lost'):
            result.pop('failed')
            result['unreachable'] = True
        result.update(more)
        return result

    def system_instead(self, reply, what):
        """When the initrd did not answer (`reply`) and the running system
        does, the failed result that says so; else None. `what`: what needs
        the initrd."""
        if reply.answered or reply.outcome == 'auth':
            return None
        boot_id, dummy = self.system_boot_id()
        if not boot_id:
            return None
        return dict(failed=True, outcome='refused', place='system', boot_id=boot_id,
                    msg='the machine runs its system (boot id %s), not its initrd: %s only while '
                    'it waits in its initrd, so nothing was sent. Restart it into its initrd '
                    'first (vessmark.fleet.reboot with unlock: false).' % (boot_id, what))

    def unlock(self, connection, passphrase, args, check_mode):
        """Unlocks a machine that waits in its initrd, waiting for the initrd
        to answer first. Returns the result. The unlock counts as done only
        on a positive sign: the service's answer, or, after a session that
        broke off, the running system with a boot id not seen before."""
        timeout, interval = args['timeout'], args['poll_interval']
        probe = args.get('probe_system', True)
        problem = initrd.check_passphrase('passphrase', passphrase)
        if problem:
            return dict(failed=True, outcome='usage', msg=problem + '; nothing was sent')
        # The system that was restarted may still answer for a while.
        old = set([args['previous_boot_id']] if args.get('previous_boot_id') else [])
        result = dict(changed=False, place='initrd')
        first = initrd.status(connection)
        state = initrd.DiskState(first) if first.answered else None
        waited = 0.0
        if state is None:
            running = self.running_system(probe, old)
            if running:
                return dict(running, msg='the machine runs its system already: nothing to unlock')
            state, reply, waited = self.wait_for_initrd(connection, timeout, interval)
            if state is None:
                running = self.running_system(probe, old)
                if running:
                    return dict(running, msg='the machine runs its system: nothing to unlock')
                why = initrd.why_not_reached(connection, reply, timeout)
                if probe and old:
                    why += ('; the running system answered with its boot id from before its '
                            'restart, or not at all')
                return self.failure(reply, why, sent=False, place='unreachable',
                                    wait_seconds=round(waited, 1))
        result['wait_seconds'] = round(waited, 1)
        result['state'] = state.facts()
        if not state.known:
            return dict(result, failed=True, outcome=state.reply.outcome,
                        msg='the initrd cannot unlock this disk: %s' % state.sentence())
        if state.conversion:
            return dict(result, failed=True, outcome='refused',
                        msg='a conversion runs or has stopped here, so nothing is unlocked: %s'
                        % state.sentence())
        if not state.encrypted:
            return dict(result, failed=True, outcome='refused',
                        msg='the disk is not encrypted: there is nothing to unlock (a plain disk '
                        'boots on by itself after its wait)')
        if check_mode:
            return dict(result, changed=True, outcome='ok',
                        msg='the disk is encrypted and waits: it would be unlocked')
        self.progress('unlocking')
        reply = self.client(connection, ['unlock', '--json'], stdin=passphrase, timeout=300)
        result['unlock_seconds'] = round(reply.seconds, 1)
        if reply.answered:
            result['rc'] = reply.rc
            if reply.outcome == 'wrong_passphrase':
                return dict(result, failed=True, outcome='wrong_passphrase',
                            msg='wrong passphrase: the disk stays locked. It was tried once and '
                            'not again.')
            if reply.rc != 0:
                return dict(result, failed=True, outcome=reply.outcome,
                            msg='the unlock failed: %s' % reply.message())
            result.update(changed=True, outcome='ok', msg='unlocked; the boot goes on')
            return self.after_unlock(result, args, interval, old)
        if reply.not_sent:
            return dict(result, **self.failure(
                reply, 'the unlock was not sent: %s' % initrd.why_not_reached(connection, reply)))
        return self.unlock_cut_short(connection, reply, result, args, old)

    def running_system(self, probe, old):
        """The result for a machine whose running system answers with a boot
        id not in `old`, or None."""
        if not probe:
            return None
        boot_id, dummy = self.system_boot_id()
        if not boot_id or boot_id in old:
            return None
        return dict(changed=False, outcome='ok', place='system', boot_id=boot_id)

    def after_unlock(self, result, args, interval, old):
        if not args.get('wait_for_system'):
            result['place'] = 'booting'
            return result
        boot_id, why, seconds = self.wait_for_system(args['system_timeout'], interval,
                                                     other_than=old)
        result['system_seconds'] = round(seconds, 1)
        if not boot_id:
            return dict(result, failed=True, outcome='unreachable', place='booting',
                        msg='unlocked, but the running system did not answer within %d s: %s'
                        % (args['system_timeout'], why))
        return dict(result, place='system', boot_id=boot_id,
                    msg='unlocked; the running system answers')

    def unlock_cut_short(self, connection, reply, result, args, old):
        """The unlock's session got in and ended without the service's answer
        (the boot may end it, or the service, before the answer comes
        through; so may anyone who can cut a connection). Only what the
        machine shows now tells whether the disk is unlocked."""
        interval = args['poll_interval']
        probe = args.get('probe_system', True)
        said = reply.message()
        result['session'] = dict(outcome=reply.outcome, status=reply.rc, said=said)
        started = time.monotonic()
        # A service that answers is watched for its window, however short
        # the wait for a running system.
        deadline = started + (args['system_timeout'] if probe else 0)
        window = max(STILL_LOCKED_SECONDS, 2 * reply.seconds)
        locked_since = None
        while True:
            now = time.monotonic()
            seen = initrd.status(connection)
            state = initrd.DiskState(seen) if seen.answered else None
            if state is not None and state.encrypted and not state.conversion:
                locked_since = now if locked_since is None else locked_since
                if now - locked_since >= window:
                    return dict(result, failed=True, outcome='lost', place='initrd',
                                state=state.facts(),
                                msg='the unlock\'s session ended without the service\'s answer '
                                '(%s), and the service still answers %d s later with the disk '
                                'encrypted: it is not unlocked' % (said, now - locked_since))
            else:
                locked_since = None
                running = self.running_system(probe, old)
                if running:
                    result.update(running, changed=True, outcome='ok',
                                  system_seconds=round(now - started, 1),
                                  msg='unlocked: the session ended without the service\'s answer '
                                  '(%s), and the running system answers with a new boot id'
                                  % said)
                    return result
            if now >= deadline and locked_since is None:
                break
            time.sleep(interval)
        return dict(result, failed=True, outcome='unknown', place='unknown',
                    msg='the unlock\'s session ended without the service\'s answer (%s), and '
                    'within %d s neither the initrd nor %s showed whether the disk is unlocked. '
                    'Look at the machine before anything else is sent to it.' % (
                        said, time.monotonic() - started,
                        'the running system' if probe else
                        'anything else (probe_system is off, so the running system was not '
                        'asked)'))
