# -*- coding: utf-8 -*-
from __future__ import absolute_import, division, print_function
__metaclass__ = type


class ModuleDocFragment(object):

    # How the controller reaches a machine's initrd.
    DOCUMENTATION = r'''
options:
  initrd_host:
    description:
      - Address or name of the machine while it waits in its initrd.
      - Defaults to the host variable C(vessmark_initrd_host), then C(ansible_host), then the
        inventory name.
    type: str
  initrd_port:
    description:
      - SSH port of the initrd's dropbear.
      - Defaults to the host variable C(vessmark_initrd_port), then C(22).
    type: int
  initrd_user:
    description:
      - User name of the SSH login; the initrd's forced command runs whatever the name.
      - Defaults to the host variable C(vessmark_initrd_user), then C(root).
    type: str
  initrd_private_key:
    description:
      - Private key file of the operator's key for the initrd (a path on the controller).
      - Defaults to the host variable C(vessmark_initrd_private_key); without one, ssh uses its
        own default keys and agent.
    type: path
  known_hosts_file:
    description:
      - The known-hosts file on the controller that holds this machine's initrd host key under
        C(host_key_alias). Host key checking is always strict; no other known-hosts file counts.
      - Defaults to the host variable C(vessmark_known_hosts_file). One of the two is required.
    type: path
  host_key_alias:
    description:
      - The name under which C(known_hosts_file) holds this machine's initrd host key. The initrd
        has its own host key, other than the running system's, so it needs a name of its own.
      - Defaults to the host variable C(vessmark_host_key_alias), then the inventory name
        followed by C(-initrd).
    type: str
  connect_timeout:
    description:
      - Seconds that one SSH connection attempt may take.
      - Defaults to the host variable C(vessmark_connect_timeout), then C(10).
    type: int
  initrd_ssh_args:
    description:
      - More words for the ssh command line, such as C([-J, bastion]).
      - Options that loosen or move the host key check are refused.
      - Defaults to the host variable C(vessmark_initrd_ssh_args).
    type: list
    elements: str
  ssh_executable:
    description:
      - The ssh program on the controller.
      - Defaults to the host variable C(vessmark_ssh_executable), then C(ssh).
    type: str
notes:
  - The module runs on the controller. It logs in to the initrd with ssh, where every key runs
    C(vessmark-client) as its forced command, and runs the client's command with C(--json).
    Secrets go to the client's standard input, never on a command line.
  - "Every result has C(outcome): C(ok), C(wrong_passphrase) (the client's exit code 3),
    C(refused) (4: refused by the machine's state, or failed), C(unreachable) (5, or ssh could
    not connect), C(usage) (2, or options that make no sense), C(host_key) (the machine did not
    show the initrd's host key), C(auth) (the initrd refused the login), C(lost) (the connection
    broke off) or C(failed) (anything else). An unreachable initrd makes the host unreachable."
'''

    # What every module of the collection is: an action plugin on the
    # controller. A module's own entry for an attribute replaces this one.
    CONTROLLER = r'''
attributes:
  action:
    support: full
  async:
    support: none
  bypass_host_loop:
    support: none
  check_mode:
    support: full
  diff_mode:
    support: none
  platform:
    support: full
    platforms: posix
'''

    # The waits of a conversion (encrypt, decrypt).
    CONVERSION = r'''
options:
  timeout:
    description:
      - Seconds to wait for the initrd to answer before the start.
    type: int
    default: 300
  conversion_timeout:
    description:
      - Seconds that the conversion may take. When they have passed, the module stops following it;
        the conversion itself goes on.
    type: int
    default: 7200
  return_timeout:
    description:
      - Seconds to wait, after the conversion, for the machine's next initrd to answer.
    type: int
    default: 900
  poll_interval:
    description:
      - Seconds between two looks at the progress, or attempts to reach the initrd.
    type: int
    default: 5
'''
