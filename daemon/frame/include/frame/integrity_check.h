// The check of the installed files against filelist.hash in the program
// directory, the start stage "integrity checking".
#pragma once

#include <string>

#include "frame/mrv_status.h"

class VpnInitLog;

// 0 when every listed file is intact; 255 when a file changed, is missing or
// unreadable, the list is empty, has a line over the limit or cannot be read.
// The reasons go to the start log (when given), to syslog and to event 17.
[[nodiscard]] MRV_STATUS VPN_Files_Checking(const char* service, VpnInitLog* log);
// The same over the hash list at `path`.
[[nodiscard]] MRV_STATUS vpn_check_file_list(const std::string& path, const char* service, VpnInitLog* log);
