# -*- coding: utf-8 -*-
# The controller's side of a machine's initrd: every SSH login there runs
# vessmark-client as its forced command, so what follows the host on the
# ssh command line is the client's command line, and `--json` makes its
# standard output the service's answer. Its exit code says what happened.
from __future__ import absolute_import, division, print_function
__metaclass__ = type

import base64
import binascii
import hashlib
import json
import re
import subprocess
import time


# The client's exit codes, as results a playbook can test.
CLIENT_OUTCOMES = {
    0: 'ok',
    1: 'failed',
    2: 'usage',
    3: 'wrong_passphrase',
    4: 'refused',
    5: 'unreachable',
}
SSH_FAILED = 255
AUTHENTICATED = 'Authenticated to '
# ssh's lines at LogLevel VERBOSE (and -v's) that say nothing of a failure.
HOST_KEY_BANNER = ('IT IS POSSIBLE THAT SOMEONE', 'Someone could be eavesdropping',
                   'It is also possible that', 'Please contact your system', 'Add correct host key',
                   'Offending ', 'remove with:', 'ssh-keygen ')
SSH_CHATTER = (AUTHENTICATED, 'Transferred: ', 'Bytes per second', 'debug1:', 'debug2:',
               'debug3:', 'OpenSSH_', 'Server accepts key', 'Will attempt key',
               'Authenticated with partial success')

# What initrd_ssh_args may hold, read as ssh reads its command line: a
# cluster of flags (-4Cv), an option's value attached (-oKey=value, -b1.2.3.4)
# or in the next word, and -o keywords in any case, up to a blank or "=".
# Everything not named here is refused: ssh has many ways to run a program on
# the controller (ProxyCommand, LocalCommand, KnownHostsCommand, a PKCS#11 or
# security key provider, a configuration file that names any of them), to
# loosen the host key check, or to drop the lines that tell whether a login
# got in (-q, LogLevel), and no list of what to refuse can keep up with them.
SSH_FLAGS_ALLOWED = frozenset('46Cv')
SSH_OPTIONS_WITH_VALUE = frozenset('BDEFIJLOPQRSWbceilmopw')
SSH_VALUE_OPTIONS_ALLOWED = frozenset('BJbcim')
SSH_KEYWORDS_ALLOWED = frozenset((
    'addressfamily', 'bindaddress', 'bindinterface', 'casignaturealgorithms', 'certificatefile',
    'ciphers', 'compression', 'connectionattempts', 'fingerprinthash', 'hostkeyalgorithms',
    'identityagent', 'identityfile', 'ipqos', 'kexalgorithms', 'macs', 'proxyjump',
    'pubkeyacceptedalgorithms', 'pubkeyacceptedkeytypes', 'rekeylimit', 'requiredrsasize',
    'serveralivecountmax', 'serveraliveinterval', 'tcpkeepalive',
))
# ssh's -J is its ProxyJump; -b, -B, -c, -i and -m set these keywords.
SSH_OPTION_KEYWORDS = dict(J='proxyjump', b='bindaddress', B='bindinterface', c='ciphers',
                           i='identityfile', m='macs')
KEYWORD = re.compile(r'^\s*([^\s=]*)\s*=?\s*(.*)$', re.S)

UUID = re.compile(r'^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$')
HIDDEN = '********'


class InitrdError(Exception):
    """A setting that makes no connection possible; nothing was sent."""


