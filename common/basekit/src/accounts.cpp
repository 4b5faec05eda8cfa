#include "basekit/accounts.h"

#include <grp.h>
#include <pwd.h>

namespace basekit {

bool is_group_member(const std::string& user, gid_t primaryGid, const std::string& group) {
    std::vector<char> buffer(entry_buffer_size(_SC_GETGR_R_SIZE_MAX));
    struct group entry;
    bool member = false;
    if (lookup_entry(
            [&](struct group* e, char* b, size_t n, struct group** r) { return getgrnam_r(group.c_str(), e, b, n, r); },
            entry, buffer)) {
        member = entry.gr_gid == primaryGid;
        for (char** name = entry.gr_mem; !member && name != nullptr && *name != nullptr; ++name) member = user == *name;
    }
    endgrent();
    return member;
}

bool is_administrator_uid(uid_t uid, const std::string& group) {
    if (uid == 0) return true;
    std::vector<char> buffer(entry_buffer_size(_SC_GETPW_R_SIZE_MAX));
    struct passwd pw;
    const bool found = lookup_entry(
        [&](struct passwd* e, char* b, size_t n, struct passwd** r) { return getpwuid_r(uid, e, b, n, r); }, pw,
        buffer);
    const std::string name = found && pw.pw_name != nullptr ? pw.pw_name : "";
    const gid_t gid = found ? pw.pw_gid : 0;
    endpwent();
    if (name.empty()) return false;
    if (gid == 0) return true;
    return is_group_member(name, gid, group);
}

}  // namespace basekit
