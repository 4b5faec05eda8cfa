// Number-to-text tables.
#include "widgetkit/etag.h"

const QString ETag::empty;

const ETag* ETag::find(const QString& wanted) const {
    for (const ETag* entry = this; entry->text != nullptr; ++entry)
        if (*entry->text == wanted) return entry;
    return nullptr;
}

const ETag* ETag::find(int wanted) const {
    for (const ETag* entry = this; entry->text != nullptr; ++entry)
        if (entry->value == wanted) return entry;
    return nullptr;
}

int ETag::getValue(const QString& wanted, int defaultValue) const {
    const ETag* entry = find(wanted);
    return entry != nullptr ? entry->value : defaultValue;
}

const QString& ETag::getText(int wanted, const QString& defaultText) const {
    const ETag* entry = find(wanted);
    return entry != nullptr ? *entry->text : defaultText;
}
