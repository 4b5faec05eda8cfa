// The lease monitor (bridge module 22): per bridge session, the keys of the
// leases created and of those gone since the session's previous list
// (command 1; every current lease the first time), and the record of one
// lease by its key (command 2). A lease's key, its idref, is the cookie.
#pragma once

#include <stdint.h>

#include <string>

#include "cmdlink/server.h"
#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "mon/enum_cookies.h"
#include "policy/lp_cfg_types.h"

namespace MON {
namespace IKECFG {

// The monitor's listener base of module 22.
class CommandListener : public ::CommandListener {
public:
    explicit CommandListener(ModuleIdType module) : ::CommandListener(module) {}
    ~CommandListener() override {}
    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override = 0;
};

}  // namespace IKECFG
}  // namespace MON

class IKECFG_CmdListener : public MON::IKECFG::CommandListener {
public:
    enum Command : long { LIST = 1, ITEM = 2 };

    // Registers itself under module 22; a refused registration (the module
    // taken) leaves it unregistered, and then it removes nothing at its end.
    IKECFG_CmdListener();
    ~IKECFG_CmdListener() override;

    // LIST answers the created and the deleted keys (true); ITEM reads a u64
    // key and answers its record, false when no lease has it or when the
    // request is shorter than 8 bytes (refused before any lease is looked
    // at; the connection goes on); other commands: false.
    [[nodiscard]] bool ExecCommand(BridgeSession& session, long command, const std::string& in,
                                   std::string& out) override;
    // Drops the session's lists.
    void OnCloseSession(BridgeSession* session) override;

    // A lease was created, or is gone: every session that has listed once
    // gets the key in its next list. Callers may hold the lease lock.
    void lease_created(uint64_t idref) { cookies_.created(idref); }
    void lease_deleted(uint64_t idref) { cookies_.deleted(idref); }

    bool registered() const { return registered_; }

private:
    MON::EnumCookies<unsigned long long> cookies_;
    bool registered_ = false;
};

// The listener of the process, made and registered while the program loads.
extern IKECFG_CmdListener g_ikecfg_listener;

// Wires the listener's lease-created and lease-removed handlers into the
// store's table (the daemon's start; a test's setup).
void ike_cfg_monitor_attach(ikecfg_server_ops_t& ops);

// The record of command 2 appended to `out`: address, key, peer identity,
// peer address, fetched flag, status, request and free time, rule text. The
// rule text is composed under the policy's read lock.
void ike_cfg_monitor_write_record(const ikecfg_params_info_t& lease, std::string& out);

// The rule text of a lease whose ISAKMP rule is `rule` ("INVALID RULE" for
// none): the rule's name, ": " and its pool ("no pool", "empty pool", the
// first range, or the DHCP form with its server and DNS addresses).
std::string ike_cfg_monitor_rule_text(const LPCFG::rule_isakmp_t* rule);
