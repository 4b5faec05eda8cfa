// The details, list and line forms of one record whose printed values a
// view gives as `each(f)`, calling f(label, value) in the forms' order; an
// empty value is left out by each form.
#pragma once

#include <string>
#include <vector>

#include "consolekit/cliconv.h"
#include "sawatch/tableview.h"

namespace MON {

template <class Values>
void printDetailsRows(ConsoleTableViewWrap& table, const Values& values) {
    values.each([&table](const char* name, const std::string& value) {
        table.View_SetParamValue(nullptr, 0, name, value.c_str());
    });
}

template <class Values>
void printListLines(const Values& values) {
    ConsoleListViewWrap list;
    values.each([&list](const char* name, const std::string& value) { list.Field(name, value.c_str()); });
}

template <class Values>
void printLineValues(const Values& values) {
    values.each([](const char*, const std::string& value) {
        if (!value.empty()) ConsoleLineViewWrap::Field(value.c_str());
    });
    ConsoleLineViewWrap::EndItem();
}

// The details, list and line views of the records shown, one record's values
// from valuesOf(record); false for another view (the caller prints it).
template <class Record, class ValuesOf>
bool printRecordsInForm(int view, int details, int list, int line, const std::vector<const Record*>& shown,
                        ValuesOf valuesOf) {
    if (view == details) {
        ConsoleTableViewDetails table;
        for (const Record* r : shown) {
            printDetailsRows(table, valuesOf(*r));
            table.PrintLine();
        }
    } else if (view == list) {
        for (const Record* r : shown) {
            printListLines(valuesOf(*r));
            cli_printf(".\n\n");
        }
    } else if (view == line) {
        for (const Record* r : shown) printLineValues(valuesOf(*r));
    } else {
        return false;
    }
    return true;
}

}  // namespace MON
