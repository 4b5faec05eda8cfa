// Administrator authentication, bridge module 21: the bridge asks it before
// every privileged command. A session passes when its process runs as root,
// has group 0 as primary group or belongs to the ADMIN_GROUP group, or when
// it has logged in with such a user's name and password and the login has
// not expired (SESSION_EXPTIME seconds after the last privileged command).
// Password guessing is slowed and then stopped: a failed login is answered
// only after a pause, and after a few failures of one name or from one peer
// user the logins of that name or user are answered 3 (blocked) for a while.
#pragma once

#include <sys/types.h>

#include <string>

#include "frame/login_throttle.h"
#include "secret_wipe.h"

// How failed logins are slowed and blocked.
struct AdminLoginLimits {
    unsigned failureDelayMs = 2000;  // the pause before a failed login is answered
    LoginThrottle::Limits throttle;
};

// Creates and registers the listener with the default limits; true.
bool AdminAuth_init();
// The same with other limits (tests lengthen the pause or shorten the blocks).
bool AdminAuth_init(const AdminLoginLimits& limits);
// Unregisters it, stops its expiry timer and drops every login.
void AdminAuth_finit();

// The password matches the user's shadow (or passwd) entry and the user is
// an administrator: primary group 0, or a member of `group`.
bool IsAdminCredentials(const std::string& user, const secret::String& password, const std::string& group);
// The peer of the Unix socket runs as root, with primary group 0, or as a
// member of `group`; false when its credentials cannot be read.
bool IsAdminSocketPeer(int fd, const std::string& group);
// The group exists and is the user's primary group or lists the user.
bool is_member_of_(const std::string& user, unsigned primaryGid, const std::string& group);
