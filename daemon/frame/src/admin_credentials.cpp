// The system's password and group databases: who is an administrator.
#include <crypt.h>
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "frame/admin_auth.h"

namespace {

size_t buffer_size(int name) {
    const long n = sysconf(name);
    return n > 0 ? static_cast<size_t>(n) : 16384;
}

// Grows the buffer while the lookup reports ERANGE.
template <class Entry, class Lookup>
bool lookup(Lookup call, Entry& entry, std::vector<char>& buffer) {
    for (;;) {
        Entry* found = nullptr;
        const int rc = call(&entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return rc == 0 && found != nullptr;
    }
}

bool find_user(const std::string& user, std::string& storedHash, gid_t& gid) {
    std::vector<char> buffer(buffer_size(_SC_GETPW_R_SIZE_MAX));
    struct spwd shadow;
    const bool haveShadow =
        lookup([&](struct spwd* e, char* b, size_t n, struct spwd** r) { return getspnam_r(user.c_str(), e, b, n, r); },
               shadow, buffer);
    if (haveShadow && shadow.sp_pwdp != nullptr) storedHash = shadow.sp_pwdp;
    endspent();

    struct passwd pw;
    const bool havePasswd = lookup(
        [&](struct passwd* e, char* b, size_t n, struct passwd** r) { return getpwnam_r(user.c_str(), e, b, n, r); },
        pw, buffer);
    if (havePasswd) {
        if (!haveShadow) storedHash = pw.pw_passwd != nullptr ? pw.pw_passwd : "";
        gid = pw.pw_gid;
    }
    endpwent();
    return havePasswd;
}

}  // namespace

bool is_member_of_(const std::string& user, unsigned primaryGid, const std::string& group) {
    std::vector<char> buffer(buffer_size(_SC_GETGR_R_SIZE_MAX));
    struct group entry;
    bool member = false;
    if (lookup(
            [&](struct group* e, char* b, size_t n, struct group** r) { return getgrnam_r(group.c_str(), e, b, n, r); },
            entry, buffer)) {
        member = entry.gr_gid == primaryGid;
        for (char** name = entry.gr_mem; !member && name != nullptr && *name != nullptr; ++name) member = user == *name;
    }
    endgrent();
    return member;
}

bool IsAdminCredentials(const std::string& user, const secret::String& password, const std::string& group) {
    std::string stored;
    gid_t gid = 0;
    if (!find_user(user, stored, gid)) return false;
    std::unique_ptr<struct crypt_data> scratch(new struct crypt_data());
    const char* hashed = crypt_r(password.c_str(), stored.c_str(), scratch.get());
    // A locked or empty entry never matches: crypt fails on its salt.
    const bool match = hashed != nullptr && hashed[0] != '*' && stored == hashed;
    secret::wipe(scratch.get(), sizeof(struct crypt_data));  // it holds the password's hash
    if (!match) return false;
    if (gid == 0) return true;
    return is_member_of_(user, gid, group);
}

bool IsAdminSocketPeer(int fd, const std::string& group) {
    struct ucred cred;
    socklen_t length = sizeof cred;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
    if (cred.uid == 0) return true;
    std::vector<char> buffer(buffer_size(_SC_GETPW_R_SIZE_MAX));
    struct passwd pw;
    bool found =
        lookup([&](struct passwd* e, char* b, size_t n, struct passwd** r) { return getpwuid_r(cred.uid, e, b, n, r); },
               pw, buffer);
    std::string name = found && pw.pw_name != nullptr ? pw.pw_name : "";
    const gid_t gid = found ? pw.pw_gid : 0;
    endpwent();
    if (name.empty()) return false;
    if (gid == 0) return true;
    return is_member_of_(name, gid, group);
}
