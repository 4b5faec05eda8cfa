// Prints one named layout of the console views, so that a test can run it
// under the terminal code page of its choice (LANG is read once per process)
// and compare the whole output with a golden file.
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "sawatch/tableview.h"

namespace {

void row(ConsoleTableView& table, std::initializer_list<const char*> cells) {
    ConsoleTableView::Row r;
    unsigned i = 0;
    for (const char* cell : cells) r.View_SetText(i++, cell);
    table.PrintRow(r);
}

// A column of width 2 is 4 wide: 3 bytes a line, 4 as the row's last cell.
void narrow() {
    ConsoleTableView t;
    t.AddColumn("a", 2);
    t.AddColumn("b", 2);
    t.PrintHeader();
    row(t, {"abc", "wxyz"});
    row(t, {"abcd", "wxyzv"});
}

// U = 9 usable bytes in a non-last column of width 10, 10 in the last.
void wrapping() {
    ConsoleTableView t;
    t.AddColumn("first", 10);
    t.AddColumn("second", 10);
    t.PrintHeader();
    row(t, {"123456789", "1234567890"});
    row(t, {"1234567890", "12345678901"});
    row(t, {"12345678901234567890", "x"});
}

// Lines split at newlines, the empty one filled to the column's width;
// continuation lines of the other columns are blanks ending "|".
void newlines() {
    ConsoleTableView t;
    t.AddColumn("one", 6);
    t.AddColumn("two", 6);
    t.AddColumn("three", 6);
    t.PrintHeader();
    row(t, {"a\n\nb", "x", "y"});
    row(t, {"p", "q", "r\ns"});
}

// A row with fewer cells stops after its last cell, at full width; a row of
// empty cells prints nothing.
void shortRows() {
    ConsoleTableView t;
    t.AddColumn("one", 6);
    t.AddColumn("two", 6);
    t.AddColumn("three", 6);
    t.PrintHeader();
    row(t, {"abcdef", "ghijkl"});
    row(t, {"", "", ""});
    row(t, {});
    row(t, {"", "mid"});
    t.PrintLine();
}

// The details header and separator, then only the non-empty values.
void details() {
    ConsoleTableViewDetails d;
    d.View_SetParamValue(nullptr, 0, "Name", "filter one");
    d.View_SetParamValue(nullptr, 1, "Comment", "");
    d.View_SetParamValue(nullptr, 2, "Packets", "1 234 (5 678 901)");
    d.View_SetParamValue(nullptr, 3, "Empty", nullptr);
}

void detailsEmpty() { ConsoleTableViewDetails d; }

// List lines at levels 0 to 7, groups, and an empty value left out.
void list() {
    ConsoleListViewWrap l;
    for (unsigned level = 0; level <= 7; ++level) {
        l.level = level;
        l.Field("field", std::to_string(level).c_str());
    }
    l.level = 0;
    l.Field("name", "");
    l.OpenGroup("bundle", "1");
    l.Field("spi", "0A0B0C0D");
    l.CloseGroup();
    l.Field("after", "x");
}

void line() {
    ConsoleLineViewWrap::Field("a");
    ConsoleLineViewWrap::Field("");
    ConsoleLineViewWrap::Field("b c");
    ConsoleLineViewWrap::EndItem();
    ConsoleLineViewWrap::ChildStart();
    ConsoleLineViewWrap::Field("child");
    ConsoleLineViewWrap::EndItem();
}

// Widths count the bytes of the terminal's code page: six Cyrillic letters
// take 12 bytes in UTF-8 (filling the 12 usable bytes) and 6 in KOI8-R.
void cyrillic() {
    ConsoleTableView t;
    t.AddColumn("имя", 13);
    t.AddColumn("значение", 10);
    t.PrintHeader();
    row(t, {"фильтр", "ёлка"});
    row(t, {"ab", "абвгдеж"});
}

struct Case {
    const char* name;
    void (*print)();
};
const Case kCases[] = {
    {"narrow", narrow},     {"wrapping", wrapping},          {"newlines", newlines}, {"short_rows", shortRows},
    {"details", details},   {"details_empty", detailsEmpty}, {"list", list},         {"line", line},
    {"cyrillic", cyrillic},
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    for (const Case& c : kCases) {
        if (strcmp(c.name, argv[1]) == 0) {
            c.print();
            fflush(stdout);
            return 0;
        }
    }
    return 2;
}
