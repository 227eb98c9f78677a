#!/usr/bin/env python3
"""Runs a command on a pseudo-terminal and types answers to its prompts, as
an operator at `ssh -t` would.

  tty_session.py [--timeout SECONDS] [--log FILE] --answer REGEX TEXT ... -- COMMAND...

Each --answer is typed once (with Enter) when REGEX matches what the command
wrote since the last answer, whichever order the prompts come in; of two
answers to one prompt the first is typed first. The command's output is copied to
standard output (and to --log). The exit status is the command's; 124 when
the time ran out, 125 when a prompt was left unanswered or an answer unused.
"""
import argparse
import os
import pty
import re
import select
import signal
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=600)
    parser.add_argument("--log")
    parser.add_argument("--answer", nargs=2, action="append", default=[], metavar=("REGEX", "TEXT"))
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command")
    answers = [(re.compile(regex), text) for regex, text in args.answer]
    log = open(args.log, "ab") if args.log else None

    pid, fd = pty.fork()
    if pid == 0:
        try:
            os.execvp(command[0], command)
        finally:
            os._exit(127)

    deadline = time.monotonic() + args.timeout
    pending = ""
    timed_out = False
    while True:
        left = deadline - time.monotonic()
        if left <= 0:
            timed_out = True
            os.kill(pid, signal.SIGKILL)
            break
        ready, _, _ = select.select([fd], [], [], min(left, 1.0))
        if not ready:
            continue
        try:
            data = os.read(fd, 4096)
        except OSError:  # the command closed the terminal
            break
        if not data:
            break
        sys.stdout.buffer.write(data)
        sys.stdout.buffer.flush()
        if log:
            log.write(data)
            log.flush()
        pending += data.decode("utf-8", "replace")
        for i, (prompt, text) in enumerate(answers):
            if prompt.search(pending):
                del answers[i]
                os.write(fd, text.encode() + b"\r")
                pending = ""
                break
    _, status = os.waitpid(pid, 0)
    if timed_out:
        print(f"\ntty_session: no end after {args.timeout:.0f} s", file=sys.stderr)
        return 124
    code = os.waitstatus_to_exitcode(status)
    if answers:
        print(f"\ntty_session: never asked for: {answers[0][0].pattern}", file=sys.stderr)
        return 125
    return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
