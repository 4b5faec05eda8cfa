#!/usr/bin/env python3
"""Writes the message catalogue tables (English and Russian) as C++ source,
and the header that names every row.

In the tree:
    gen_catalogue.py catalogue_eng.txt catalogue_rus.txt ../src/catalogue_tables.cpp \
        ../include/journal/log_ids.h

Usage: gen_catalogue.py LISTING TRANSLATIONS OUTPUT [HEADER]

LISTING holds the English catalogue, one row a line:
    - <id> <E|W|N|I>/<channel>/<detail> "<tag>\\t<body>"
TRANSLATIONS holds Russian texts in the same form without the bits field:
    - <id> "<tag>\\t<body>"
Inside a text \\t is a tab, \\n a newline and \\\\ one backslash; every other
character, a double quote included, stands for itself. Lines of other shapes
are ignored, so the listing may sit inside a longer document.

A row without a translation keeps its English text in the Russian table.
Every translation must keep the tag and the printf conversions of its
English row, in order; the script refuses the input otherwise.

HEADER, when given, receives one `constexpr log_msg_id` per row. The catalogue
has no names of its own, so a row's name is made from its English text (or from
its translation when the English row holds no Latin text), by these rules:
 1. A body that begins with a symbol and a colon ("LOG_MSG_LP_CFG_INFO: %s")
    is named by that symbol.
 2. Otherwise the name is LOG_MSG_, the tag (every run of characters other than
    letters and digits becoming "_") and the body's first four words. Words are
    the runs of letters and digits, upper-cased, once the conversions are taken
    out, apostrophes dropped ("Can't" is CANT) and Cyrillic look-alike letters
    read as Latin; little words (THE, OF, TO ...: STOP_WORDS) are not counted.
 3. A row whose words share more than those four with another row of its tag
    adds the three words after the longest such shared run: where it diverges.
 4. Rows that still share a name add, in turn and only while they still do:
    the severity word (ERROR, WARN, NOTICE, INFO); the number of conversions
    (_1ARG, _2ARGS ...); their position among the rows of that name, from _2
    on in id order (the first keeps the name).
The names change only when the texts do, so a caller's name stays with its row.
"""

import re
import sys

ROW_COUNT = 667
SEVERITY = {"E": 0, "W": 1, "N": 2, "I": 3}
ROW = re.compile(r'^- (\d+) ([EWNI])/(\d)/(\d) "(.*)"\s*$')
TRANSLATION = re.compile(r'^- (\d+) "(.*)"\s*$')
CONVERSION = re.compile(r"%(%|08X|llu|[sudx])")

SEVERITY_WORD = ["ERROR", "WARN", "NOTICE", "INFO"]
STOP_WORDS = {"A", "AN", "AND", "ARE", "AS", "AT", "BE", "BECAUSE", "BEEN", "BY", "FOR", "FROM", "HAS", "HAVE",
              "IN", "INTO", "IS", "IT", "ITS", "OF", "ON", "OR", "SOME", "THAT", "THE", "THIS", "TO", "WAS",
              "WHICH", "WILL", "WITH"}
NAME_WORDS = 4
DIVERGING_WORDS = 3
SYMBOL = re.compile(r"^([A-Z][A-Z0-9]*(?:_[A-Z0-9]+)+):")
LOOKALIKES = str.maketrans("АВЕКМНОРСТХаеорсх", "ABEKMHOPCTXaeopcx")


def unescape(text):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text) and text[i + 1] in "tn\\":
            out.append({"t": "\t", "n": "\n", "\\": "\\"}[text[i + 1]])
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def conversions(text):
    return [m.group(1) for m in CONVERSION.finditer(text) if m.group(1) != "%"]


def c_literal(text):
    out = []
    for ch in text:
        if ch == "\t":
            out.append("\\t")
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ord(ch) < 0x20:
            out.append("\\%03o" % ord(ch))
        else:
            out.append(ch)
    # Split after a question mark so that no trigraph-like pair forms.
    return '"' + "".join(out).replace("??", '?" "?') + '"'


def read_listing(path):
    rows = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if not m:
                continue
            ident = int(m.group(1))
            if ident in rows:
                sys.exit("row %d listed twice" % ident)
            severity = SEVERITY[m.group(2)]
            channel, detail = int(m.group(3)), int(m.group(4))
            if channel > 5 or detail > 2:
                sys.exit("row %d: bad channel or detail" % ident)
            bits = ident | (channel << 16) | (severity << 20) | (detail << 22)
            rows[ident] = (bits, unescape(m.group(5)))
    missing = [i for i in range(ROW_COUNT) if i not in rows]
    if missing or len(rows) != ROW_COUNT:
        sys.exit("listing incomplete: %d rows, missing %s" % (len(rows), missing[:10]))
    return rows


