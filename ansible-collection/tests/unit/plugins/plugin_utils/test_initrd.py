# -*- coding: utf-8 -*-
# The controller's reading of ssh's command line, of what ssh and the client
# said, and of the waits; the waits against a real program in ssh's place.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import os
import shutil
import stat
import tempfile
import time
import unittest

from ansible_collections.vessmark.fleet.plugins.plugin_utils import initrd

CONFIG = '/tmp/attacker-config'

ALLOWED_SSH_ARGS = [
    [],
    ['-4'],
    ['-6C'],
    ['-v'],
    ['-vvv'],
    ['-J', 'bastion'],
    ['-Jbastion'],
    ['-J', 'operator@bastion:2222,second'],
    ['-o', 'ServerAliveInterval=5'],
    ['-oServerAliveInterval=5'],
    ['-o', 'serveraliveinterval 5'],
    ['-oCiphers = aes256-ctr'],
    ['-o', 'PROXYJUMP=bastion'],
    ['-i', '/keys/operator'],
    ['-4i/keys/operator'],
    ['-c', 'aes256-ctr', '-m', 'hmac-sha2-256', '-b', '10.0.0.1'],
]

REFUSED_SSH_ARGS = [
    ['-qF', CONFIG],
    ['-vF' + CONFIG],
    ['-F', CONFIG],
    ['-F' + CONFIG],
    ['-oPKCS11Provider=/tmp/x.so'],
    ['-oSecurityKeyProvider=/tmp/x.so'],
    ['-I', '/tmp/x.so'],
    ['-oStrictHostKeyChecking=no'],
    ['-o', 'stricthostkeychecking no'],
    ['-o', 'StrictHostKeyChecking=accept-new'],
    ['-oUserKnownHostsFile=/dev/null'],
    ['-o', 'GlobalKnownHostsFile /etc/ssh/other'],
    ['-oHostKeyAlias=another'],
    ['-oProxyCommand=touch /tmp/ran'],
    ['-o', 'ProxyCommand touch /tmp/ran'],
    ['-o=ProxyCommand=touch /tmp/ran'],
    ['-oLocalCommand=touch /tmp/ran', '-oPermitLocalCommand=yes'],
    ['-oKnownHostsCommand=/bin/true'],
    ['-oInclude=' + CONFIG],
    ['-oMatch exec "touch /tmp/ran"'],
    ['-oLogLevel=QUIET'],
    ['-q'],
    ['-4q'],
    ['-E', '/tmp/log'],
    ['-J', '-F' + CONFIG],
    ['-J', 'bastion -F' + CONFIG],
    ['-o', 'ProxyJump=-F' + CONFIG],
    ['-J'],
    ['-o'],
    ['bastion'],
    ['-4', 'otherhost'],
    ['--'],
    ['-'],
    ['-M'],
    ['-S', '/tmp/control'],
    ['-L', '8000:127.0.0.1:8000'],
    ['-W', 'host:22'],
    ['-f'],
    ['-N'],
    ['-G'],
    ['-p', '2222'],
    ['-l', 'other'],
    ['-A'],
]


class SshArgs(unittest.TestCase):

    def test_allowed(self):
        for args in ALLOWED_SSH_ARGS:
            with self.subTest(args=args):
                initrd.check_ssh_args(args)

    def test_refused(self):
        for args in REFUSED_SSH_ARGS:
            with self.subTest(args=args):
                with self.assertRaises(initrd.InitrdError):
                    initrd.check_ssh_args(args)

    def test_the_connection_checks_them(self):
        with self.assertRaises(initrd.InitrdError):
            connection(ssh_args=['-qF', CONFIG])


