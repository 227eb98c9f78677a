# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type

from ansible_collections.vessmark.fleet.plugins.module_utils import arguments
from ansible_collections.vessmark.fleet.plugins.plugin_utils.conversion import ConversionAction


class ActionModule(ConversionAction):
    SPEC = arguments.DECRYPT
    OPERATION = 'decrypt'
    WORD = 'DECRYPT'
    COMMAND = 'remove'
    TARGET = False
