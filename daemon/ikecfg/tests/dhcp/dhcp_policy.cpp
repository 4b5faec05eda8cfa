/*
 * Puts a small embedded policy into force for the lifetime of one object and takes it out again.
 * The constructor clears old passive leases, installs the default server operations and registers
 * the address server before it parses, because parsing already asks that server for the DHCP pool.
 * Only a policy that parsed is swapped in, and the destructor clears the active policy before it
 * unregisters the server.
 */
#include "dhcp_policy.h"

#include <string.h>

#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "policy/lp_cfg.h"
#include "policy_parse_support.h"

namespace dt {

namespace {

const char* const kPolicy = R"(header h ( )
filter f1 ( peer = netobj ( ip = 10.8.1.0/24 ) rules = (r1) )
rule_ipsec r1 ( keyman = k1 cfg_pool = ip_pool ( dhcp = TRUE ) )
rule_isakmp k1 ( keyman = ike1 )
proto_ike ike1 ( auth_mm = a1 transforms = t )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 )
auth_ike_key a1 ( id_remote = ipsecid ( name_host = "one.example" ) secret = s )
)";

}  // namespace

PolicyWithDhcpPool::PolicyWithDhcpPool() {
    lp_ikecfg_server_clearall_passive();
    ikecfg_server_ops() = ikecfg_server_default_ops();
    LPCFG::ike_cfg_server_register(LPCFG::ike_cfg_server_instance());
    LPCFG::lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics_, pt::kParseNoon);
    parsed_ = policy != nullptr;
    if (parsed_) LPCFG::swap(policy, nullptr, nullptr);
}

PolicyWithDhcpPool::~PolicyWithDhcpPool() {
    // Releases the DHCP leases and waits for their tasks.
    LPCFG::clearall(0);
    LPCFG::ike_cfg_server_register(nullptr);
    lp_ikecfg_server_clearall_passive();
}

IKE_RULE_ID PolicyWithDhcpPool::rule() const {
    LPCFG_read_lock lock;
    for (const LPCFG::rule_isakmp_t* r : lp_cfg_get_isakmp_rules())
        if (r->name == "k1") return r->id;
    return IKE_RULE_ID_INVALID;
}

uint32_t PolicyWithDhcpPool::status(uint64_t idref) {
    // The callback overwrites this through the context pointer; if it is not run, all ones remain.
    uint32_t out = ~0u;
    LPCFG::ike_cfg_server_mon_access_param(
        idref,
        [](void* context, const ikecfg_params_info_t& lease) { *static_cast<uint32_t*>(context) = lease.mon_status; },
        &out);
    return out;
}

}  // namespace dt