class Connection:
    """Where and how the initrd of one machine is reached."""

    def __init__(self, host, port, user, private_key, known_hosts_file, host_key_alias,
                 connect_timeout, ssh_args, ssh_executable):
        self.host = host
        self.port = port
        self.user = user
        self.private_key = private_key
        self.known_hosts_file = known_hosts_file
        self.host_key_alias = host_key_alias
        self.connect_timeout = connect_timeout
        self.ssh_args = list(ssh_args)
        self.ssh_executable = ssh_executable
        self.check()

    def check(self):
        for name, value in (('initrd_host', self.host), ('initrd_user', self.user),
                            ('host_key_alias', self.host_key_alias)):
            if not value or value.startswith('-') or re.search(r'\s', value):
                raise InitrdError('%s must be one word that does not start with "-", not %r'
                                  % (name, value))
        if not 0 < self.port < 65536:
            raise InitrdError('initrd_port must be a TCP port, not %r' % self.port)
        if not self.known_hosts_file:
            raise InitrdError(
                'no known-hosts file for the initrd: set known_hosts_file, or the variable '
                'vessmark_known_hosts_file, to the file that holds this host\'s initrd key '
                'under its alias %s (the collection\'s README says how to collect them)'
                % self.host_key_alias)
        if self.connect_timeout <= 0:
            raise InitrdError('connect_timeout must be a positive number of seconds')
        check_ssh_args(self.ssh_args)

    def argv(self, words):
        """The ssh command line for the client's `words`: a list, never a shell text."""
        argv = [
            self.ssh_executable, '-T',
            '-o', 'BatchMode=yes',
            '-o', 'StrictHostKeyChecking=yes',
            '-o', 'UserKnownHostsFile=' + self.known_hosts_file,
            '-o', 'GlobalKnownHostsFile=/dev/null',
            '-o', 'HostKeyAlias=' + self.host_key_alias,
            '-o', 'CheckHostIP=no',
            '-o', 'UpdateHostKeys=no',
            '-o', 'VerifyHostKeyDNS=no',
            '-o', 'PasswordAuthentication=no',
            '-o', 'KbdInteractiveAuthentication=no',
            '-o', 'ControlMaster=no',
            '-o', 'ControlPath=none',
            '-o', 'ForwardAgent=no',
            '-o', 'ForwardX11=no',
            '-o', 'ClearAllForwardings=yes',
            '-o', 'RequestTTY=no',
            # VERBOSE adds the line that says the login got in: before it,
            # nothing of the standard input (a passphrase) reached the machine.
            '-o', 'LogLevel=VERBOSE',
            '-o', 'ConnectTimeout=%d' % self.connect_timeout,
            '-o', 'ServerAliveInterval=10',
            '-o', 'ServerAliveCountMax=3',
        ]
        if self.private_key:
            argv += ['-o', 'IdentitiesOnly=yes', '-i', self.private_key]
        argv += self.ssh_args
        argv += ['-p', str(self.port), '-l', self.user, '--', self.host]
        return argv + list(words)

    def describe(self):
        return '%s@%s port %d (host key alias %s)' % (self.user, self.host, self.port,
                                                      self.host_key_alias)


def refuse_ssh_arg(arg, why):
    raise InitrdError('initrd_ssh_args: %s is refused (%s). The initrd\'s host key is always '
                      'checked strictly against known_hosts_file, and ssh runs no program of a '
                      'file or an option on the controller. Allowed: the flags -%s, the options '
                      '-%s with a value, and -o with one of %s'
                      % (arg, why, ' -'.join(sorted(SSH_FLAGS_ALLOWED)),
                         ' -'.join(sorted(SSH_VALUE_OPTIONS_ALLOWED)),
                         ', '.join(sorted(SSH_KEYWORDS_ALLOWED))))


def check_keyword(arg, keyword, value):
    if keyword.lower() not in SSH_KEYWORDS_ALLOWED:
        refuse_ssh_arg(arg, 'the option %s is not one of those allowed' % (keyword or '""'))
    if keyword.lower() == 'proxyjump' and (value.startswith('-') or re.search(r'\s', value)
                                           or not value):
        refuse_ssh_arg(arg, 'a jump host is one word that does not start with "-"')


def check_ssh_args(args):
    """Refuses what ssh would read from `args` as anything but the allowed
    flags and options, parsed as ssh's getopt parses them."""
    words = list(args)
    index = 0
    while index < len(words):
        arg = words[index]
        index += 1
        if not arg.startswith('-') or arg in ('-', '--'):
            refuse_ssh_arg(arg, 'ssh would take a word that is no option for the destination, or '
                           'end its options there')
        position = 1
        while position < len(arg):
            letter = arg[position]
            position += 1
            if letter not in SSH_OPTIONS_WITH_VALUE:
                if letter not in SSH_FLAGS_ALLOWED:
                    refuse_ssh_arg(arg, 'the flag -%s' % letter)
                continue
            # ssh takes the rest of the word as the value, or else the next word.
            value = arg[position:]
            if not value:
                if index >= len(words):
                    refuse_ssh_arg(arg, 'the option -%s has no value' % letter)
                value = words[index]
                index += 1
            shown = '%s %s' % (arg, value) if not arg[position:] else arg
            if letter == 'o':
                match = KEYWORD.match(value)
                check_keyword(shown, match.group(1), match.group(2))
            elif letter in SSH_VALUE_OPTIONS_ALLOWED:
                check_keyword(shown, SSH_OPTION_KEYWORDS[letter], value)
            else:
                refuse_ssh_arg(shown, 'the option -%s' % letter)
            break


