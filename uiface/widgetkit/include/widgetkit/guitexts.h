// The widget library's own texts: one global QString per text (LCQT__ and a name
// made from the English words), holding its English default from static
// initialisation until a dictionary of Loc::GUIModule replaces it. Widgets read the
// variables when they are built, so texts loaded earlier are the texts they show.
#pragma once

#include <QString>

#include "widgetkit/qtlocloader.h"

#define WK_TEXT(name, english) extern QString LCQT__##name;
#include "widgetkit/guitexts.def"
#undef WK_TEXT

// Number of texts and the stamp of the id set their dictionaries are made for.
constexpr int LCQT_COUNT = 59;
constexpr uint32_t LCQT_STAMP = 0x109E601Au;

// The text variables in index order, and the table record the reader fills.
extern QString* const idArray[LCQT_COUNT];
extern const QTLocLoader::Localization LCQT_info;
