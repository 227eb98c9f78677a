# -*- coding: utf-8 -*-
# Encryption and decryption in place: started with the client's `init` or
# `remove`, followed through the status until it ends, and waited for until
# the machine's next initrd answers with the disk in its new state.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import time

from ansible_collections.vessmark.fleet.plugins.plugin_utils import initrd
from ansible_collections.vessmark.fleet.plugins.plugin_utils.action import InitrdAction


class ConversionAction(InitrdAction):
    OPERATION = None  # 'encrypt' or 'decrypt'
    WORD = None       # the word `confirm` must hold
    COMMAND = None    # the client's command
    TARGET = None     # `encrypted` once done
    SECRETS = ('passphrase',)

    def act(self, args, connection, task_vars):
        noun = 'encryption' if self.OPERATION == 'encrypt' else 'decryption'
        if args['confirm'] != self.WORD:
            return dict(failed=True, outcome='usage',
                        msg='confirm must be the word %s: the %s rewrites the whole disk, and '
                        'for minutes the only complete copy of the root filesystem is in the '
                        'machine\'s memory. Nothing was done.' % (self.WORD, noun))
        problem = initrd.check_passphrase('passphrase', args['passphrase'])
        if problem:
            return dict(failed=True, outcome='usage', msg=problem + '; nothing was done')
        interval = args['poll_interval']
        first = initrd.status(connection)
        running = self.system_instead(first, 'the %s starts' % noun)
        if running:
            return running
        state, reply, waited = self.wait_for_initrd(connection, args['timeout'], interval)
        if state is None:
            return self.system_instead(reply, 'the %s starts' % noun) or self.failure(
                reply, initrd.why_not_reached(connection, reply, args['timeout']), sent=False,
                place='unreachable')
        result = dict(changed=False, place='initrd', state=state.facts())
        if not state.known:
            return dict(result, failed=True, outcome=reply.outcome,
                        msg='the initrd cannot %s this disk: %s' % (
                            self.OPERATION, state.sentence()))
        if state.conversion:
            return dict(result, failed=True, outcome='refused',
                        msg='a conversion runs or has stopped on this machine: %s'
                        % state.sentence())
        if state.encrypted == self.TARGET:
            return dict(result, outcome='ok', msg=(
                'the disk is encrypted already: nothing to encrypt' if self.TARGET else
                'the disk is not encrypted: nothing to decrypt'))
        if self.TARGET and not state.can_encrypt:
            return dict(result, failed=True, outcome='refused',
                        msg='the disk cannot be encrypted: %s' % state.sentence())
        if self._task.check_mode:
            return dict(result, changed=True, outcome='ok',
                        msg='%s: the %s would start, and the machine would restart at its end'
                        % (state.sentence(), noun))
        return self.convert(connection, args, result)

    def convert(self, connection, args, result):
        interval = args['poll_interval']
        started = time.monotonic()
        steps = []
        last = [None]

        def look():
            seen = initrd.status(connection, timeout=connection.connect_timeout + 30)
            member = initrd.DiskState(seen).conversion if seen.answered else None
            if member is None:
                return seen, None
            last[0] = member
            if not steps or steps[-1]['step_number'] != member.step_number:
                self.progress(member.line())
            if member.begun:
                # The service's own list: every step, also those that began
                # and ended between two looks.
                known = dict((s['step_number'], s) for s in steps)
                steps[:] = [dict(known.get(number, {}), step_number=number, step=text,
                                 began_after_seconds=seconds)
                            for number, text, seconds in member.begun]
            elif not steps or steps[-1]['step_number'] != member.step_number:
                steps.append(dict(step_number=member.step_number, step=member.step,
                                  seen_after_seconds=round(time.monotonic() - started, 1)))
            if member.total and steps and steps[-1]['step_number'] == member.step_number:
                steps[-1].update(copied_bytes=member.copied, total_bytes=member.total)
            return seen, member

        self.progress('starting the %s' % self.OPERATION)
        running = initrd.RunningClient(connection, [self.COMMAND, '--yes', '--json'],
                                       args['passphrase'])
        deadline = started + args['conversion_timeout']
        reply = None
        try:
            # The first look comes soon: a short conversion is over within
            # a few intervals.
            wait = min(interval, 1)
            while reply is None:
                reply = running.wait(wait)
                wait = interval
                if reply is None:
                    if time.monotonic() > deadline:
                        break
                    look()
        finally:
            running.stop()
        if reply is not None and reply.rc == 0:
            # The service shows its record for a moment before the restart:
            # the steps since the last look.
            look()
        ended = time.monotonic()
        result['conversion_seconds'] = round(ended - started, 1)
        result['steps'] = steps
        result['steps_complete'] = bool(
            last[0] and [s['step_number'] for s in steps] == list(range(1, last[0].steps + 1)))
        if reply is not None and reply.answered:
            result['rc'] = reply.rc
        elif reply is not None:
            # A session that the restart cut: no status of the client's to show.
            result['session'] = dict(outcome=reply.outcome, status=reply.rc, said=reply.message())
        if reply is not None and reply.rc == 3:
            return dict(result, failed=True, outcome='wrong_passphrase',
                        msg='wrong passphrase: nothing was changed. It was tried once and not '
                        'again.')
        if reply is not None and reply.rc in (1, 2, 4):
            seen, member = look()
            message = reply.message()
            if member is not None and member.copy_in_memory:
                message += ('. The only complete copy of the root filesystem is now in the '
                            'machine\'s memory (%s): do NOT restart or power it off; see '
                            '`status` on the machine' % member.copy_in_memory)
            result['conversion'] = member.facts() if member else None
            return dict(result, failed=True, outcome=reply.outcome,
                        msg='the %s failed: %s' % (self.OPERATION, message))
        if reply is None or reply.rc != 0:
            # The session ended without the client's answer (the restart may
            # cut it): the conversion goes on in the service, so follow it.
            while time.monotonic() < deadline:
                seen, member = look()
                if member is None or member.finished or member.failed:
                    break
                time.sleep(interval)
            if last[0] is not None and last[0].failed:
                return dict(result, failed=True, outcome='refused',
                            conversion=last[0].facts(),
                            msg='the %s failed: %s%s' % (
                                self.OPERATION, last[0].failed,
                                '. Do NOT restart or power off the machine: the only complete '
                                'copy of its files is in memory (%s)' % last[0].copy_in_memory
                                if last[0].copy_in_memory else ''))
        result['changed'] = True
        if last[0] is not None:
            result['conversion'] = last[0].facts()
        self.progress('waiting for the machine to come back')
        state, back, waited = self.wait_for_initrd(
            connection, args['return_timeout'], interval,
            accept=lambda s: s.conversion is None)
        result['return_seconds'] = round(waited, 1)
        result['total_seconds'] = round(time.monotonic() - started, 1)
        if state is None:
            return self.failure(back, 'the %s ended, but the machine did not come back: %s' % (
                self.OPERATION, initrd.why_not_reached(connection, back, args['return_timeout'])),
                sent=False, **result)
        result['state'] = state.facts()
        if state.encrypted != self.TARGET:
            return dict(result, failed=True, outcome='failed',
                        msg='the machine came back, but its disk is %s: %s' % (
                            'not encrypted' if self.TARGET else 'still encrypted',
                            state.sentence()))
        return dict(result, outcome='ok', msg='%s; the machine is back in its initrd: %s' % (
            'encrypted' if self.TARGET else 'decrypted', state.sentence()))