class Reply:
    """What one run of the client over SSH gave."""

    def __init__(self, words, rc, stdout, stderr, seconds):
        self.words = list(words)
        self.rc = rc
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds
        self.answer = None
        text = stdout.strip()
        if text:
            try:
                # `status --watch --json` gives one answer a line; the last counts.
                self.answer = json.loads(text.splitlines()[-1])
            except ValueError:
                self.answer = None
        # ssh's own line, written once the login is accepted and before the
        # session (and with it the client's standard input) starts.
        self.authenticated = any(line.startswith(AUTHENTICATED) for line in stderr.splitlines())
        if rc == SSH_FAILED:
            self.outcome = ssh_failure(stderr, self.authenticated)
        else:
            self.outcome = CLIENT_OUTCOMES.get(rc, 'failed')

    @property
    def answered(self):
        """The client ran and got an answer from the service."""
        return self.rc in (0, 1, 2, 3, 4)

    @property
    def not_sent(self):
        """ssh never got in, so nothing of the command nor of its input
        reached the machine."""
        return self.rc == SSH_FAILED and not self.authenticated

    @property
    def service_gone(self):
        """The initrd's SSH server let us in, but the service no longer answers."""
        return self.rc == 5

    def message(self):
        """The client's or ssh's own words, without progress lines."""
        lines = []
        for line in self.stderr.splitlines():
            line = line.strip()
            if not line or line.startswith(SSH_CHATTER):
                continue
            if line.startswith('vessmark-client: '):
                line = line[len('vessmark-client: '):]
            # ssh's banner of a changed host key and its advice to drop the
            # known key: the initrd's key is the one that must stay.
            if line.startswith('@') or line.startswith(HOST_KEY_BANNER):
                continue
            lines.append(line)
        if self.rc == SSH_FAILED:
            return ' '.join(lines) or 'ssh failed with status 255 and said nothing'
        # The client's complaints are its last lines; progress comes before.
        complaints = [line for line in self.stderr.splitlines()
                      if line.startswith('vessmark-client: ')]
        if complaints:
            text = ' '.join(c[len('vessmark-client: '):].strip() for c in complaints)
            reason = self.service_reason()
            if reason and reason not in text:
                text += ' (the service said: %s)' % reason
            return text
        return self.service_reason() or ' '.join(lines)

    def service_reason(self):
        """The service's "error" and "detail" members, as one text."""
        if not isinstance(self.answer, dict) or not isinstance(self.answer.get('error'), str):
            return ''
        detail = self.answer.get('detail')
        return self.answer['error'] + (': %s' % detail if isinstance(detail, str) and detail else '')

    def summary(self):
        return dict(command=' '.join(self.words), rc=self.rc, outcome=self.outcome,
                    seconds=round(self.seconds, 2))


def ssh_failure(stderr, authenticated):
    """What ssh's status 255 means, from what it said: a session that got
    in and broke off is `lost` (what it ran may have happened); one that
    never got in sent nothing."""
    if authenticated:
        return 'lost'
    text = stderr
    if ('Host key verification failed' in text or 'REMOTE HOST IDENTIFICATION HAS CHANGED' in text
            or 'host key is known for' in text or 'Host key for' in text):
        return 'host_key'
    if 'Permission denied' in text or 'Too many authentication failures' in text:
        return 'auth'
    return 'unreachable'


def run_client(connection, words, stdin=None, timeout=120):
    """Runs the client's `words` in the initrd. `stdin` (a text without a
    line break at its end) goes to its standard input: the client drops
    exactly one trailing newline, so one is added. Secrets pass only there,
    never on a command line."""
    argv = connection.argv(words)
    data = None if stdin is None else (stdin + '\n').encode('utf-8')
    started = time.monotonic()
    try:
        done = subprocess.run(argv, input=data, stdin=None if data is not None else subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=timeout,
                              check=False)
        rc, out, err = done.returncode, done.stdout, done.stderr
    except subprocess.TimeoutExpired as expired:
        rc = SSH_FAILED
        out = expired.stdout or b''
        err = (expired.stderr or b'') + (
            b'\nTimeout, server gave no answer within %d seconds' % timeout)
    except OSError as error:
        raise InitrdError('cannot run %s: %s' % (connection.ssh_executable, error))
    return Reply(words, rc, out.decode('utf-8', 'replace'), err.decode('utf-8', 'replace'),
                 time.monotonic() - started)


