#!/usr/bin/python3
"""Fills an empty directory with a root-like tree of many entries, for the
conversion benchmark: the shape of an installed Debian system's /usr, /etc
and /var (directories of a few dozen entries, most files small text or
binary, a tenth symbolic links, some hard links, a few empty files) and a
few logs, with seeded random content, so that two runs make the same tree.

usage: make-root-like-tree.py DIR ENTRIES [SEED]
"""
import os
import random
import sys


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    top, entries = sys.argv[1], int(sys.argv[2])
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) == 4 else 1)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(2000)]
    made = 0
    directories = []
    files = []

    def text(size):
        out = bytearray()
        while len(out) < size:
            out += b" ".join(rng.choice(words) for _ in range(rng.randint(3, 12))) + b"\n"
        return bytes(out[:size])

    def size_of_file():
        # Most files of a root are small: half under 2 KiB, a few large.
        r = rng.random()
        if r < 0.05:
            return 0
        if r < 0.55:
            return rng.randint(1, 2048)
        if r < 0.9:
            return rng.randint(2048, 16384)
        if r < 0.99:
            return rng.randint(16384, 131072)
        return rng.randint(131072, 1 << 19)

    for name in ("usr/lib", "usr/share", "etc", "var/lib", "var/log"):
        path = os.path.join(top, "root-like", name)
        os.makedirs(path, exist_ok=True)
        directories.append(path)
        made += 1
    while made < entries:
        parent = rng.choice(directories[-200:] if rng.random() < 0.7 else directories)
        r = rng.random()
        name = "%s-%d" % (rng.choice(words).decode(), made)
        path = os.path.join(parent, name)
        if r < 0.06:
            os.mkdir(path)
            directories.append(path)
        elif r < 0.16 and files:
            os.symlink(os.path.relpath(rng.choice(files), parent), path)
        elif r < 0.17 and files:
            os.link(rng.choice(files), path)
        else:
            size = size_of_file()
            # Binaries do not compress, texts do.
            data = rng.randbytes(size) if rng.random() < 0.4 else text(size)
            with open(path, "wb") as out:
                out.write(data)
            os.chmod(path, 0o755 if rng.random() < 0.1 else 0o644)
            files.append(path)
        made += 1
    logs = os.path.join(top, "root-like", "var/log")
    for n in range(4):
        with open(os.path.join(logs, "syslog.%d" % n), "wb") as out:
            out.write(text(4 << 20))


if __name__ == "__main__":
    main()
