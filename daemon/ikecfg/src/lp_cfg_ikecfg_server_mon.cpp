// Bridge module 22: the lease monitor's list protocol over the lease store
// and the record of one lease by its key.
#include "ikecfg/lp_cfg_ikecfg_server_mon.h"

#include <vector>

#include "cmdlink/protocol.h"
#include "cmdlink/stream.h"
#include "ip4text.h"
#include "policy/lp_cfg.h"

namespace {

// The callback of command 2: runs under the lease lock.
void ike_cfg_monitor_access_param_(void* context, const ikecfg_params_info_t& lease) {
    ike_cfg_monitor_write_record(lease, *static_cast<std::string*>(context));
}

void append_range(const LPCFG::IPRange_t& range, std::string& text) {
    text += ip4text::format(range.first);
    text += "..";
    text += ip4text::format(range.last);
}

}  // namespace

IKECFG_CmdListener g_ikecfg_listener;

IKECFG_CmdListener::IKECFG_CmdListener() : MON::IKECFG::CommandListener(bridge::module::IkeConfig) {
    // Registered at load, before the bridge server opens; a duplicate must
    // not end the program while it loads.
    try {
        AddCommandListener(this);
        registered_ = true;
    } catch (...) {
        registered_ = false;
    }
}

IKECFG_CmdListener::~IKECFG_CmdListener() {
    if (registered_) DelCommandListener(this);
    registered_ = false;
}

bool IKECFG_CmdListener::ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) {
    switch (command) {
        case LIST: {
            std::vector<unsigned long long> created, deleted;
            if (!cookies_.take(&session, created, deleted)) {
                // A new session gets every current lease; asked with the
                // cookie lock released, as the lease lock comes first.
                std::vector<uint64_t> all;
                LPCFG::ike_cfg_server_mon_list_params(all);
                created.assign(all.begin(), all.end());
            }
            CommandStreamOut stream(out);
            stream << created << deleted;
            return true;
        }
        case ITEM: {
            CommandStreamIn stream(in);
            uint64_t idref = 0;
            try {
                stream >> idref;
            } catch (const CommandStreamError&) {
                // A short key is this command's failure: escaping, it would
                // end the connection.
                return false;
            }
            std::string record;
            if (!LPCFG::ike_cfg_server_mon_access_param(idref, &ike_cfg_monitor_access_param_, &record)) return false;
            out += record;
            return true;
        }
        default: return false;
    }
}

void IKECFG_CmdListener::OnCloseSession(BridgeSession* session) { cookies_.forget(session); }

void ike_cfg_monitor_attach(ikecfg_server_ops_t& ops) {
    ops.mon_add_param = &LPCFG::ike_cfg_server_mon_add_param_handler;
    ops.mon_del_param = &LPCFG::ike_cfg_server_mon_del_param_handler;
}

void ike_cfg_monitor_write_record(const ikecfg_params_info_t& lease, std::string& out) {
    CommandStreamOut stream(out);
    stream << lease.ip << lease.idref << lease.ike_id_remote << lease.ike_ip_remote
           << static_cast<uint8_t>(lease.is_fetched ? 1 : 0) << static_cast<uint32_t>(lease.mon_status)
           << lease.request_time << lease.free_time;
    std::string rule_text;
    {
        LPCFG_read_lock policy;
        rule_text = ike_cfg_monitor_rule_text(lp_cfg_get_rule_isakmp_by_id(lease.ikerule));
    }
    stream << rule_text;
}

std::string ike_cfg_monitor_rule_text(const LPCFG::rule_isakmp_t* rule) {
    if (rule == nullptr) return "INVALID RULE";
    std::string text = rule->name + ": ";
    const LPCFG::cfg_pool_t* pool = rule->ikecfg_pool;
    if (pool == nullptr) return text + "no pool";
    if (pool->dhcp) {
        if (!pool->ip.empty()) append_range(pool->ip.front(), text);
        text += " (DHCP";
        if (pool->dhcp_server != 0) text += ": " + ip4text::format(pool->dhcp_server);
        for (size_t i = 0; i < pool->dns.size(); ++i) {
            text += i == 0 ? ", DNS: " : ", ";
            text += ip4text::format(pool->dns[i]);
        }
        return text + ")";
    }
    if (pool->ip.empty()) return text + "empty pool";
    append_range(pool->ip.front(), text);
    return text;
}

namespace LPCFG {

void ike_cfg_server_mon_add_param_handler(uint64_t idref) { g_ikecfg_listener.lease_created(idref); }

void ike_cfg_server_mon_del_param_handler(uint64_t idref) { g_ikecfg_listener.lease_deleted(idref); }

}  // namespace LPCFG
