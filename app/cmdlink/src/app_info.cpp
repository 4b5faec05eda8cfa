// The running program's identity for hellos, and the system's view of a peer.
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "cmdlink/appinfo.h"

namespace bridge {
namespace {

std::string readLink(const std::string& path) {
    char buffer[2048];
    ssize_t n = readlink(path.c_str(), buffer, sizeof(buffer));
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(buffer)) return std::string();
    return std::string(buffer, static_cast<size_t>(n));
}

std::string userName() {
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof(buffer), &found) == 0 && found != nullptr) return found->pw_name;
    const char* login = getlogin();
    return login != nullptr ? login : "";
}

// Filled when the library loads, kept until the process exits.
struct AppInfoGetter {
    AppInfo info;
    AppInfoGetter() {
        info.path = readLink("/proc/self/exe");
        info.pid = std::to_string(getpid());
        info.user = userName();
    }
};
AppInfoGetter appInfoGetter;

}  // namespace

const AppInfo& AppInfo::get() { return appInfoGetter.info; }

PeerCredentials PeerCredentials::OfSocket(int fd) {
    PeerCredentials result;
    struct ucred cred;
    socklen_t length = sizeof(cred);
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof(cred)) return result;
    result.known = true;
    result.pid = cred.pid;
    result.uid = cred.uid;
    result.gid = cred.gid;
    result.path = readLink("/proc/" + std::to_string(cred.pid) + "/exe");
    return result;
}

}  // namespace bridge
