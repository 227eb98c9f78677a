#!/usr/bin/env python3
"""Measures how dropbear's limits before a login hold against idle connections.

Run as root inside a sandbox of its own (never on a host's port 22):

    tests/support/sandbox.sh --keep . -- tools/dropbear-preauth.py [--options '-I 10']
        [--mode silent|version] [--rounds 6] [--wait 5]

It starts /usr/sbin/dropbear on 127.0.0.1:2222 with a fresh host key and an
operator key in the sandbox's /root/.ssh, logs in once, then opens 5 TCP
connections from each of 127.0.0.2 to 127.0.0.11 that send nothing
(silent) or only their version line (version), and every WAIT seconds
prints how many of them dropbear still holds and whether an operator login
gets through. Everything stays on loopback and ends with the script.
"""
import argparse
import os
import socket
import subprocess
import sys
import tempfile
import time

parser = argparse.ArgumentParser()
parser.add_argument("--options", default="", help="extra dropbear options")
parser.add_argument("--mode", choices=["silent", "version"], default="silent")
parser.add_argument("--rounds", type=int, default=6)
parser.add_argument("--wait", type=float, default=5)
args = parser.parse_args()
if os.environ.get("VESSMARK_IN_SANDBOX") != "1":
    sys.exit("run it inside tests/support/sandbox.sh: it writes /root/.ssh/authorized_keys")

work = tempfile.mkdtemp(prefix="dropbear-preauth.")
subprocess.run(["dropbearkey", "-t", "ed25519", "-f", work + "/host_key"], check=True,
               capture_output=True)
subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", work + "/id"], check=True)
os.makedirs("/root/.ssh", mode=0o700, exist_ok=True)
with open("/root/.ssh/authorized_keys", "w") as keys:
    keys.write(open(work + "/id.pub").read())
os.chmod("/root/.ssh/authorized_keys", 0o600)

# As the initrd starts it, with a forced command that shows a login got in.
log = open(work + "/dropbear.log", "w")
dropbear = subprocess.Popen(
    ["/usr/sbin/dropbear", "-F", "-E", "-s", "-j", "-k", "-m", "-c", "echo LOGGED-IN",
     "-p", "127.0.0.1:2222", "-r", work + "/host_key"] + args.options.split(),
    stdout=log, stderr=log)
time.sleep(0.5)


def login():
    started = time.time()
    result = subprocess.run(
        ["timeout", "25", "ssh", "-p", "2222", "-i", work + "/id", "-o", "BatchMode=yes",
         "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
         "-o", "LogLevel=ERROR", "-o", "ConnectTimeout=10", "root@127.0.0.1", "x"],
        capture_output=True, text=True)
    return "ok" if "LOGGED-IN" in result.stdout else "refused", time.time() - started


def held(connections):
    count = 0
    for connection in connections:
        try:
            data = connection.recv(65536, socket.MSG_DONTWAIT)
            count += 1 if data else 0
        except BlockingIOError:
            count += 1
        except OSError:
            pass
    return count


try:
    print("dropbear %s, connections %s" % (args.options or "(no extra options)", args.mode))
    print("before: login %s (%.1f s)" % login())
    connections = []
    for address in range(2, 12):
        for _ in range(5):
            connection = socket.socket()
            connection.bind(("127.0.0.%d" % address, 0))
            connection.connect(("127.0.0.1", 2222))
            if args.mode == "version":
                connection.sendall(b"SSH-2.0-idle\r\n")
            connections.append(connection)
    opened = time.time()
    for _ in range(args.rounds):
        time.sleep(args.wait)
        outcome, seconds = login()
        print("%4.0f s: %d of %d connections held, login %s (%.1f s)"
              % (time.time() - opened, held(connections), len(connections), outcome, seconds))
finally:
    dropbear.terminate()
    dropbear.wait()
