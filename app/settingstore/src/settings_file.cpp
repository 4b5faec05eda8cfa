// The root of the tree and its file: load, save by atomic replacement
// (prodinfo::replaceFile), and the change test against the form last loaded or saved.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "io_lock.h"
#include "load_report.h"
#include "prodinfo.h"
#include "prodinfo/replace_file.h"
#include "settingstore/server.h"

namespace LPARAMS {
namespace Server {

namespace {

const char kRootName[] = "ROOT";

std::string errorText(int error) { return std::strerror(error); }

bool fileExists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

// A copy of 'from' at 'to', which must not exist yet; for file systems
// without hard links.
bool copyToFresh(const std::string& from, const std::string& to) {
    int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0) return false;
    std::string content;
    char buffer[8192];
    ssize_t n;
    while ((n = ::read(source, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0) content.append(buffer, static_cast<size_t>(n));
    ::close(source);
    if (n < 0) return false;
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < content.size()) {
        ssize_t written = ::write(fd, content.data() + done, content.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        done += static_cast<size_t>(written);
    }
    bool ok = done == content.size() && ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

basekit::ObjectLevelLockable& ioLock() {
    static basekit::ObjectLevelLockable lock;
    return lock;
}

Server_t::Server_t()
    : ParamGroup(kRootName),
      interfaces_(nullptr, "INTERFACES"),
      INTERFACES(interfaces_),
      IKE(ike_),
      LOG(log_),
      UPDATE(update_),
      POLICY(policy_),
      HA(ha_),
      JK(jk_),
      ADMIN(admin_) {
    for (Param* group : {static_cast<Param*>(&interfaces_), static_cast<Param*>(&ike_), static_cast<Param*>(&log_),
                         static_cast<Param*>(&update_), static_cast<Param*>(&policy_), static_cast<Param*>(&ha_),
                         static_cast<Param*>(&jk_), static_cast<Param*>(&admin_)})
        add(group);
    // The root is never sent whole: the bridge sends single groups.
    wireChildren.clear();
    wireChildren.push_back(&interfaces_);
}

const std::string& Server_t::settingsFile() {
    static const std::string path = std::string(systemVarDir()) + "localsettings.ini";
    return path;
}

std::string Server_t::rawSettings() {
    std::ostringstream out;
    ParamGroup::save(out, 0);
    return out.str();
}

bool Server_t::load(LoadLog* given) {
    basekit::ObjectLevelLockable::Lock io(ioLock());
    LoadLog silent;
    LoadLog* log = given != nullptr ? given : &silent;
    ScopedLoadLog active(log);
    const std::string& path = settingsFile();
    bool result = true;
    bool imported = false;
    std::ifstream file(path, std::ios::binary);
    if (file.is_open()) {
        result = loadFrom(file, *log);
    } else if (fileExists(path)) {
        // There but unreadable: not a case for the one-time import, which
        // would write over it.
        result = false;
    } else {
        importLegacy(*log);
        imported = true;  // the import settles lastSaved itself
    }
    file.close();
    if (!result) {
        log->LOG_MSG_LOAD_SETTINGS_ERROR(path);
        keepBrokenBeforeSave_ = fileExists(path);
    }
    if (!imported) lastSaved = rawSettings();
    return result;
}

bool Server_t::loadFrom(std::istream& in, LoadLog& log) {
    basekit::ObjectLevelLockable::Lock io(ioLock());
    ScopedLoadLog active(&log);
    std::string token;
    std::getline(in, token, '=');
    if (token.compare(0, 3, "\xEF\xBB\xBF") == 0) token.erase(0, 3);
    while (token.empty() && in.good()) std::getline(in, token, '=');
    if (!token.empty() && token[0] == '/') token.erase(0, 1);
    if (token != kRootName) {
        log.LOG_MSG_LOAD_SETTINGS_MISSING_ROOT(token, kRootName);
        return false;
    }
    return ParamGroup::load(in);
}

bool Server_t::save(std::string* message) {
    basekit::ObjectLevelLockable::Lock io(ioLock());
    std::string ignored;
    std::string& text = message != nullptr ? *message : ignored;
    const std::string form = rawSettings();
    if (!lastSaved.empty() && lastSaved == form) return true;
    return writeSettings(form, text);
}

bool Server_t::isChanged() {
    basekit::ObjectLevelLockable::Lock io(ioLock());
    if (lastSaved.empty()) return true;
    return rawSettings() != lastSaved;
}

bool Server_t::writeSettings(const std::string& form, std::string& message) {
    const std::string& path = settingsFile();
    const std::string temporary = path + ".bak";
    std::string kept;
    if (keepBrokenBeforeSave_ && !keepBrokenFile(path, kept)) {
        message += "write failed: " + path + ", error: the unreadable file could not be kept aside";
        return false;
    }
    // replaceFile writes the temporary afresh each time (a link or an older
    // file at its name is removed, never followed) and removes it on failure.
    prodinfo::ReplaceOptions options;
    options.temporary = temporary;
    prodinfo::ReplaceStep failed = prodinfo::ReplaceStep::None;
    options.failedStep = &failed;
    int error = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        error = prodinfo::replaceFile(path, form, 0600, options);
        if (error == 0 || failed == prodinfo::ReplaceStep::Rename) break;
    }
    if (error != 0 && failed == prodinfo::ReplaceStep::Rename) {
        lastSaved.clear();
        message += "rename failed: " + temporary;
        return false;
    }
    if (error != 0) {
        message += "write failed: " + temporary + ", error: " + errorText(error);
        return false;
    }
    message += "file: " + path;
    if (!kept.empty()) message += ", unreadable previous file kept as " + kept;
    lastSaved = form;
    return true;
}

// Gives the file that failed to load a name of its own (".broken", then
// ".broken.1", ".broken.2" ...) before it is replaced.
bool Server_t::keepBrokenFile(const std::string& path, std::string& keptAs) {
    if (!fileExists(path)) {
        keepBrokenBeforeSave_ = false;
        return true;
    }
    for (int suffix = 0; suffix < 1000; ++suffix) {
        std::string candidate = path + ".broken";
        if (suffix > 0) candidate += "." + std::to_string(suffix);
        if (fileExists(candidate)) continue;
        if (::link(path.c_str(), candidate.c_str()) != 0 && !copyToFresh(path, candidate)) {
            if (errno == EEXIST) continue;
            return false;
        }
        keepBrokenBeforeSave_ = false;
        keptAs = candidate;
        if (brokenFileHook != nullptr) brokenFileHook(path.c_str(), candidate.c_str());
        return true;
    }
    return false;
}

}  // namespace Server
}  // namespace LPARAMS
