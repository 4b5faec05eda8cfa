// The local parameters' texts (module "paramkit"): each id holds its built-in
// English text until Loc::LPModule loads a dictionary.
#pragma once

#include "textkit/lngloader.h"

#define LCLP_TEXT(name, text) extern const char* LCLP__##name;
#include "consolekit/lptexts.def"
#undef LCLP_TEXT

// The dictionary record of the texts: count, encoding and the list's stamp.
extern const CCLocLoader::Localization LCLP_info;
// The built-in texts, in dictionary order (LCLP_info.count of them).
extern const char* const LCLP_builtin[];
