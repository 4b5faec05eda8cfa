// The root of the local parameters tree and its file localsettings.ini in
// the system var directory. The one tree of the process is LPARAMS::server,
// built with its defaults when the library is loaded.
#pragma once

#include <istream>
#include <string>

#include "settingstore/groups.h"

namespace LPARAMS {
namespace Server {

class Server_t : public ParamGroup {
public:
    Server_t();

    using ParamGroup::load;
    using ParamGroup::save;

    // Loads the file, or imports the older localsettings.xml once when there
    // is no file; the reports go to 'log', which must not be null. A failed
    // load leaves what was read and the defaults for the rest.
    bool load(LoadLog* log);
    // The file's content from `in`: the root section and its groups, with
    // load()'s reports and results (the file's own handling, the legacy
    // import and the change test are load()'s).
    bool loadFrom(std::istream& in, LoadLog& log);
    // Writes the file when the tree differs from lastSaved; appends a short
    // text to *message ("file: <path>" or what failed).
    bool save(std::string* message);
    // True when lastSaved is empty or differs from the tree's file form.
    bool isChanged();

    // The member group of that name (INTERFACES, IKE, ... ADMIN), or null.
    ParamGroup* findGroup(const std::string& name);
    // Decodes a "set group" request of bridge module 13 (the group's name,
    // then its positional form) into a blank copy of the group and checks it
    // as a file load would. Returns the group the change is for, with the
    // checked positional form in `checked`; null for an unknown group or a
    // short, overlong or corrupt payload. The tree itself is not changed.
    ParamGroup* decodeGroupChange(const std::string& request, std::string& checked);

    // The whole tree in its file form, as written to the file.
    std::string rawSettings();
    // The file's path: the system var directory followed by "localsettings.ini".
    static const std::string& settingsFile();

    ParamVector<INTERFACE_t> interfaces_;
    ParamVector<INTERFACE_t>& INTERFACES;
    IKE_t ike_;
    IKE_t& IKE;
    LOG_t log_;
    LOG_t& LOG;
    UPDATE_t update_;
    UPDATE_t& UPDATE;
    POLICY_t policy_;
    POLICY_t& POLICY;
    HA_t ha_;
    HA_t& HA;
    JK_t jk_;
    JK_t& JK;
    ADMIN_t admin_;
    ADMIN_t& ADMIN;

    // When set, a save asked for over the bridge is handed to it with the
    // requester's name; its result is the command's.
    int (*saveHook)(const char* requester) = nullptr;
    // The file form as last loaded or saved; empty before the first load and
    // after a failed rename.
    std::string lastSaved;
    // Told when a save kept a file that had failed to load under another
    // name before replacing it (the save's message says so too).
    void (*brokenFileHook)(const char* file, const char* keptAs) = nullptr;

private:
    bool writeSettings(const std::string& form, std::string& message);
    bool keepBrokenFile(const std::string& path, std::string& message);
    void importLegacy(LoadLog& log);

    // Set by a failed load of an existing file: the next write first keeps
    // that file beside the new one, so an unreadable file is never lost.
    bool keepBrokenBeforeSave_ = false;
};

}  // namespace Server

extern Server::Server_t& server;

}  // namespace LPARAMS
