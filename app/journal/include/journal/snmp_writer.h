// Selected log messages as SNMPv1 traps. The SNMP library is loaded at run
// time, so the event log works on systems without it.
#pragma once

#include <stdint.h>

#include <set>
#include <vector>

#include "basekit/locks.h"
#include "journal/log_catalogue.h"
#include "journal/snmp_enterprise.h"
#include "strbuf.h"

#ifndef LPCFG_NETPEER_DEFINED
#define LPCFG_NETPEER_DEFINED
namespace LPCFG {
// A network peer of the policy; the event log reads these two fields.
struct netpeer_t {
    uint32_t address = 0;  // IPv4, host order; 0: not given
    uint16_t port = 0;     // host order
};
}  // namespace LPCFG
#endif

struct netsnmp_functions_t;

class JOURNAL_API TNetsnmpLoader {
public:
    TNetsnmpLoader();
    ~TNetsnmpLoader();
    TNetsnmpLoader(const TNetsnmpLoader&) = delete;
    TNetsnmpLoader& operator=(const TNetsnmpLoader&) = delete;

    bool Load();
    void Unload();
    // Addresses and ports in host order.
    bool open_session(uint32_t local_address, uint16_t local_port, uint32_t receiver_address, uint16_t receiver_port);
    void close_session();
    bool is_session_open() const;
    void send_log_trap(long code, const char* text, unsigned length);

    // The library files tried in turn: the run-time package's versioned name
    // first (a production host has no development package, so no
    // unversioned link), then the unversioned one. Tests point them elsewhere.
    static const char* versioned_library_name;
    static const char* library_name;

private:
    netsnmp_functions_t* functions_;
    bool loaded_ = false;
};

class JOURNAL_API SnmpLogWriter : public basekit::ObjectLevelLockable {
public:
    struct log_msg_id_less {
        bool operator()(log_msg_id a, log_msg_id b) const { return a < b; }
    };

    SnmpLogWriter();
    ~SnmpLogWriter();

    bool Restart(const LPCFG::netpeer_t& local, const std::vector<LPCFG::netpeer_t>& receivers,
                 const std::vector<log_msg_id>& ids);
    void Stop();
    void WriteMessage(log_msg_bits bits, long time, const char* source, const char* text);

    // The SNMPv1 specific-trap number of a message.
    static long trap_code(log_msg_id id);

private:
    TNetsnmpLoader loader_;
    bool all_ = false;
    std::set<log_msg_id, log_msg_id_less> ids_;
    strbuf_t<1024> text_;
};

namespace elog {
JOURNAL_API SnmpLogWriter& snmp_writer();
JOURNAL_API bool SetSnmpParams(const LPCFG::netpeer_t& local, const std::vector<LPCFG::netpeer_t>& receivers,
                               const std::vector<log_msg_id>& ids);
JOURNAL_API void ClearSnmpParams();
// The trap community; "morvek" unless changed.
JOURNAL_API void SetSnmpCommunity(const char* community);
}  // namespace elog
