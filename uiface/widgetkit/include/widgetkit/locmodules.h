// Localisation modules of the widget library, for the host program's Loc::Loader.
// The host creates them, hands them to its loader (which owns them) and loads the
// language EDirs::getLanguage() gives; the library never loads them itself.
#pragma once

#include <textkit/locmodule.h>

#include "widgetkit/qtlocloader.h"

namespace Loc {

// A module whose texts are QString variables: its dictionary is read by QTLocLoader
// into the table it is given (not owned; usually a static record).
class QTModule : public Module {
public:
    QTModule(const char* name, bool required, const QTLocLoader::Localization* table);
    int loadFile(UTF8File& file) override;

private:
    QTLocLoader loader_;
};

// The library's own texts: module "widgetkit", not required (a missing dictionary
// keeps the English defaults), table LCQT_info.
class GUIModule : public QTModule {
public:
    GUIModule();
};

// Qt's own texts: for "rus" installs the translation qt_ru, from Qt's translations
// directory or else from the program's etc directory; other languages load nothing.
// Fails (false, error text naming etc/qt_ru) when neither has it or no application
// object exists. The translator stays installed for the application's life.
class QTLibModule : public Module {
public:
    QTLibModule();
    bool load(const char* language, ChArr* errorText) override;
};

}  // namespace Loc
