// The installed-file check at start. Unlike the file tools, which only warn,
// the daemon refuses to start on a missing or unreadable file, an empty
// list or a line it could not read.
#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "basekit/hash_file_checker.h"
#include "frame/integrity_check.h"
#include "frame/service_frame.h"
#include "frame/stages.h"
#include "frame/vpn_init.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "prodinfo.h"

namespace {

const char kHashListName[] = "filelist.hash";
// The hash list reader's line limit; a longer line would end the list early.
const size_t kHashListLineMax = 4128;

std::string file_io_report(const HashFileChecker::FileIOException& e) {
    return "\nFileIO Error: " + e.message + " File-[" + e.fileName + "] ErrCode- " + std::to_string(e.errCode);
}

// The number of the first line over the limit, 0 when there is none.
size_t overlong_line(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    for (size_t number = 1; std::getline(in, line); ++number)
        if (line.size() > kHashListLineMax) return number;
    return 0;
}

// Empty when every listed file is intact.
std::string check_report(const std::string& path) {
    if (const size_t line = overlong_line(path))
        return file_io_report(HashFileChecker::FileIOException(
            0, path, "HashList format error: line " + std::to_string(line) + " is too long"));
    std::ostringstream report;
    HashFileChecker::Statistics stats;
    int result;
    try {
        result = HashFileChecker::CheckFiles(path.c_str(), report, &stats);
    } catch (const HashFileChecker::FileIOException& e) {
        return file_io_report(e);
    } catch (...) {
        return "Unhandled exception in FileChecker\n";
    }
    if (result != 0 || stats.notFound != 0 || stats.notAccessed != 0) return report.str();
    if (stats.processed == 0) return "The hash list names no file: " + path + "\n";
    return std::string();
}

}  // namespace

MRV_STATUS VPN_Files_Checking(const char* service, VpnInitLog* log) {
    return vpn_check_file_list(std::string(agentBinDir()) + kHashListName, service, log);
}

MRV_STATUS vpn_check_file_list(const std::string& path, const char* service, VpnInitLog* log) {
    std::string report = check_report(path);
    if (report.empty()) {
        TLogMessage(LOG_MSG_SYSTEM_PRODUCTS_FILES_INTEGRITY_VERIFIED, no_log_ident());
        return MRV_OK;
    }
    if (log != nullptr) {
        log->log_done_init(MRV_START_FAILED);
        log->log("Files checking failed: ", (path + "\n" + report).c_str());
    }
    system_log_error_msg(report.c_str());
    std::replace(report.begin(), report.end(), '\r', ' ');
    std::replace(report.begin(), report.end(), '\n', ',');
    TLogMessage(LOG_MSG_SYSTEM_VPN_SERVICE_NOT_STARTED_ERROR_CHECKING_PRODUCT, no_log_ident())
        .addStr(service)
        .addStr(report);
    return MRV_START_FAILED;
}

MRV_STATUS x_check_integrity() { return VPN_Files_Checking(service_name, g_initlog); }