# (status, standard error, outcome, whether nothing reached the machine)
SSH_ENDINGS = [
    (255, 'ssh: connect to host 10.0.0.2 port 22: Connection refused\n', 'unreachable', True),
    (255, 'kex_exchange_identification: read: Connection reset by peer\n'
          'Connection reset by 127.0.0.1 port 2201\n', 'unreachable', True),
    (255, 'ssh: connect to host 10.0.0.2 port 22: Connection timed out\n', 'unreachable', True),
    (255, '@@@@@@@@@@@@\n@    WARNING: REMOTE HOST IDENTIFICATION HAS CHANGED!     @\n'
          '@@@@@@@@@@@@\nIT IS POSSIBLE THAT SOMEONE IS DOING SOMETHING NASTY!\n'
          'Someone could be eavesdropping on you right now (man-in-the-middle attack)!\n'
          'It is also possible that a host key has just been changed.\n'
          'The fingerprint for the ED25519 key sent by the remote host is\nSHA256:4Yq4MIsTSz.\n'
          'Please contact your system administrator.\n'
          'Add correct host key in /k to get rid of this message.\n'
          'Offending ED25519 key in /k:9\n  remove with:\n  ssh-keygen -f "/k" -R "m-initrd"\n'
          'Host key for m-initrd has changed and you have requested strict checking.\n'
          'Host key verification failed.\n', 'host_key', True),
    (255, 'root@10.0.0.2: Permission denied (publickey).\n', 'auth', True),
    (255, 'Authenticated to 10.0.0.2 ([10.0.0.2]:22) using "publickey".\n'
          'Connection to 10.0.0.2 closed by remote host.\n', 'lost', False),
    (255, 'Authenticated to 10.0.0.2 ([10.0.0.2]:22) using "publickey".\n'
          'client_loop: send disconnect: Broken pipe\n', 'lost', False),
    (255, 'Authenticated to 10.0.0.2 ([10.0.0.2]:22) using "publickey".\n'
          'Connection closed by 10.0.0.2 port 22\n', 'lost', False),
    (5, 'Authenticated to 10.0.0.2 ([10.0.0.2]:22) using "publickey".\n'
        'vessmark-client: vessmark-api does not answer\n', 'unreachable', False),
    (3, 'vessmark-client: wrong passphrase\n', 'wrong_passphrase', False),
    (0, '', 'ok', False),
]


class Replies(unittest.TestCase):

    def test_endings(self):
        for rc, stderr, outcome, not_sent in SSH_ENDINGS:
            with self.subTest(rc=rc, stderr=stderr):
                reply = initrd.Reply(['unlock', '--json'], rc, '', stderr, 0.1)
                self.assertEqual(reply.outcome, outcome)
                self.assertEqual(reply.not_sent, not_sent)
                self.assertNotIn('Authenticated to', reply.message())
                # Nothing of ssh's banner, nor its advice to drop the known key.
                for banner in ('@@@', 'NASTY', 'ssh-keygen', 'remove with'):
                    self.assertNotIn(banner, reply.message())
                if outcome == 'host_key':
                    self.assertIn('SHA256:4Yq4MIsTSz', reply.message())
                    self.assertIn('Host key verification failed', reply.message())

    def test_a_refusal_keeps_the_service_reason(self):
        reply = initrd.Reply(['unlock', '--json'], 4,
                             '{"error": "error during unlocking", "detail": "no data partition"}\n',
                             'vessmark-client: the disk could not be unlocked\n', 0.1)
        self.assertEqual(reply.outcome, 'refused')
        self.assertIn('the disk could not be unlocked', reply.message())
        self.assertIn('error during unlocking: no data partition', reply.message())

    def test_the_last_answer_line_counts(self):
        reply = initrd.Reply(['status', '--json'], 0, '{"encrypted": false}\n{"encrypted": true}\n',
                             '', 0.1)
        self.assertTrue(initrd.DiskState(reply).encrypted)