class Conversion:
    """The "conversion" member of a status answer, with Python names."""

    def __init__(self, member):
        self.raw = member
        self.operation = member.get('operation')
        self.step = member.get('step')
        self.step_number = member.get('step-number') or 0
        self.steps = member.get('steps') or 0
        self.copied = member.get('copied-bytes') or 0
        self.total = member.get('total-bytes') or 0
        self.elapsed = member.get('elapsed-seconds') or 0
        self.failed = member.get('failed')
        self.copy_in_memory = member.get('copy-in-memory')
        # (number, text, seconds since the start) of every step that began.
        self.begun = [(s.get('step-number'), s.get('step'), s.get('began-seconds'))
                      for s in member.get('steps-begun') or [] if isinstance(s, dict)]

    @property
    def finished(self):
        return not self.failed and self.steps > 0 and self.step_number == self.steps

    def facts(self):
        return dict(operation=self.operation, step=self.step, step_number=self.step_number,
                    steps=self.steps, copied_bytes=self.copied, total_bytes=self.total,
                    elapsed_seconds=self.elapsed, failed=self.failed,
                    copy_in_memory=self.copy_in_memory)

    def line(self):
        text = 'step %s/%s: %s' % (self.step_number, self.steps, self.step)
        if self.total:
            text += ' (%d of %d MiB)' % (self.copied >> 20, self.total >> 20)
        return text + ', %ss' % self.elapsed


class DiskState:
    """GET /encryption as the client printed it."""

    def __init__(self, reply):
        answer = reply.answer if isinstance(reply.answer, dict) else {}
        self.reply = reply
        self.encrypted = answer.get('encrypted')
        self.can_encrypt = answer.get('can-encrypt')
        messages = answer.get('messages')
        self.messages = [m for m in messages if isinstance(m, str)] if isinstance(messages, list) else []
        self.error = answer.get('error')
        self.detail = answer.get('detail')
        member = answer.get('conversion')
        self.conversion = Conversion(member) if isinstance(member, dict) else None

    @property
    def known(self):
        """The service answered with the disk's state."""
        return isinstance(self.encrypted, bool)

    def facts(self):
        return dict(encrypted=self.encrypted, can_encrypt=self.can_encrypt,
                    messages=self.messages, error=self.error, detail=self.detail,
                    conversion=self.conversion.facts() if self.conversion else None)

    def sentence(self):
        if self.error:
            return self.error + (': ' + self.detail if self.detail else '')
        if self.conversion:
            return '%s of the disk: %s' % (
                'encryption' if self.conversion.operation == 'encrypt' else 'decryption',
                self.conversion.line()) + (' FAILED: %s' % self.conversion.failed
                                           if self.conversion.failed else '')
        if self.encrypted:
            text = 'the disk is encrypted and locked'
        elif self.can_encrypt:
            text = 'the disk is not encrypted; it can be encrypted'
        else:
            text = 'the disk is not encrypted; it cannot be encrypted'
        return text + ('' if not self.messages else ': ' + '; '.join(self.messages))


def status(connection, timeout=None):
    return run_client(connection, ['status', '--json'],
                      timeout=timeout or connection.connect_timeout + 60)


def wait_for_initrd(connection, timeout, interval, accept=None, on_reply=None):
    """Asks the initrd for its state until it answers (and `accept`, given
    the DiskState, agrees), or until `timeout` seconds have passed. A login
    that the initrd refuses ends the wait at once; a host key that is not
    the initrd's does not (a running system may still hold the address).
    Returns (DiskState or None, the last Reply)."""
    deadline = time.monotonic() + timeout
    while True:
        reply = status(connection)
        if on_reply is not None:
            on_reply(reply)
        if reply.answered:
            state = DiskState(reply)
            if reply.outcome == 'usage' or accept is None or accept(state):
                return state, reply
        elif reply.outcome == 'auth':
            return None, reply
        left = deadline - time.monotonic()
        if left <= 0:
            return None, reply
        time.sleep(min(interval, left))


