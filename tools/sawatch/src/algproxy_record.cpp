// The ALG proxy status record: its decoder and its field table.
#include "sawatch/algproxy_record.h"

#include "cmdlink/stream.h"
#include "sawatch/monitor_localizer.h"

namespace MON {
namespace ALGproxy {

namespace {

struct Field {
    const char* en;
    const char* ru;
    std::string status_t::*value;
};
// In print order, which is also the order of the strings on the wire but
// for the last log message (after the 32-bit value there).
const Field kFields[] = {
    {"Version", "Версия", &status_t::Version},
    {"BuildDate", "BuildDate", &status_t::BuildDate},
    {"Proto_ListenerPort", "Proto_ListenerPort", &status_t::Proto_ListenerPort},
    {"Proto_ActiveRequests", "Proto_ActiveRequests", &status_t::Proto_ActiveRequests},
    {"Proto_TotalRequests", "Proto_TotalRequests", &status_t::Proto_TotalRequests},
    {"Proto_AuthSystem", "Proto_AuthSystem", &status_t::Proto_AuthSystem},
    {"SystemLog_LogLevel", "SystemLog_LogLevel", &status_t::SystemLog_LogLevel},
    {"Console_LogLevel", "Console_LogLevel", &status_t::Console_LogLevel},
    {"SNMP_LogLevel", "SNMP_LogLevel", &status_t::SNMP_LogLevel},
    {"Last Log Message", "Last Log Message", &status_t::LastLogMessage},
};
constexpr size_t kWireStrings = 9;  // the strings before the 32-bit value

}  // namespace

void DecodeStatus(CommandStreamIn& in, status_t& out) {
    status_t s;
    for (size_t i = 0; i < kWireStrings; ++i) in >> s.*kFields[i].value;
    in >> s.reserved >> s.LastLogMessage >> s.started;
    out = std::move(s);
}

const char* StateText(const status_t& status) { return status.started ? "Started" : "Stopped"; }

std::vector<FieldRow> DetailRows(const std::string& id, const status_t& status) {
    std::vector<FieldRow> rows{FieldRow(id, StateText(status))};
    for (const Field& f : kFields)
        if (!(status.*f.value).empty()) rows.emplace_back(LC::getstr_EN_RU(f.en, f.ru), status.*f.value);
    return rows;
}

}  // namespace ALGproxy
}  // namespace MON
