#!/usr/bin/env python3
"""Plays the game's part for the recorder tests: appends to a log file on
command, one command per line on standard input, and answers "ok" once the
bytes are in the file.

  append TEXT        TEXT and a line feed
  append-raw TEXT    TEXT without a line feed (a line still being written)
  long KIB TEXT      one line of KIB KiB of filler, a space and TEXT
  fill BYTES         filler lines adding up to BYTES bytes
  truncate           the log emptied in place
  replace            a new, empty log renamed over the old one
"""
import os
import sys

path = sys.argv[1]
os.makedirs(os.path.dirname(path), exist_ok=True)


def append(data):
    with open(path, "ab") as f:
        f.write(data)


for raw in sys.stdin.buffer:
    cmd, _, arg = raw.rstrip(b"\n").partition(b" ")
    if cmd == b"append":
        append(arg + b"\n")
    elif cmd == b"append-raw":
        append(arg)
    elif cmd == b"long":
        kib, _, text = arg.partition(b" ")
        append(b"x" * (int(kib) * 1024) + b" " + text + b"\n")
    elif cmd == b"fill":
        want = int(arg)
        line = b"[12:00:00] [Render thread/INFO]: Rendering frame %08d of the filler\n"
        chunks, n, i = [], 0, 0
        while n < want:
            chunk = line % i
            chunks.append(chunk)
            n += len(chunk)
            i += 1
        append(b"".join(chunks))
    elif cmd == b"truncate":
        with open(path, "r+b") as f:
            f.truncate(0)
    elif cmd == b"replace":
        with open(path + ".new", "wb"):
            pass
        os.replace(path + ".new", path)
    else:
        sys.exit("unknown command: %r" % cmd)
    sys.stdout.write("ok\n")
    sys.stdout.flush()