def read_translations(path, rows):
    texts = {}
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            m = TRANSLATION.match(line)
            if not m:
                continue
            ident = int(m.group(1))
            if ident not in rows:
                sys.exit("%s:%d: no row %d" % (path, number, ident))
            if ident in texts:
                sys.exit("%s:%d: row %d translated twice" % (path, number, ident))
            text = unescape(m.group(2))
            english = rows[ident][1]
            if text.split("\t", 1)[0] != english.split("\t", 1)[0] or "\t" not in text:
                sys.exit("%s:%d: tag differs from row %d" % (path, number, ident))
            if conversions(text) != conversions(english):
                sys.exit("%s:%d: conversions differ from row %d" % (path, number, ident))
            texts[ident] = text
    return texts


def write_table(out, name, rows, texts):
    out.write("const log_message_format_t %s[] = {\n" % name)
    for ident in range(ROW_COUNT):
        bits, text = rows[ident]
        out.write("    {%s, 0x%08Xu},\n" % (c_literal(texts.get(ident, text)), bits))
    out.write("};\n")
    out.write("const unsigned %s_count = sizeof(%s) / sizeof(%s[0]);\n\n" % (name, name, name))


def is_latin(text):
    latin = len(re.findall(r"[A-Za-z]", text))
    return latin > len(re.findall("[\u0400-\u04FF]", text))


def name_words(body):
    body = CONVERSION.sub(" ", body.translate(LOOKALIKES)).replace("'", "")
    return [w for w in re.findall(r"[A-Za-z0-9]+", body.upper()) if w not in STOP_WORDS]


def shared_run(a, b):
    n = 0
    while n < len(a) and n < len(b) and a[n] == b[n]:
        n += 1
    return n


def message_names(rows, texts):
    """The name of every row, by the rules in this file's description."""
    parts = {}
    facts = {}
    for ident in range(ROW_COUNT):
        bits, text = rows[ident]
        if not is_latin(text) and ident in texts:
            text = texts[ident]
        tag, _, body = text.partition("\t")
        symbol = SYMBOL.match(body)
        words = [] if symbol else name_words(body)
        facts[ident] = (re.sub(r"[^A-Za-z0-9]+", "_", tag).upper().strip("_"), words,
                        SEVERITY_WORD[(bits >> 20) & 3], len(conversions(body)))
        if symbol:
            name = symbol.group(1)
            parts[ident] = [name if name.startswith("LOG_MSG_") else "LOG_MSG_" + name]
        else:
            parts[ident] = ["LOG_MSG_" + facts[ident][0]] + words[:NAME_WORDS]
    for ident, (tag, words, _, _) in facts.items():
        if not words:
            continue
        run = max([shared_run(words, other[1]) for key, other in facts.items() if key != ident and other[0] == tag],
                  default=0)
        if run >= NAME_WORDS:
            parts[ident] += words[run:run + DIVERGING_WORDS]

    def shared_names():
        groups = {}
        for ident in range(ROW_COUNT):
            groups.setdefault(tuple(parts[ident]), []).append(ident)
        return [group for group in groups.values() if len(group) > 1]

    for group in shared_names():
        if len({facts[i][2] for i in group}) > 1:
            for i in group:
                parts[i].append(facts[i][2])
    for group in shared_names():
        if len({facts[i][3] for i in group}) > 1:
            for i in group:
                n = facts[i][3]
                parts[i].append("%dARG%s" % (n, "" if n == 1 else "S"))
    for group in shared_names():
        for position, i in enumerate(group[1:], 2):
            parts[i].append(str(position))
    return {ident: "_".join(parts[ident]) for ident in range(ROW_COUNT)}


def comment_text(text):
    tag, _, body = text.partition("\t")
    first = "[%s] %s" % (tag, body.split("\n", 1)[0].rstrip("\\").replace("\t", " ").strip())
    first = first.replace("*/", "* /").replace("??", "? ?")
    return first if len(first) <= 100 else first[:97] + "..."


def write_header(path, rows, texts):
    names = message_names(rows, texts)
    with open(path, "w", encoding="utf-8") as out:
        out.write("// Generated by tools/gen_catalogue.py; regenerate rather than edit.\n")
        out.write("// The id of every catalogue row, named after its text (the rules are in the generator).\n")
        out.write("#pragma once\n\n")
        out.write('#include "journal/log_catalogue.h"\n\n')
        for ident in range(ROW_COUNT):
            out.write("// %s\nconstexpr log_msg_id %s = %d;\n" % (comment_text(rows[ident][1]), names[ident], ident))


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit(__doc__)
    rows = read_listing(sys.argv[1])
    russian = read_translations(sys.argv[2], rows)
    if len(sys.argv) == 5:
        write_header(sys.argv[4], rows, russian)
    with open(sys.argv[3], "w", encoding="utf-8") as out:
        out.write("// Generated by tools/gen_catalogue.py; regenerate rather than edit.\n")
        out.write('#include "journal/log_catalogue.h"\n\n')
        out.write('extern "C" {\n\n')
        write_table(out, "log_messages_table_eng", rows, {})
        write_table(out, "log_messages_table_rus", rows, russian)
        out.write('}  // extern "C"\n')


if __name__ == "__main__":
    main()
