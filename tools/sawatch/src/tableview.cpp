// The table, details, list and line forms of the monitor's listings.
#include "sawatch/tableview.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "consolekit/cliconv.h"
#include "sawatch/monitor_localizer.h"

namespace {

// The usable bytes of a line of a cell: one less than the column when the
// column's "|" follows it.
unsigned usableWidth(unsigned width, bool last) { return last ? width : width - 1; }

// The bytes of the line that starts at start, up to a newline or the end.
size_t lineLength(const std::string& text, size_t start) {
    // The newline itself is not counted. In "ab\ncd" a start of 0 gives 2, and a start of 3 finds
    // no newline and gives 5 - 3 = 2.
    const size_t end = text.find('\n', start);
    return (end == std::string::npos ? text.size() : end) - start;
}

// Stores only start offsets; PrintRow works out each length again from the text. Offsets are
// therefore valid only for the text, width and last they were made with. For 20 bytes in a column
// of 10 that is not the last, usable is 9 and the offsets are 0, 8 and 16.
void formatCell(ConsoleTableView::Cell& cell, unsigned width, bool last) {
    cell.segments.clear();
    const std::string& text = cell.text;
    // An empty cell gets no segment, so a row of nothing but empty cells prints no line.
    if (text.empty()) return;
    const unsigned usable = usableWidth(width, last);
    size_t start = 0;
    for (;;) {
        size_t remaining = lineLength(text, start);
        // Cut pieces of usable - 1 bytes (each printed with "~") while more
        // than a whole line's worth is left.
        while (remaining > usable) {
            cell.segments.push_back(static_cast<unsigned>(start));
            // One byte is kept back for the "~". Usable must be above 1, or start would not
            // advance and the loop would not end.
            start += usable - 1;
            remaining -= usable - 1;
        }
        cell.segments.push_back(static_cast<unsigned>(start));
        start += remaining;
        // A text that ends in a newline does not stop here: "ab\n" goes round once more and gets
        // an empty second segment at offset 3.
        if (start >= text.size()) break;
        ++start;  // the newline belongs to no segment
    }
}

void put(const char* bytes, size_t n) {
    if (n != 0) fwrite(bytes, 1, n, stdout);
}

}  // namespace

void ConsoleTableView::Row::View_SetText(unsigned index, const char* text) {
    // Grows the row up to index, so setting cell 3 of an empty row also creates the empty cells 0
    // to 2.
    if (cells.size() <= index) cells.resize(index + 1);
    std::string& stored = cells[index].text;
    if (text == nullptr) text = "";
    if (cli_sprintf(&stored, "%s", text) == 0) stored.assign(text);
}

// The index must be below the number of cells; it is not checked. Here the last cell is the last
// of the row, whatever columns a table has.
unsigned ConsoleTableView::Row::FormatCell(unsigned index, unsigned width) {
    formatCell(cells[index], width, index + 1 == cells.size());
    return static_cast<unsigned>(cells[index].segments.size());
}

unsigned ConsoleTableView::Row::FormatCells(const ConsoleTableView& table) {
    // Cells without a column, and columns without a cell, are ignored. The last of the n counts as
    // the last column, and PrintRow must use the same n to cut lines alike.
    const size_t n = std::min(cells.size(), table.widths.size());
    unsigned most = 0;
    for (size_t j = 0; j < n; ++j) {
        formatCell(cells[j], table.widths[j], j + 1 == n);
        most = std::max(most, static_cast<unsigned>(cells[j].segments.size()));
    }
    return most;
}

void ConsoleTableView::AddColumn(const char* title, unsigned width) {
    // The lower limit keeps formatCell's step above zero.
    width = std::max(width, kMinWidth);
    const size_t n = widths.size();
    widths.push_back(width);
    header.View_SetText(static_cast<unsigned>(n), title);
    blanks.push_back(Cell{std::string(width, ' '), {}});
    separators.push_back(Cell{std::string(width, '-'), {}});
    // A column learns that it is not the last only when the next one is added, so the bar is set
    // in its predecessor here. A width of 10 then has nine blanks and "|".
    if (n > 0) {
        blanks[n - 1].text.back() = '|';
        separators[n - 1].text.back() = '|';
    }
}

