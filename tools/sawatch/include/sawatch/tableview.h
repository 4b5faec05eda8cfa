// The console forms of the monitor's listings: a table of fixed-width
// columns, the two-column details of one item, the list form (one
// "name:<tab>value" line per field) and the line form (one line per item).
// Every width counts bytes of the text as stored, which is already in the
// terminal's code page.
#pragma once

#include <string>
#include <vector>

class ConsoleTableView {
public:
    // One cell: its text in the terminal's code page and the start offsets of
    // the segments it prints in, one per output line (rebuilt on every print).
    struct Cell {
        std::string text;
        std::vector<unsigned> segments;
    };

    struct Row {
        std::vector<Cell> cells;

        // Stores text (UTF-8) converted to the terminal's code page into cell
        // index, adding empty cells up to it; unconvertible text is kept as given.
        void View_SetText(unsigned index, const char* text);
        // Segments of the first min(cells, columns) cells; the largest count.
        unsigned FormatCells(const ConsoleTableView& table);
        // Segments of cell index in a column width bytes wide; their count.
        unsigned FormatCell(unsigned index, unsigned width);
    };

    // Appends a column; a width below kMinWidth becomes kMinWidth.
    void AddColumn(const char* title, unsigned width);
    // The header row, then the separator line.
    void PrintHeader();
    // One row, its cells wrapped to their columns; a row of empty cells prints nothing.
    void PrintRow(Row& row);
    // The separator line.
    void PrintLine();

    static constexpr unsigned kMinWidth = 4;

    std::vector<unsigned> widths;
    Row header;
    std::vector<Cell> blanks;      // width blanks, "|" last in all but the last column
    std::vector<Cell> separators;  // width "-", "|" last in all but the last column
};

// A table with the current row that a view fills and prints once per item.
class ConsoleTableViewWrap : public ConsoleTableView {
public:
    // Prints name and value as cells 0 and 1 of the current row; an empty
    // value prints nothing. context and number are not used.
    void View_SetParamValue(void* context, unsigned number, const char* name, const char* value);

    Row row;
};

// The name/value table of one item's details; prints its header when made.
class ConsoleTableViewDetails : public ConsoleTableViewWrap {
public:
    ConsoleTableViewDetails();

    static constexpr unsigned kNameWidth = 20;
    static constexpr unsigned kValueWidth = 60;
};

// The list form: "%s%s:\t%s\n" per non-empty field, indented by level.
class ConsoleListViewWrap {
public:
    // Prints one field at the current level; an empty value prints nothing.
    void Field(const char* name, const char* value) const;
    // Prints a group's line at the current level and enters the group.
    void OpenGroup(const char* name, const char* value);
    // Leaves the innermost group.
    void CloseGroup();
    // The indentation of a level: two blanks a level, ten from kDeepLevel on.
    static const char* Indent(unsigned level);

    static constexpr unsigned kDeepLevel = 5;

    unsigned level = 0;
};

// The line form: "%s\t" per non-empty field, a line end per item; a child
// item's line starts with a tab.
class ConsoleLineViewWrap {
public:
    static void Field(const char* value);
    static void ChildStart();
    static void EndItem();

    unsigned count = 0;  // values printed on the current line; a view sets it to 0 at the line's start
};
