#!/usr/bin/env python3
"""The shell blocks (```sh) of a user document as one script that runs them
as written, in order, with a test run's own names.

  doc_blocks.py DOC BUILD PREFIX [--section TITLE] [--set NAME=VALUE]...

- --section TITLE: only the blocks under the "## TITLE" heading.
- --set NAME=VALUE: a line "NAME=..." of a block becomes "NAME=VALUE" (the
  trial's directory, say).
- PREFIX replaces the "km-" of the document's names (its namespaces).
- BUILD, the build directory: scripts/run runs its programs without building
  (--no-build --build-dir BUILD), and "build/run/bin/" names its bin/.
- "scripts/install-deps" lines are left out (nothing is installed by a test).
- Each line that pings from a namespace ("ip netns exec NS ping ...") runs
  between "capture_start" and "capture_check", which the caller defines.
The script goes to standard output, "set -euo pipefail" first.
"""
import re
import sys


def main(argv):
    args = argv[1:]
    if len(args) < 3:
        sys.exit(__doc__)
    path, build, prefix = args[:3]
    section, sets = None, []
    rest = args[3:]
    while rest:
        option = rest.pop(0)
        if option == "--section" and rest:
            section = rest.pop(0)
        elif option == "--set" and rest and "=" in rest[0]:
            sets.append(rest.pop(0).split("=", 1))
        else:
            sys.exit(__doc__)
    text = open(path).read()
    if section is not None:
        parts = text.split("\n## %s\n" % section, 1)
        if len(parts) != 2:
            sys.exit("no section %s in %s" % (section, path))
        text = parts[1].split("\n## ", 1)[0]
    blocks = re.findall(r"^```sh\n(.*?)^```\n", text, re.S | re.M)
    if not blocks:
        sys.exit("no shell blocks in " + path)
    print("set -euo pipefail")
    for block in blocks:
        for name, value in sets:
            block = re.sub(r"^%s=.*$" % re.escape(name), lambda m: "%s=%s" % (name, value), block, flags=re.M)
        block = re.sub(r"\bkm-", prefix, block)
        block = block.replace("scripts/run ", "scripts/run --no-build --build-dir %s " % build)
        block = block.replace("build/run/bin/", build + "/bin/")
        for line in block.splitlines():
            if line.strip() == "scripts/install-deps":
                continue
            pings = re.match(r"\s*ip netns exec \S+ ping\b", line) is not None
            print("capture_start\n%s\ncapture_check" % line if pings else line)


if __name__ == "__main__":
    main(sys.argv)
