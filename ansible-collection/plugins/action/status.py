# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments
from ansible_collections.vessmark.fleet.plugins.plugin_utils import initrd
from ansible_collections.vessmark.fleet.plugins.plugin_utils.action import InitrdAction


class ActionModule(InitrdAction):
    """Facts about where a machine is and how its disk stands; never fails
    for a machine that cannot be reached, which its facts say instead."""

    SPEC = arguments.STATUS

    def act(self, args, connection, task_vars):
        reply = initrd.status(connection)
        facts = dict(place='unreachable', initrd_outcome=reply.outcome, initrd_rc=reply.rc,
                     boot_id=None, encrypted=None, can_encrypt=None, messages=[], error=None,
                     detail=None, conversion=None, answer=reply.answer)
        result = dict(changed=False, outcome='ok')
        if reply.answered:
            state = initrd.DiskState(reply)
            facts.update(state.facts())
            facts['place'] = 'initrd'
            result['msg'] = 'in its initrd: %s' % state.sentence()
        else:
            why = initrd.why_not_reached(connection, reply)
            boot_id = None
            if args['probe_system']:
                boot_id, system_why = self.system_boot_id()
                if not boot_id:
                    why += '; the running system did not answer either: %s' % system_why
            if boot_id:
                # A running system holds the initrd's address with its own
                # host key: that is where a fleet's machines are most of the time.
                facts.update(place='system', boot_id=boot_id)
                result['msg'] = 'the machine runs its system (boot id %s)' % boot_id
            else:
                if reply.outcome == 'host_key':
                    result['warnings'] = [why]
                result['msg'] = why
        result['ansible_facts'] = dict(vessmark=facts)
        return result
