// The local parameters' texts and their dictionary record.
#include "consolekit/lptexts.h"

#define LCLP_TEXT(name, text) const char* LCLP__##name = text;
#include "consolekit/lptexts.def"
#undef LCLP_TEXT

namespace {

const char** const kSlots[] = {
#define LCLP_TEXT(name, text) &LCLP__##name,
#include "consolekit/lptexts.def"
#undef LCLP_TEXT
};

}  // namespace

const char* const LCLP_builtin[] = {
#define LCLP_TEXT(name, text) text,
#include "consolekit/lptexts.def"
#undef LCLP_TEXT
};

// The stamp names this list of ids; lng/paramkit.*.txt must be built with it.
const CCLocLoader::Localization LCLP_info = {static_cast<int32_t>(sizeof kSlots / sizeof kSlots[0]), LOC_ENCODING_UTF8,
                                             0x7A9D2C51u, kSlots};
static_assert(sizeof kSlots / sizeof kSlots[0] == 212, "the paramkit dictionary holds 212 texts");
