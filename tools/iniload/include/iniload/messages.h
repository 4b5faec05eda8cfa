// The tool's message table: every text it shows is a text variable LCL__*
// holding its English text until a dictionary of module "iniload" is loaded.
// The table (messages.def) is made by lng/make_messages.py.
#pragma once

#include "consolekit/locmodules.h"
#include "textkit/lngloader.h"

#define LCL_TEXT(name, text) extern const char* name;
#include "iniload/messages.def"
#undef LCL_TEXT

// The dictionary record: count, encoding and the table's identifier; its
// slots are the texts in ascending order of identifier.
extern const CCLocLoader::Localization LCL_info;
// The built-in English texts in the same order (LCL_info.count of them).
extern const char* const LCL_builtin[];

namespace Loc {

// "iniload": the tool's own texts over LCL_info.
class IniLoadModule : public CCModule {
public:
    IniLoadModule() : CCModule("iniload", &LCL_info, LCL_builtin) {}
};

}  // namespace Loc
