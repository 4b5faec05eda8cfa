// The lease store's tests: an active policy with three ISAKMP rules (k1 and
// k2 with address pools, k3 without), a configuration query that records
// what the server adds and answers, a recording table of the server's
// neighbours on a fake clock, and the event log as the tests read it.
#pragma once

#include <stdint.h>

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ike/ike_neighbours.h"
#include "ike/ike_query.h"
#include "ikecfg/lp_cfg_ikecfg_server.h"
#include "peer_query.h"
#include "policy/lp_cfg_types.h"
#include "policy_log.h"
#include "policy_parse_support.h"

namespace ikt {

// A configuration query of a peer whose identity reference is `idref`,
// recording what the server adds and answers.
class CfgQuery : public ikecfg_test::PeerQuery {
public:
    using PeerQuery::PeerQuery;
    bool addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) override;
    void done(uint16_t code, int error) override {
        answers.push_back(std::to_string(code) + ":" + std::to_string(error));
    }

    // "type:a.b.c.d" per attribute, the value read in network order.
    std::vector<std::string> attributes;
    std::vector<std::string> answers;
};

// What the store asked of its neighbours, one line per call, in order:
// "export <idref> <ip>", "delete <idref>", "clear", "dhcp request <idref>
// <server> <prefaddr>", "dhcp release <idref> <server> <addr>", "dhcp clear",
// "mon add <idref>", "mon del <idref>" (idref in decimal, addresses dotted).
struct Neighbours {
    std::vector<std::string> calls;
    uint32_t now = 1000;
    uint32_t mode = 0;
    // The last DHCP request: its query and the callback that completes it.
    IkeQueryGetIkeCfgParams* dhcp_query = nullptr;
    ikecfg_dhcp_fetch_cb_t dhcp_callback = nullptr;
    // The calls of one kind ("export", "dhcp release", ...).
    std::vector<std::string> of(const std::string& kind) const;
};
// The recorder the installed table writes to.
Neighbours& neighbours();
// The recording table (what ikecfg_server_ops() holds in the fixture).
ikecfg_server_ops_t recording_ops();

std::string dotted(uint32_t address);

struct range_t {
    uint32_t first, last;
};

class LeaseStore : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The id of the active policy's ISAKMP rule of that name.
    static IKE_RULE_ID rule(const char* name);
    // Changes the pool of the rule under the policy's write lock (drop_pool:
    // the rule loses its pool); every test starts from a freshly parsed policy.
    static void edit_pool(const char* name, const std::function<void(LPCFG::cfg_pool_t&)>& edit);
    static void set_range(const char* name, range_t range);
    static void drop_pool(const char* name);

    // One configuration query of the peer under the rule: the address added
    // (0 when none).
    uint32_t ask(uint64_t idref, const char* rule_name = "k1");
    void release(uint64_t idref, uint32_t at = 0);
    // The lease's copy, or none.
    static std::unique_ptr<ikecfg_params_info_t> lease(uint64_t idref);
    static bool has_dhcp(uint64_t idref);
    // The lease bound to the address entry, 0 when the address has none.
    static uint64_t entry(uint32_t address);
    // Hands the last DHCP request (its query still alive: the test's own) the
    // server's answer; the callback's result.
    bool answer_dhcp(uint64_t idref, uint32_t addr, uint32_t server);
    // The rule's pool becomes a DHCP pool of kDhcpServer (true), or an
    // address pool again (false), as a policy change that keeps SAs leaves it.
    static void set_dhcp(const char* name, bool dhcp);
    // One configuration query of the peer under the rule, kept by the
    // fixture until the case ends, so that answer_dhcp may complete it.
    CfgQuery& ask_kept(uint64_t idref, const char* rule_name);
    // New peers (idref 100 and up) ask under the rule until one gets no
    // address, whose search walks every entry of the range: each address
    // goes out once and the store's invariants hold.
    void fill_range(const char* rule_name = "k1");

    // The 361 texts since the last call, without the catalogue's prefix.
    std::vector<std::string> traces();
    std::vector<std::string> texts(log_msg_id id);

    pt::PolicyLog log_;
    bool verbose_ = false, most_unused_ = true;
    std::list<CfgQuery> kept_;
};

constexpr uint32_t kDhcpServer = 0x0A000901;  // 10.0.9.1

// The reference's eight bytes in memory order, as the traces print it.
std::string hex(uint64_t idref);

// The store's invariants, as texts of what is broken (empty: none; see
// lp_ikecfg_server_broken_invariants). Every case of the fixture ends with
// them checked.
std::vector<std::string> broken_invariants();

}  // namespace ikt
