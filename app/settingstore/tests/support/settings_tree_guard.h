// Puts the process's settings tree back as a test case found it, so the cases
// of one binary can run one after the other in a single process.
#pragma once

#include <stdio.h>
#include <sys/stat.h>

#include <sstream>
#include <string>

#include "settingstore/server.h"

namespace settings_test {

class SettingsTreeGuard {
public:
    SettingsTreeGuard()
        : form_(LPARAMS::server.rawSettings()),
          lastSaved_(LPARAMS::server.lastSaved),
          saveHook_(LPARAMS::server.saveHook),
          brokenFileHook_(LPARAMS::server.brokenFileHook) {}
    ~SettingsTreeGuard() { restore(); }
    SettingsTreeGuard(const SettingsTreeGuard&) = delete;
    SettingsTreeGuard& operator=(const SettingsTreeGuard&) = delete;

    // Every value from the file form taken at construction, then the
    // reference copy and the hooks. A file load appends to lists, so they are
    // emptied first.
    void restore() {
        LPARAMS::Server::Server_t& tree = LPARAMS::server;
        emptyLists(tree);
        std::istringstream in(form_);
        std::string root;
        std::getline(in, root, '=');  // the root line's name, as the file load reads it
        tree.load(in);
        // A failed load of an existing file makes the next save keep that file
        // first; a save with no file at the settings path forgets it.
        if (!fileExists(LPARAMS::Server::Server_t::settingsFile())) {
            tree.lastSaved.clear();
            tree.saveHook = nullptr;
            tree.brokenFileHook = nullptr;
            tree.save(nullptr);
            if (fileExists(LPARAMS::Server::Server_t::settingsFile()))
                ::remove(LPARAMS::Server::Server_t::settingsFile().c_str());
        }
        tree.lastSaved = lastSaved_;
        tree.saveHook = saveHook_;
        tree.brokenFileHook = brokenFileHook_;
    }

private:
    // A list reads its positional form whole: a count of 0 empties it.
    static void emptyLists(LPARAMS::Server::ParamGroup& group) {
        for (LPARAMS::Server::Param* member : group.children) {
            if (member->getTypeId() == 8) {
                const std::string none(4, '\0');
                CommandStreamIn in(none);
                member->read(in);
            } else if (member->getTypeId() == 7) {
                emptyLists(*static_cast<LPARAMS::Server::ParamGroup*>(member));
            }
        }
    }

    // Anything at the path, a dangling link included.
    static bool fileExists(const std::string& path) {
        struct stat st;
        return lstat(path.c_str(), &st) == 0;
    }

    std::string form_;
    std::string lastSaved_;
    int (*saveHook_)(const char*);
    void (*brokenFileHook_)(const char*, const char*);
};

}  // namespace settings_test
