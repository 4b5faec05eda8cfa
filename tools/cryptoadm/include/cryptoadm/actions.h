// One cryptoadm run: the command line's action over the daemon's bridge, or
// over the registry in this process when the daemon does not run.
#pragma once

#include <string>

#include "cryptoadm/arguments.h"
#include "cryptoadm/plugreg_access.h"

namespace cryptoadm {

// Exit status of a failure that has no registry status (a failed send, a bad
// answer, a backup that cannot be written, an unreachable daemon).
constexpr int kToolFailure = 255;

// The level text of -loglevel: the names, or a whole non-negative number;
// false (level 0) for anything else.
bool parseLogLevel(const std::string& text, int& level);

// The log hook of direct access: one line on standard error per message at
// or below the threshold.
void cp_log_console_hook_(const char* task, int threshold, int level, const char* text);

// Opens the access for a run: the bridge, else direct access when tunneld
// does not run. 0, or the exit status after the message was printed.
int plugreg_init_(PlugRegBridge_t& access, const std::string* logLevel);

// The backup file of -x for the plug-in: a value ending in "/" or "\" names
// a directory, anything else the file.
std::string backupPath(const std::string& value, const std::string& plugin);

// The whole run; its exit status.
int cryptoadm_main(int argc, char** argv);

}  // namespace cryptoadm
