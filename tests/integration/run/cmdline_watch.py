#!/usr/bin/python3
"""Watches the command lines of the processes of one network namespace, as
any user of the machine can read them in /proc, until a file appears.
  cmdline_watch.py NETNS OUT STOP
Writes each distinct command line it saw (arguments joined by blanks) to OUT,
one a line, once it ends; it creates OUT.ready when it has begun to watch.
"""
import os
import sys


def main():
    netns, out, stop = sys.argv[1:4]
    wanted = os.stat("/run/netns/" + netns).st_ino
    inside = {}  # pid -> whether it was in the namespace when last looked at
    seen = set()
    open(out + ".ready", "w").close()
    while not os.path.exists(stop):
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                # A process outside is looked at once; one inside at every
                # pass, so that a number taken again outside is not read.
                if inside.get(name, True):
                    inside[name] = os.stat("/proc/%s/ns/net" % name).st_ino == wanted
                if inside[name]:
                    with open("/proc/%s/cmdline" % name, "rb") as f:
                        line = f.read()
                    if line:
                        seen.add(line.rstrip(b"\0").replace(b"\0", b" ").decode("utf-8", "replace"))
            except OSError:
                inside.pop(name, None)  # gone; its number may come back for another process
    with open(out, "w") as f:
        f.write("".join(line + "\n" for line in sorted(seen)))


if __name__ == "__main__":
    main()
