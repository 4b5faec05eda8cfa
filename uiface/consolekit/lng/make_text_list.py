#!/usr/bin/env python3
"""Writes a dictionary's text list (lngbuild's input) from a text table.

    make_text_list.py <table.def> <macro> <list.txt>

The table holds one row per text, MACRO(name, "C text"), in dictionary order;
the list gets "<id><TAB><text>" with lngbuild's escapes (\\n, \\t, \\\\).
"""
import re
import sys

ROW = re.compile(r'^\s*(\w+)\(\s*(\w+)\s*,\s*"((?:[^"\\]|\\.)*)"\s*\)\s*$')
C_ESCAPES = {"n": "\n", "t": "\t", "\\": "\\", '"': '"'}


def unescape_c(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\":
            out.append(C_ESCAPES[text[i + 1]])
            i += 2
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def escape_lng(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def main():
    table, macro, target = sys.argv[1:4]
    rows = []
    for line in open(table, encoding="utf-8"):
        match = ROW.match(line)
        if match and match.group(1) == macro:
            rows.append((match.group(2), unescape_c(match.group(3))))
    with open(target, "w", encoding="utf-8") as out:
        out.write("# Made by make_text_list.py from %s; edit the table, not this list.\n" % table.split("/")[-1])
        for number, (name, text) in enumerate(rows):
            out.write("# %s\n%d\t%s\n" % (name, number, escape_lng(text)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
