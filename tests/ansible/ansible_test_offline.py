#!/usr/bin/python3
"""ansible-test, where no Python package index can be reached.

ansible-test runs each sanity test in a virtual environment of its own,
into which it installs the test's requirements with pip from the package
index. Here the requirements come from Debian's packages (pylint,
yamllint, python3-voluptuous, python3-yaml, ...), so each virtual
environment is made with the system's site packages and nothing is
installed into it. Everything else is ansible-test as it is.
"""

import sys

# pylint: disable=import-error,protected-access
from ansible_test._internal import main as ansible_test_main
from ansible_test._internal.commands import sanity
from ansible_test._internal.util import display

_create = sanity.create_virtual_environment

def create_with_system_packages(args, python, path, system_site_packages=False, pip=False):
    del system_site_packages
    return _create(args, python, path, system_site_packages=True, pip=pip)

def no_pip(args, python, commands, connection):
    del args, connection
    wanted = ', '.join(sorted({type(c).__name__ for c in commands})) or 'nothing'
    display.info('Python %s: requirements (%s) come from the system\'s packages' % (
        python.version, wanted), verbosity=1)

sanity.create_virtual_environment = create_with_system_packages
sanity.run_pip = no_pip

if __name__ == '__main__':
    ansible_test_main()
