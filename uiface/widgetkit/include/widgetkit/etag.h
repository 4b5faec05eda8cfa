// Tables that pair numbers with texts: arrays of ETag ended by an entry whose text is
// null. The lookups are called on the table's first entry.
#pragma once

#include <QString>

struct ETag {
    int value;
    const QString* text;  // null ends the table

    // A static empty text to offer as a default.
    static const QString empty;

    // The first entry with the text (exact, case-sensitive) or the value; null when none.
    const ETag* find(const QString& text) const;
    const ETag* find(int value) const;
    // The value of the entry with the text, or the default.
    int getValue(const QString& text, int defaultValue) const;
    // The text of the entry with the value, or the default (the reference itself).
    const QString& getText(int value, const QString& defaultText) const;
};
