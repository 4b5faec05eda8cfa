// Reading .lng dictionaries into QString tables.
#include "widgetkit/qtlocloader.h"

#include <QString>
#include <QVector>
#include <new>

#include <textkit/lngloader.h>
#include <textkit/utf8file.h>

namespace {

// Only the differences between offsets place the texts, so they need not start at 0;
// they must not decrease nor pass the data size (offsets[count]), and every text ends
// in its NUL. Checked before each text is read, so no read leaves the data area.
int takeTexts(const LngDictionary& d, QVector<QString>& texts) {
    const char* at = d.data.get();
    for (int32_t i = 0; i < d.count; ++i) {
        uint32_t from = d.offsets[i], to = d.offsets[i + 1];
        if (from >= to || to > d.dataSize) return LOC_INVALID;
        uint32_t length = to - from;
        if (at[length - 1] != 0) return LOC_INVALID;
        texts[i] = QString::fromUtf8(at, static_cast<int>(length - 1));
        at += length;
    }
    return LOC_LOADED;
}

}  // namespace

int QTLocLoader::load(FILE* file, const Localization& table) const {
    LngDictionary d;
    int rc = readLngDictionary(file, table.count, table.stamp, d);
    if (rc != LOC_LOADED || d.empty) return rc;
    if (table.slotTable == nullptr) return LOC_INVALID;
    QVector<QString> texts;
    try {
        texts.resize(d.count);
    } catch (const std::bad_alloc&) {
        return LOC_NO_MEMORY;
    }
    rc = takeTexts(d, texts);
    if (rc != LOC_LOADED) return rc;
    for (int32_t i = 0; i < d.count; ++i)
        if (table.slotTable[i] != nullptr) *table.slotTable[i] = texts[i];
    return LOC_LOADED;
}

int QTLocLoader::load(UTF8File& file, const Localization& table) const { return load(file.handle(), table); }
