// The system's password and group databases: who is an administrator.
#include <crypt.h>
#include <pwd.h>
#include <shadow.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "basekit/accounts.h"
#include "frame/admin_auth.h"

namespace {

using basekit::entry_buffer_size;
using basekit::lookup_entry;

// The shadow entry's hash wins, and the passwd field counts only when there is no shadow entry.
// The result follows the passwd lookup alone, so storedHash may be filled even when this returns
// false.
bool find_user(const std::string& user, std::string& storedHash, gid_t& gid) {
    std::vector<char> buffer(entry_buffer_size(_SC_GETPW_R_SIZE_MAX));
    struct spwd shadow;
    const bool haveShadow = lookup_entry(
        [&](struct spwd* e, char* b, size_t n, struct spwd** r) { return getspnam_r(user.c_str(), e, b, n, r); },
        shadow, buffer);
    // Copied now, because sp_pwdp points into buffer, which the passwd lookup below uses again.
    if (haveShadow && shadow.sp_pwdp != nullptr) storedHash = shadow.sp_pwdp;
    endspent();

    struct passwd pw;
    const bool havePasswd = lookup_entry(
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
    return basekit::is_group_member(user, primaryGid, group);
}

bool IsAdminCredentials(const std::string& user, const secret::String& password, const std::string& group) {
    std::string stored;
    gid_t gid = 0;
    if (!find_user(user, stored, gid)) return false;
    // The structure is large, so it lives on the heap, and the trailing parentheses zero it, as
    // crypt_r needs before its first use.
    std::unique_ptr<struct crypt_data> scratch(new struct crypt_data());
    // The stored hash carries its own method and salt, so it doubles as the setting, and the right
    // password reproduces the whole string.
    const char* hashed = crypt_r(password.c_str(), stored.c_str(), scratch.get());
    // A locked or empty entry never matches: crypt fails on its salt.
    const bool match = hashed != nullptr && hashed[0] != '*' && stored == hashed;
    secret::wipe(scratch.get(), sizeof(struct crypt_data));  // it holds the password's hash
    if (!match) return false;
    // Primary group 0 is enough by itself, without a lookup of the named group.
    if (gid == 0) return true;
    return is_member_of_(user, gid, group);
}

// The ids come from the kernel, not from anything the peer sends; a failed or short answer means
// no.
bool IsAdminSocketPeer(int fd, const std::string& group) {
    struct ucred cred;
    socklen_t length = sizeof cred;
    if (fd < 0 || getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) return false;
    return basekit::is_administrator_uid(cred.uid, group);
}
