// Localisation modules: one dictionary of a program or library, found as
// agentEtcDir() + module name + "." + language + ".lng" ("eng" when no language is given).
#pragma once

#include "textkit/charr.h"
#include "textkit/lngloader.h"
#include "textkit/vectors.h"

class UTF8File;

// The text library's own dictionary record: 39 texts.
extern const IDLocLoader::Localization LCA_info;

namespace Loc {

// Texts of the load result codes 0..7.
extern const char* const errmsgs[8];

class Module {
public:
    // record: the module's CCLocLoader::Localization or IDLocLoader::Localization.
    Module(const char* name, bool required, const void* record) : name_(name), required_(required), record_(record) {}
    virtual ~Module() = default;

    // True when the module may be used. A missing file fails only a required module.
    virtual bool load(const char* language, ChArr* errorText);
    // Reads the dictionary from an open file; returns a load result code. The base cannot load
    // and throws the integer -1.
    virtual int loadFile(UTF8File& file);

    static void makePath(const char* directory, const char* name, const char* language, ChArr& out);
    static void makeError(const char* path, int code, ChArr* errorText);

    const char* name() const { return name_.str(); }
    bool required() const { return required_; }

protected:
    ChArr name_;
    bool required_;
    const void* record_;
};

// A module read with an IDLocLoader, for texts addressed by id through TTT.
class IdModule : public Module {
public:
    IdModule(const char* name, bool required, const IDLocLoader::Localization* record, IDLocLoader* loader)
        : Module(name, required, record), loader_(loader) {}
    int loadFile(UTF8File& file) override;

protected:
    IDLocLoader* loader_;
};

// The one IDLocLoader of the text library (TTT slot 3).
extern IDLocLoader textkitDictionary;

// The text library's own module "textkit"; constructing it registers its
// dictionary in TTT::dictionaries slot 3.
class TextkitModule : public IdModule {
public:
    TextkitModule();
};

// The modules of a program, owned, loaded in registration order.
class Loader : public ObjectVector<Module> {
public:
    bool load(const char* language, ChArr* errorText);
};

}  // namespace Loc
