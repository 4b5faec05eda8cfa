// tunneld_init.log: one line per stage, flushed after every write so that a
// start that hangs or crashes still shows how far it came.
#include <fcntl.h>
#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include "frame/vpn_init.h"
#include "journal/value_text.h"
#include "prodinfo.h"

namespace {
const char kStartLogName[] = "tunneld_init.log";
const mode_t kStartLogMode = 0640;
}  // namespace

std::string VpnInitLog::path() { return std::string(systemLogDir()) + kStartLogName; }

VpnInitLog::VpnInitLog(Mode mode) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Start ? O_TRUNC : O_APPEND);
    int fd = ::open(path().c_str(), flags, kStartLogMode);
    if (fd < 0) return;
    file_ = fdopen(fd, mode == Start ? "w" : "a");
    if (file_ == nullptr) ::close(fd);
}

VpnInitLog::~VpnInitLog() {
    if (file_ != nullptr) fclose(file_);
}

void VpnInitLog::write(const char* format, ...) {
    if (file_ == nullptr) return;
    va_list args;
    va_start(args, format);
    vfprintf(file_, format, args);
    va_end(args);
    fflush(file_);
}

void VpnInitLog::log(const char* prefix, const char* text) {
    std::string now;
    write("[%s] %s%s\n", TimeToString(time(nullptr), now).c_str(), prefix, text);
}

void VpnInitLog::logMsg(const char* text) {
    std::string now;
    write("[%s] %s\n", TimeToString(time(nullptr), now).c_str(), text);
}

void VpnInitLog::log_start_init(const char* name) {
    resultWritten_ = false;
    std::string now;
    write("[%s] initializing module %-30s", TimeToString(time(nullptr), now).c_str(), name);
}

void VpnInitLog::log_done_init(MRV_STATUS status) {
    if (resultWritten_) return;
    resultWritten_ = true;
    log_done_finit(status);
}

void VpnInitLog::log_start_finit(const char* name) {
    std::string now;
    write("[%s] finalizing module %-30s", TimeToString(time(nullptr), now).c_str(), name);
}

void VpnInitLog::log_done_finit(MRV_STATUS status) {
    if (status == 0)
        write("done\n");
    else
        write("failed. Error code 0x%x\n", static_cast<unsigned>(status));
}