class Hide(unittest.TestCase):

    def test_everywhere(self):
        secret = 'correct horse'
        value = dict(msg='tried %s once' % secret,
                     list=['a', 'the %s' % secret, [dict(deep='x%sx' % secret)]],
                     number=3, none=None)
        hidden = initrd.hide(value, [secret, None, ''])
        self.assertNotIn(secret, repr(hidden))
        self.assertEqual(hidden['list'][1], 'the ' + initrd.HIDDEN)
        self.assertEqual(hidden['list'][2][0]['deep'], 'x%sx' % initrd.HIDDEN)
        self.assertEqual(hidden['number'], 3)
        self.assertIsNone(hidden['none'])


class Keys(unittest.TestCase):

    def test_lines(self):
        blob = 'AAAAC3NzaC1lZDI1NTE5AAAAIG0Xt1ogbo3cURyS2Bdtd0hnj1FKDpwmE6Hy0Fz9Bi1G'
        for line, comment in (
                ('ssh-ed25519 %s op' % blob, 'op'),
                ('command="cd / && x",no-pty ssh-ed25519 %s op two' % blob, 'op two'),
                ('command="a \\" b" ssh-ed25519 %s' % blob, '')):
            with self.subTest(line=line):
                key = initrd.parse_key_line(line)
                self.assertEqual(key.type, 'ssh-ed25519')
                self.assertEqual(key.comment, comment)
                self.assertTrue(key.fingerprint.startswith('SHA256:'))
        self.assertIsNone(initrd.parse_key_line('ssh-ed25519 not-base64!'))
        self.assertIsNone(initrd.parse_key_line(''))


def connection(ssh_executable='ssh', ssh_args=()):
    return initrd.Connection(host='10.0.0.2', port=22, user='root', private_key=None,
                             known_hosts_file='/dev/null', host_key_alias='m-initrd',
                             connect_timeout=5, ssh_args=ssh_args, ssh_executable=ssh_executable)


class Waits(unittest.TestCase):
    """A program in ssh's place ends as the client in the initrd would."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()

    def tearDown(self):
        shutil.rmtree(self.dir)

    def program(self, status, stdout, stderr):
        path = os.path.join(self.dir, 'ssh-%d' % status)
        with open(path, 'w') as script:
            script.write("#!/bin/sh\nprintf '%%s\\n' '%s'\nprintf '%%s\\n' '%s' >&2\nexit %d\n"
                         % (stdout, stderr, status))
        os.chmod(path, stat.S_IRWXU)
        return path

    def test_a_refusal_ends_the_wait(self):
        ssh = self.program(4, '{"error": "disk busy"}', 'vessmark-client: the disk is busy')
        started = time.monotonic()
        state, reply = initrd.wait_for_initrd(connection(ssh), timeout=3, interval=1)
        self.assertIsNotNone(state, 'the refusal was waited out')
        self.assertEqual(reply.outcome, 'refused')
        self.assertEqual(state.error, 'disk busy')
        self.assertLess(time.monotonic() - started, 2)

    def test_an_answer_ends_the_wait(self):
        for status in (0, 1, 2, 3):
            with self.subTest(status=status):
                ssh = self.program(status, '{"encrypted": true, "messages": []}', '')
                state, reply = initrd.wait_for_initrd(connection(ssh), timeout=3, interval=1)
                self.assertIsNotNone(state)
                self.assertEqual(reply.rc, status)

    def test_a_gone_service_is_waited_for(self):
        ssh = self.program(5, '', 'vessmark-client: vessmark-api does not answer')
        started = time.monotonic()
        state, reply = initrd.wait_for_initrd(connection(ssh), timeout=2, interval=1)
        self.assertIsNone(state)
        self.assertTrue(reply.service_gone)
        self.assertGreaterEqual(time.monotonic() - started, 2)

    def test_a_refused_login_ends_the_wait(self):
        ssh = self.program(255, '', 'root@10.0.0.2: Permission denied (publickey).')
        state, reply = initrd.wait_for_initrd(connection(ssh), timeout=3, interval=1)
        self.assertIsNone(state)
        self.assertEqual(reply.outcome, 'auth')


if __name__ == '__main__':
    unittest.main()
