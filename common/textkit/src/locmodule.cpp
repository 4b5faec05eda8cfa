// Localisation modules and the program's module list.
#include "textkit/locmodule.h"

#include <prodinfo.h>

#include "textkit/ttt.h"
#include "textkit/utf8file.h"

// The stamp names the id list of the text library's dictionary (textkit.*.lng).
const IDLocLoader::Localization LCA_info = {39, LOC_ENCODING_UTF8, 0xF196B6AAu};

namespace Loc {

const char* const errmsgs[8] = {
    "",
    "Could not find or access localization",
    "Localization data is invalid",
    "Localization data has unsupported version",
    "Localization character encoding is wrong",
    "Localization and executable file versions are different",
    "Error during file reading",
    "Not enough memory",
};

IDLocLoader textkitDictionary;

bool Module::load(const char* language, ChArr* errorText) {
    ChArr path;
    makePath(agentEtcDir(), name_.str(), language, path);
    UTF8File file(false);
    if (!file.open(path, UTF8File::READ)) {
        if (!required_) return true;
        makeError(path, LOC_NOT_FOUND, errorText);
        return false;
    }
    int rc = loadFile(file);
    file.close();
    if (rc == LOC_LOADED) return true;
    makeError(path, rc, errorText);
    return false;
}

int Module::loadFile(UTF8File&) { throw -1; }

void Module::makePath(const char* directory, const char* name, const char* language, ChArr& out) {
    std::string path = directory != nullptr ? directory : "";
    path += name != nullptr ? name : "";
    path += ".";
    path += language != nullptr ? language : "eng";
    path += ".lng";
    out = path.c_str();
}

void Module::makeError(const char* path, int code, ChArr* errorText) {
    if (errorText == nullptr) return;
    std::string text = "Localization loading failed";
    if (code > 0) {
        text += ": ";
        text += code < 8 ? errmsgs[code] : "unknown error";
    }
    text += "\n(file: ";
    text += path != nullptr ? path : "";
    text += ")";
    *errorText = text.c_str();
}

int IdModule::loadFile(UTF8File& file) {
    return loader_->load(file, *static_cast<const IDLocLoader::Localization*>(record_));
}

TextkitModule::TextkitModule() : IdModule("textkit", true, &LCA_info, &textkitDictionary) {
    TTT::dictionaries[LOC_DICT_TEXTKIT] = &textkitDictionary;
}

bool Loader::load(const char* language, ChArr* errorText) {
    for (int i = 0; i < count(); ++i)
        if (!items_[i]->load(language, errorText)) return false;
    return true;
}

}  // namespace Loc
