// The library's text table and its reader record.
#include "widgetkit/guitexts.h"

#include <textkit/lngloader.h>

#define WK_TEXT(name, english) QString LCQT__##name = QStringLiteral(english);
#include "widgetkit/guitexts.def"
#undef WK_TEXT

QString* const idArray[LCQT_COUNT] = {
#define WK_TEXT(name, english) &LCQT__##name,
#include "widgetkit/guitexts.def"
#undef WK_TEXT
};

const QTLocLoader::Localization LCQT_info = {LCQT_COUNT, LOC_ENCODING_UTF8, LCQT_STAMP, idArray};
