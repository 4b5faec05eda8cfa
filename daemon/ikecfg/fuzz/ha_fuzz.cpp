// Received lease messages 1 to 3 from arbitrary bytes, through the cluster
// library's receiver and the address server's listeners, on a real lease
// store over a policy with two pools. Input: the datagram from byte 1 on
// (byte 0 is the kind the transport saw; the receiver takes listener
// messages only). After each message the store must still hold its
// invariants (lp_ikecfg_server_broken_invariants).
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "clustersync/hamulticast.h"
#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "ikecfg/lp_cfg_ikecfg_server_ha.h"
#include "policy/lp_cfg.h"
#include "settingstore/server.h"

namespace {

const char* const kPolicy = R"(header h ( )
filter f1 ( peer = netobj ( ip = 10.8.1.0/24 ) rules = (r1) )
rule_ipsec r1 ( keyman = k1 cfg_pool = ip_pool ( ip = 10.0.0.1 .. 10.0.0.3 ) )
rule_ipsec r2 ( keyman = k2 )
rule_isakmp k1 ( keyman = ike1 )
rule_isakmp k2 ( remote = netpeer ( ip = 192.0.2.2 ) keyman = ike1 )
proto_ike ike1 ( auth_mm = a1 transforms = t )
params_ike t ( cipher = AES-CBC-K128 hash = SHA1 group = MODP_1024 )
auth_ike_key a1 ( id_remote = ipsecid ( name_host = "one.example" ) secret = s )
)";

bool start() {
    std::string diagnostics;
    LPCFG::lsp_t* policy = lp_cfg_parse_at(kPolicy, strlen(kPolicy), &diagnostics, 1709553600);
    if (policy == nullptr) __builtin_trap();
    LPCFG::swap(policy, nullptr, nullptr);
    // The senders go through the cluster library, which sends nothing while
    // the node takes no part in a cluster; the traces are composed too.
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    return true;
}

void check_invariants() {
    const std::vector<std::string> broken = lp_ikecfg_server_broken_invariants();
    if (broken.empty()) return;
    for (const std::string& b : broken) fprintf(stderr, "broken: %s\n", b.c_str());
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool started = start();
    if (!started || size < 1) return 0;
    std::vector<uint8_t> datagram(data, data + size);
    datagram[0] = HA::KIND_MESSAGE;
    HA::g_multicastReceiver.received(datagram.data(), (uint32_t)datagram.size());
    check_invariants();
    // A lease held now goes out as message 1 and comes back the same.
    {
        ikecfg_params_read_lock_t lock;
        for (const auto& entry : lock.preffered_params()) {
            const std::vector<uint8_t> once = lp_ikecfg_server_ha_write_params_(*entry.second);
            if (once != lp_ikecfg_server_ha_write_params_(*entry.second)) __builtin_trap();
        }
    }
    // The store stays small: a passive node's clear now and then.
    if (data[0] == 0xFF) lp_ikecfg_server_clearall_passive();
    return 0;
}
