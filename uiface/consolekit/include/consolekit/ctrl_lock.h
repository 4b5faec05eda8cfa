// The lock every console controller of a process takes around its talk with
// the daemon, so that one operation at a time uses the shared sessions.
// Recursive: an operation may call another.
#pragma once

#include <mutex>

extern std::recursive_mutex g_ctrl_lock;
