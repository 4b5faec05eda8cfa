// The message table and its dictionary record.
#include "iniload/messages.h"

#define LCL_TEXT(name, text) const char* name = text;
#include "iniload/messages.def"
#undef LCL_TEXT

namespace {

const char** const idArray[] = {
#define LCL_TEXT(name, text) &name,
#include "iniload/messages.def"
#undef LCL_TEXT
};

}  // namespace

const char* const LCL_builtin[] = {
#define LCL_TEXT(name, text) text,
#include "iniload/messages.def"
#undef LCL_TEXT
};

// A dictionary for this table must carry this identifier and count.
const CCLocLoader::Localization LCL_info = {static_cast<int32_t>(sizeof idArray / sizeof idArray[0]), LOC_ENCODING_UTF8,
                                            0x1A10AD94u, idArray};
static_assert(sizeof idArray / sizeof idArray[0] == 72, "the iniload dictionary holds 72 texts");
