// The console library's own texts and their dictionary record.
#include "consolekit/uitexts.h"

#define LCUI_TEXT(name, text) const char* LCUI__##name = text;
#include "consolekit/uitexts.def"
#undef LCUI_TEXT

namespace {

const char** const kSlots[] = {
#define LCUI_TEXT(name, text) &LCUI__##name,
#include "consolekit/uitexts.def"
#undef LCUI_TEXT
};

}  // namespace

const char* const LCUI_builtin[] = {
#define LCUI_TEXT(name, text) text,
#include "consolekit/uitexts.def"
#undef LCUI_TEXT
};

// The stamp names this list of ids; lng/consolekit.*.txt must be built with it.
const CCLocLoader::Localization LCUI_info = {static_cast<int32_t>(sizeof kSlots / sizeof kSlots[0]), LOC_ENCODING_UTF8,
                                             0x3C0B1E81u, kSlots};
static_assert(sizeof kSlots / sizeof kSlots[0] == 35, "the consolekit dictionary holds 35 texts");
