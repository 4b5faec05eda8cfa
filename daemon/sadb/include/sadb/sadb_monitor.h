// The IPsec SA monitor listeners: bridge module 3 (the monitor tool: list,
// read, delete and rekey bundles, statistics) and module 18 (the SNMP
// agent's table of SA pairs).
#pragma once

#include <stdint.h>

#include <string>

#include "cmdlink/server.h"
#include "mon/enum_cookies.h"
#include "sadb/sadb_storage.h"

namespace LPSADB {

// Reads of the kernel's per-SA counters by SA index (tests put their own).
extern bool (*kernel_in_stat_get)(uint32_t sa_idx, uint8_t out[IN_STAT_SIZE]);
extern bool (*kernel_out_stat_get)(uint32_t sa_idx, uint8_t out[OUT_STAT_SIZE]);
// The dispatcher's 160-byte statistics. The kernel calls need the link up.
extern bool (*kernel_disp_stat_get)(uint8_t* out);

class IPsecSAInfoCmdListener : public CommandListener, public bundle_observer_t {
public:
    IPsecSAInfoCmdListener();
    ~IPsecSAInfoCmdListener() override;

    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;
    void OnCloseSession(BridgeSession* session) override;

    void bundle_created(uint32_t index) override { list_.created(index); }
    void bundle_deleted(uint32_t index) override { list_.deleted(index); }

private:
    [[nodiscard]] bool delete_bundle(uint32_t index);
    [[nodiscard]] bool rekey_bundle(uint32_t index);

    MON::EnumCookies<uint32_t> list_;
};

class SnmpIPsecSAInfoCmdListener : public CommandListener {
public:
    SnmpIPsecSAInfoCmdListener();
    ~SnmpIPsecSAInfoCmdListener() override;

    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;
};

// The bundle record of module 3 command 14; false when no bundle has the index.
[[nodiscard]] bool write_bundle_record(uint32_t index, std::string& out);

// Create and register both listeners (module 3, then 18), and take them down.
void IPsecSAInfoCmdListener_init();
void IPsecSAInfoCmdListener_finit();
IPsecSAInfoCmdListener* sa_listener();

}  // namespace LPSADB
