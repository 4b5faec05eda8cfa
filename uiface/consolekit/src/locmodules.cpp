// The console library's localisation modules.
#include "consolekit/locmodules.h"

#include "consolekit/lptexts.h"
#include "consolekit/uitexts.h"

namespace Loc {

CCModule::~CCModule() {
    // The loaded texts live in the loader: no pointer may outlive it.
    if (!loaded_ || builtin_ == nullptr) return;
    const auto* record = static_cast<const CCLocLoader::Localization*>(record_);
    for (int32_t i = 0; i < record->count; ++i) *record->slotTable[i] = builtin_[i];
}

int CCModule::loadFile(UTF8File& file) {
    const int rc = loader_.load(file, *static_cast<const CCLocLoader::Localization*>(record_));
    if (rc == LOC_LOADED) loaded_ = true;
    return rc;
}

UIModule::UIModule() : CCModule("consolekit", &LCUI_info, LCUI_builtin) {}

LPModule::LPModule() : CCModule("paramkit", &LCLP_info, LCLP_builtin) {}

}  // namespace Loc
