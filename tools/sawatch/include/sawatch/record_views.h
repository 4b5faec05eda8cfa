// The details, list and line forms of one record whose printed values a
// view gives as `each(f)`, calling f(label, value) in the forms' order; an
// empty value is left out by each form.
#pragma once

#include <string>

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

}  // namespace MON
