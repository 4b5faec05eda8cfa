// The console library's own texts (module "consolekit"): each id holds its
// built-in English text until Loc::UIModule loads a dictionary.
#pragma once

#include "textkit/lngloader.h"

#define LCUI_TEXT(name, text) extern const char* LCUI__##name;
#include "consolekit/uitexts.def"
#undef LCUI_TEXT

// The dictionary record of the texts: count, encoding and the list's stamp.
extern const CCLocLoader::Localization LCUI_info;
// The built-in texts, in dictionary order (LCUI_info.count of them).
extern const char* const LCUI_builtin[];