// Formats the row anew each time, so changed texts or added columns need no other step before
// printing.
void ConsoleTableView::PrintRow(Row& row) {
    const unsigned lines = row.FormatCells(*this);
    const size_t n = std::min(widths.size(), row.cells.size());
    for (unsigned k = 0; k < lines; ++k) {
        for (size_t j = 0; j < n; ++j) {
            const bool last = j + 1 == n;
            const Cell& cell = row.cells[j];
            const std::string& blank = blanks[j].text;
            if (k >= cell.segments.size()) {
                // A cell with fewer lines than its neighbours is filled up with blanks and its
                // bar; the last one is left out, so no trailing blanks are written.
                if (!last) put(blank.data(), blank.size());
                continue;
            }
            const size_t start = cell.segments[k];
            const size_t remaining = lineLength(cell.text, start);
            const unsigned usable = usableWidth(widths[j], last);
            const bool cut = remaining > usable;
            const size_t shown = cut ? usable - 1 : remaining;
            put(cell.text.data() + start, shown);
            if (cut) put("~", 1);
            if (!last) {
                const size_t used = shown + (cut ? 1 : 0);
                // The tail of the blank is used, so the bar stays in the column's last byte. In a
                // width of 10, a 3-byte text takes six blanks and "|", and a cut line of 8 bytes
                // plus "~" takes only "|".
                put(blank.data() + used, blank.size() - used);
            }
        }
        put("\n", 1);
    }
}

void ConsoleTableView::PrintLine() {
    for (const Cell& separator : separators) put(separator.text.data(), separator.text.size());
    put("\n", 1);
}

void ConsoleTableView::PrintHeader() {
    PrintRow(header);
    PrintLine();
}

void ConsoleTableViewWrap::View_SetParamValue(void*, unsigned, const char* name, const char* value) {
    // A parameter without a value gets no row at all.
    if (value == nullptr || *value == '\0') return;
    row.View_SetText(0, name);
    row.View_SetText(1, value);
    PrintRow(row);
}

// Constructing the object already writes the header to stdout, so it must be created just where
// the listing is to begin.
ConsoleTableViewDetails::ConsoleTableViewDetails() {
    AddColumn(MON::LC::getstr_EN_RU("param", "параметр"), kNameWidth);
    AddColumn(MON::LC::getstr_EN_RU("value", "значение"), kValueWidth);
    PrintHeader();
}

const char* ConsoleListViewWrap::Indent(unsigned level) {
    static const char kBlanks[] = "          ";  // 2 * kDeepLevel
    static_assert(sizeof kBlanks - 1 == 2 * kDeepLevel, "the deepest indentation");
    // Points into the one static string, nearer its end for a lower level: level 0 gives "", level
    // 1 two blanks. Levels beyond kDeepLevel share the deepest indentation.
    return kBlanks + 2 * (kDeepLevel - std::min(level, kDeepLevel));
}

void ConsoleListViewWrap::Field(const char* name, const char* value) const {
    if (value == nullptr || *value == '\0') return;
    cli_printf("%s%s:\t%s\n", Indent(level), name, value);
}

void ConsoleListViewWrap::OpenGroup(const char* name, const char* value) {
    Field(name, value);
    // The level rises even if Field skipped an empty value, so that each CloseGroup still matches
    // its OpenGroup.
    ++level;
}

void ConsoleListViewWrap::CloseGroup() {
    // A close without an open group stays at level 0 rather than going below it.
    if (level > 0) --level;
}

void ConsoleLineViewWrap::Field(const char* value) {
    // An empty value writes no tab either, so the line has no empty place for it.
    if (value == nullptr || *value == '\0') return;
    cli_printf("%s\t", value);
}

void ConsoleLineViewWrap::ChildStart() { cli_printf("\t"); }

void ConsoleLineViewWrap::EndItem() { cli_printf("\n"); }
