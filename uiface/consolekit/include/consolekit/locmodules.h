// The console library's localisation modules: its own texts ("consolekit")
// and the local parameters' titles, value names and help ("paramkit"). Each
// reads its dictionary from agentEtcDir(); a missing file is no failure, and
// a dictionary whose count or stamp differs is refused with the built-in
// English texts left in place.
#pragma once

#include "textkit/lngloader.h"
#include "textkit/locmodule.h"

namespace Loc {

// A module whose texts are global pointers, replaced by a CCLocLoader.
class CCModule : public Module {
public:
    // record: the texts' dictionary record; builtin: their built-in texts in
    // the same order, put back when the module goes (the loaded ones go with it).
    CCModule(const char* name, const CCLocLoader::Localization* record, const char* const* builtin)
        : Module(name, false, record), builtin_(builtin) {}
    ~CCModule() override;
    CCModule(const CCModule&) = delete;
    CCModule& operator=(const CCModule&) = delete;

    // Hands the open file and the record to the loader; its load result.
    int loadFile(UTF8File& file) override;

private:
    const char* const* builtin_;
    bool loaded_ = false;
    CCLocLoader loader_;
};

// "consolekit": the texts LCUI__* (consolekit/uitexts.h).
class UIModule : public CCModule {
public:
    UIModule();
};

// "paramkit": the texts LCLP__* (consolekit/lptexts.h).
class LPModule : public CCModule {
public:
    LPModule();
};

}  // namespace Loc
