#!/usr/bin/env python3
"""Writes a console tool's message table and its English dictionary list.

    make_messages.py COUNT ROOM messages.txt messages.def TOOL.eng.txt

e.g. in tools/policyctl/lng:
    ../../../scripts/make_messages.py 407 31 messages.txt ../include/policyctl/messages.def policyctl.eng.txt
and in tools/iniload/lng:
    ../../../scripts/make_messages.py 72 63 messages.txt ../include/iniload/messages.def iniload.eng.txt

messages.txt holds one English text per line as a C string literal ("#"
lines are comments). Each text gets the id "LCL__" followed by the runs of
letters and digits of the text joined by "_", as many whole runs as fit in
ROOM characters; the second of two equal ids gets "__0". Texts the table
does not know yet are "Reserved NNN" rows, so that the table has COUNT
rows. The table is written in ascending order of id, the order of the
dictionary.
"""
import re
import sys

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


def escape_c(text):
    return text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n").replace("\t", "\\t")


def escape_lng(text):
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\t", "\\t")


def identifier(text, room):
    name = ""
    for run in re.findall(r"[A-Za-z0-9]+", text):
        joined = run if not name else name + "_" + run
        if len(joined) > room:
            break
        name = joined
    if not name:
        name = (re.findall(r"[A-Za-z0-9]+", text) or ["Empty"])[0][:room]
    return "LCL__" + name


def read_texts(path):
    texts = []
    for line in open(path, encoding="utf-8"):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        if not (line.startswith('"') and line.endswith('"')):
            raise SystemExit("not a C string literal: " + line)
        texts.append(unescape_c(line[1:-1]))
    return texts


def main():
    if len(sys.argv) != 6:
        raise SystemExit("usage: make_messages.py COUNT ROOM messages.txt messages.def TOOL.eng.txt")
    count, room = int(sys.argv[1]), int(sys.argv[2])
    source, table, dictionary = sys.argv[3:6]
    texts = read_texts(source)
    if len(set(texts)) != len(texts):
        raise SystemExit("a text is listed twice")
    if len(texts) > count:
        raise SystemExit("more than %d texts" % count)
    texts += ["Reserved %03d" % n for n in range(count - len(texts))]
    rows, seen = [], set()
    for text in texts:
        name = identifier(text, room)
        if name in seen:
            name += "__0"
        if name in seen:
            raise SystemExit("three texts share the id " + name)
        seen.add(name)
        rows.append((name, text))
    rows.sort(key=lambda row: row[0].encode())
    with open(table, "w", encoding="utf-8") as out:
        out.write("// Made by scripts/make_messages.py from its messages.txt; edit the list, not this table.\n")
        out.write("// clang-format off\n")
        for name, text in rows:
            out.write('LCL_TEXT(%s, "%s")\n' % (name, escape_c(text)))
        out.write("// clang-format on\n")
    with open(dictionary, "w", encoding="utf-8") as out:
        out.write("# Made by make_messages.py from messages.txt; edit the list, not this dictionary.\n")
        for number, (name, text) in enumerate(rows):
            out.write("# %s\n%d\t%s\n" % (name, number, escape_lng(text)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