def why_not_reached(connection, reply, waited=None):
    """The operator's sentence for an initrd that did not answer (within
    `waited` seconds, when it was waited for)."""
    where = connection.describe()
    within = ' within %d s' % waited if waited else ''
    if reply.outcome == 'host_key':
        return ('the machine at %s did not show the initrd\'s host key in %s%s: it runs '
                'something else there (its running system?), or the key changed. Nothing was '
                'sent. ssh said: %s' % (where, connection.known_hosts_file, within,
                                        reply.message()))
    if reply.outcome == 'auth':
        return ('the initrd at %s refused the login (its authorized keys do not hold this key): '
                '%s' % (where, reply.message()))
    if reply.service_gone:
        return ('the initrd at %s let us in, but vessmark-api did not answer%s: %s'
                % (where, within, reply.message()))
    return 'the initrd at %s did not answer%s: %s' % (where, within, reply.message())


def hide(value, secrets):
    """`value` (texts, lists, dicts) with every secret replaced."""
    secrets = [s for s in secrets if s]
    if isinstance(value, str):
        for secret in secrets:
            value = value.replace(secret, HIDDEN)
        return value
    if isinstance(value, list):
        return [hide(v, secrets) for v in value]
    if isinstance(value, dict):
        return dict((k, hide(v, secrets)) for k, v in value.items())
    return value


def check_passphrase(name, text):
    """None, or why `text` cannot be sent as a passphrase."""
    if text is None or text == '':
        return '%s is empty' % name
    if '\n' in text:
        return ('%s holds a line break: passphrases go to the client one a line, and one with a '
                'line break could never be typed at the unlock prompt' % name)
    return None


# --- SSH public keys -----------------------------------------------------------

KEY_TYPES = (
    'ssh-ed25519', 'ssh-rsa', 'ecdsa-sha2-nistp256', 'ecdsa-sha2-nistp384', 'ecdsa-sha2-nistp521',
    'sk-ssh-ed25519@openssh.com', 'sk-ecdsa-sha2-nistp256@openssh.com', 'ssh-dss',
)


class PublicKey:
    def __init__(self, key_type, blob, comment):
        self.type = key_type
        self.blob = blob
        self.comment = comment
        self.fingerprint = fingerprint_of(blob)

    def line(self):
        return ' '.join(p for p in (self.type, self.blob, self.comment) if p)

    def shown(self):
        return ' '.join(p for p in (self.type, self.fingerprint, self.comment) if p)


def fingerprint_of(blob):
    """SHA256:... as ssh-keygen -l shows it, or None for data that is no base64."""
    try:
        raw = base64.b64decode(blob.encode('ascii'), validate=True)
    except (binascii.Error, ValueError, UnicodeEncodeError):
        return None
    digest = base64.b64encode(hashlib.sha256(raw).digest()).decode('ascii').rstrip('=')
    return 'SHA256:' + digest


def skip_options(line):
    """The rest of an authorized_keys line after its options, which end at
    the first blank outside double quotes."""
    quoted = False
    index = 0
    while index < len(line):
        char = line[index]
        if char == '\\' and quoted and index + 1 < len(line):
            index += 2
            continue
        if char == '"':
            quoted = not quoted
        elif char in ' \t' and not quoted:
            return line[index:].lstrip(' \t')
        index += 1
    return ''


def parse_key_line(line):
    """A PublicKey from `TYPE BASE64 [COMMENT]`, with or without options
    before it; None when the line holds no key."""
    text = line.strip()
    if not text:
        return None
    first = text.split(None, 1)[0]
    if first not in KEY_TYPES:
        text = skip_options(text)
    parts = text.split(None, 2)
    if len(parts) < 2:
        return None
    key = PublicKey(parts[0], parts[1], parts[2].strip() if len(parts) > 2 else '')
    return key if key.fingerprint else None


class RunningClient:
    """A long command of the client (a conversion), followed while it runs."""

    def __init__(self, connection, words, stdin):
        self.words = list(words)
        self.started = time.monotonic()
        self.input = (stdin + '\n').encode('utf-8')
        self.sent = False
        try:
            self.process = subprocess.Popen(connection.argv(words), stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        except OSError as error:
            raise InitrdError('cannot run %s: %s' % (connection.ssh_executable, error))

    def wait(self, seconds):
        """The Reply once the command has ended, or None after `seconds`."""
        try:
            out, err = self.process.communicate(None if self.sent else self.input,
                                                timeout=seconds)
        except subprocess.TimeoutExpired:
            self.sent = True
            return None
        self.sent = True
        return Reply(self.words, self.process.returncode, out.decode('utf-8', 'replace'),
                     err.decode('utf-8', 'replace'), time.monotonic() - self.started)

    def stop(self):
        """Ends the local ssh; the conversion in the initrd goes on."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.communicate()
