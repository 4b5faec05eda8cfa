// The status an ALG proxy last reported to the daemon (module 23 command 8)
// and the rows the ALG proxy view prints from it. Nothing here talks to the
// daemon or to the console.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

class CommandStreamIn;

namespace MON {
namespace ALGproxy {

struct status_t {
    std::string Version;
    std::string BuildDate;
    std::string Proto_ListenerPort;
    std::string Proto_ActiveRequests;
    std::string Proto_TotalRequests;
    std::string Proto_AuthSystem;
    std::string SystemLog_LogLevel;
    std::string Console_LogLevel;
    std::string SNMP_LogLevel;
    uint32_t reserved = 0;  // sent by the proxy, shown by no view
    std::string LastLogMessage;
    bool started = false;  // only the byte 1 means started
};

// Reads one item reply into out. A reply that ends early throws
// CommandStreamError and leaves out as it was; bytes after the started
// byte are not read.
void DecodeStatus(CommandStreamIn& in, status_t& out);

// "Started" or "Stopped", the same in both languages.
const char* StateText(const status_t& status);

// One printed row (label, value): the first is (id, state), then every
// field that is not empty, with its label in the monitor's language.
typedef std::pair<std::string, std::string> FieldRow;
std::vector<FieldRow> DetailRows(const std::string& id, const status_t& status);

}  // namespace ALGproxy
}  // namespace MON
