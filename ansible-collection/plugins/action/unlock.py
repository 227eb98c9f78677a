# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments
from ansible_collections.vessmark.fleet.plugins.plugin_utils.action import InitrdAction


class ActionModule(InitrdAction):
    """Unlocks a machine that waits in its initrd, once, with the passphrase
    on the client's standard input."""

    SPEC = arguments.UNLOCK
    SECRETS = ('passphrase',)

    def act(self, args, connection, task_vars):
        return self.unlock(connection, args['passphrase'], args, self._task.check_mode)
