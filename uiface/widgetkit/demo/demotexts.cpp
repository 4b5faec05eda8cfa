// The demo program's text table.
#include "demotexts.h"

#include <textkit/lngloader.h>

#define DEMO_TEXT(name, english) QString DEMO__##name = QStringLiteral(english);
#include "demotexts.def"
#undef DEMO_TEXT

namespace {

QString* const demoSlots[DEMO_COUNT] = {
#define DEMO_TEXT(name, english) &DEMO__##name,
#include "demotexts.def"
#undef DEMO_TEXT
};

const QTLocLoader::Localization DEMO_info = {DEMO_COUNT, LOC_ENCODING_UTF8, DEMO_STAMP, demoSlots};

}  // namespace

Loc::QTModule* makeDemoModule() { return new Loc::QTModule("widgetkit-demo", false, &DEMO_info); }
