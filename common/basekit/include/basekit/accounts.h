// The system's user and group databases: who is an administrator of this
// host, by user id or by name and primary group.
#pragma once

#include <errno.h>
#include <sys/types.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace basekit {

// The buffer size a reentrant lookup of the C library asks for (_SC_GETPW_R_SIZE_MAX, ...).
inline size_t entry_buffer_size(int name) {
    const long n = sysconf(name);
    return n > 0 ? static_cast<size_t>(n) : 16384;
}

// Runs a reentrant lookup (getpwnam_r and the like, given as a callable of
// entry, buffer, size and result), growing the buffer while it reports
// ERANGE, up to 1 MiB. True when an entry was found.
template <class Entry, class Lookup>
bool lookup_entry(Lookup call, Entry& entry, std::vector<char>& buffer) {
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

// The group exists and is the user's primary group or lists the user.
bool is_group_member(const std::string& user, gid_t primaryGid, const std::string& group);

// The user id is root's, or its user's primary group is root's, or its user
// belongs to the group; false for a user id without a named passwd entry.
bool is_administrator_uid(uid_t uid, const std::string& group);

}  // namespace basekit
