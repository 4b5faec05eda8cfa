// The console's access to the daemon's event log (bridge module 14).
#pragma once

#include <string>

// Has the daemon clean its event log up now (the file is backed up and every
// client hears notification 8). Needs an administrator login. False without
// a session or when the command fails.
bool cleanLogFile();
// Sets `out` to the event log file's full name: the product's log directory
// followed by "bin_log.txt".
void getFullLogSpecification(std::string& out);
