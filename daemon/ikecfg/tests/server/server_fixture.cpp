/*
 * Runs the configuration server against a parsed test policy, with its DHCP, cluster, monitor and
 * clock operations replaced by recorders. A test asks or releases through the fixture, the server
 * calls the recording functions, and these append text lines to one shared recorder that the test
 * compares. DHCP requests are not answered at once: query and callback are kept until
 * answer_dhcp() delivers a result, so the query must still exist then. SetUp() and TearDown() must
 * come in pairs, as the policy, the store, the settings and the operation table are global.
 */
#include "server_fixture.h"

#include <stdio.h>
#include <string.h>

#include <set>

#include "hexcodec.h"
#include "ip4text.h"
#include "ike/ike_wire.h"
#include "policy/lp_cfg.h"
#include "lease_policy.h"
#include "settingstore/server.h"

namespace ikt {

namespace {

// Shared by all the functions below, which receive no context argument and so have no other way to
// reach the running test.
Neighbours g_neighbours;

void record(const std::string& line) { g_neighbours.calls.push_back(line); }

void dhcp_request(const uint64_t& idref, uint32_t server, uint32_t prefaddr, IkeQueryGetIkeCfgParams& query,
                  ikecfg_dhcp_fetch_cb_t callback) {
    record("dhcp request " + std::to_string(idref) + " " + dotted(server) + " " + dotted(prefaddr));
    // Only the latest request is kept; a second one before the answer replaces the first. The
    // pointer does not own the query.
    g_neighbours.dhcp_query = &query;
    g_neighbours.dhcp_callback = callback;
}
void dhcp_release(const uint64_t& idref, uint32_t server, uint32_t addr, const TLogIdent&) {
    record("dhcp release " + std::to_string(idref) + " " + dotted(server) + " " + dotted(addr));
}
void dhcp_clear() { record("dhcp clear"); }
void ha_export(const ikecfg_params_t& lease) {
    record("export " + std::to_string(lease.idref) + " " + dotted(lease.ip));
}
void ha_delete(const ikecfg_params_t& lease) { record("delete " + std::to_string(lease.idref)); }
void ha_clear() { record("clear"); }
// Read on each call, so a test can switch the node to passive in the middle of a case.
uint32_t ha_mode() { return g_neighbours.mode; }
void mon_add(uint64_t idref) { record("mon add " + std::to_string(idref)); }
void mon_del(uint64_t idref) { record("mon del " + std::to_string(idref)); }
uint32_t clock_now() { return g_neighbours.now; }

}  // namespace

std::string dotted(uint32_t address) { return ip4text::format(address); }

// Encodes the bytes as they lie in memory: on a little-endian machine 7 gives 0700000000000000.
std::string hex(uint64_t idref) { return hexcodec::encode(&idref, sizeof idref); }

bool CfgQuery::addParam(IkeQueryParam kind, int item, const uint8_t* data, uint32_t length) {
    // The length is checked before four bytes are read. Anything else is recorded as a bad entry,
    // which makes the comparison of the attributes fail with the kind and length in view.
    if (kind != IKE_QP_CFG_ATTRIBUTES || length != 4) {
        attributes.push_back("bad " + std::to_string(kind) + "/" + std::to_string(length));
        return false;
    }
    attributes.push_back(std::to_string(item) + ":" + dotted(ikeGet32(data)));
    return true;
}

std::vector<std::string> Neighbours::of(const std::string& kind) const {
    std::vector<std::string> out;
    for (const std::string& c : calls)
        if (c.compare(0, kind.size() + 1, kind + " ") == 0 || c == kind) out.push_back(c);
    return out;
}

Neighbours& neighbours() { return g_neighbours; }

ikecfg_server_ops_t recording_ops() {
    // Value-initialised, so an operation that is not set below is null and not a random address.
    ikecfg_server_ops_t ops{};
    ops.dhcp_request_params_async = dhcp_request;
    ops.dhcp_release_params_async = dhcp_release;
    ops.dhcp_clear_params = dhcp_clear;
    ops.ha_export_params = ha_export;
    ops.ha_delete_params = ha_delete;
    ops.ha_clear_params = ha_clear;
    ops.ha_get_mode = ha_mode;
    ops.mon_add_param = mon_add;
    ops.mon_del_param = mon_del;
    ops.now = clock_now;
    return ops;
}

void LeaseStore::SetUp() {
    std::string diagnostics;
    LPCFG::lsp_t* policy =
        lp_cfg_parse_at(ikecfg_test::kLeasePolicy, strlen(ikecfg_test::kLeasePolicy), &diagnostics, pt::kParseNoon);
    ASSERT_NE(policy, nullptr) << diagnostics;
    LPCFG::swap(policy, nullptr, nullptr);
    // Both settings are saved before they are changed, for TearDown() to put back.
    verbose_ = LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue();
    most_unused_ = LPARAMS::server.IKE.IKECFG_MOST_UNUSED.getValue();
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(true);
    // The store is emptied before the recorder is renewed and the log taken, so the clean-up
    // leaves no lines in what the test will compare.
    lp_ikecfg_server_clearall_passive();
    g_neighbours = Neighbours();
    ikecfg_server_ops() = recording_ops();
    log_.take();
}

void LeaseStore::TearDown() {
    // Must come before the store is cleared, since an empty store would have nothing left to
    // check.
    EXPECT_EQ(broken_invariants(), std::vector<std::string>{}) << "the store at the end of the case";
    lp_ikecfg_server_clearall_passive();
    ikecfg_server_ops() = ikecfg_server_default_ops();
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(verbose_);
    LPARAMS::server.IKE.IKECFG_MOST_UNUSED.setValue(most_unused_);
    // The policy goes last, after the leases that refer to its rules.
    LPCFG::clearall(0);
}

IKE_RULE_ID LeaseStore::rule(const char* name) {
    LPCFG_read_lock lock;
    for (const LPCFG::rule_isakmp_t* r : lp_cfg_get_isakmp_rules())
        if (r->name == name) return r->id;
    ADD_FAILURE() << "no rule " << name;
    // A function with a result cannot use ASSERT, so the failure is recorded and the caller goes
    // on with an invalid id.
    return IKE_RULE_ID_INVALID;
}

void LeaseStore::edit_pool(const char* name, const std::function<void(LPCFG::cfg_pool_t&)>& edit) {
    LPCFG_write_lock lock;
    // Edits the first rule of that name that has a pool, in place and under the write lock. A name
    // without a pool counts as a test failure, so edit_pool() cannot follow drop_pool() on the
    // same rule.
    for (LPCFG::rule_isakmp_t* r : lp_cfg_get_isakmp_rules())
        if (r->name == name && r->ikecfg_pool != nullptr) return edit(*r->ikecfg_pool);
    ADD_FAILURE() << "no pool in rule " << name;
}

void LeaseStore::set_range(const char* name, range_t range) {
    edit_pool(name, [&](LPCFG::cfg_pool_t& pool) {
        // Needs a pool with at least one range. Any further ranges stay as they are.
        pool.ip[0].first = range.first;
        pool.ip[0].last = range.last;
    });
}

void LeaseStore::drop_pool(const char* name) {
    LPCFG_write_lock lock;
    for (LPCFG::rule_isakmp_t* r : lp_cfg_get_isakmp_rules())
        if (r->name == name) r->ikecfg_pool = nullptr;
}

uint32_t LeaseStore::ask(uint64_t idref, const char* rule_name) {
    // The query dies on return, so this is for address pools. Where a DHCP answer is to follow,
    // ask_kept() must be used.
    CfgQuery query(idref, rule(rule_name));
    LPCFG::queryGetIkeCfgParams(query);
    for (const std::string& a : query.attributes)
        if (a.compare(0, 2, "1:") == 0) {
            unsigned b[4] = {0, 0, 0, 0};
            sscanf(a.c_str() + 2, "%u.%u.%u.%u", &b[0], &b[1], &b[2], &b[3]);
            return b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3];
        }
    return 0;
}

void LeaseStore::release(uint64_t idref, uint32_t at) {
    // Zero keeps the current time. Another value also stays in force for the steps that follow.
    if (at != 0) g_neighbours.now = at;
    LPCFG::lpIkeCfgServerReleaseParams(idref, "IKE SA removed", no_log_ident());
}

std::unique_ptr<ikecfg_params_info_t> LeaseStore::lease(uint64_t idref) {
    // Stays null when the store has no such lease, as the callback that fills it is then not run.
    // The caller owns the copy, so it does not follow later changes in the store.
    std::unique_ptr<ikecfg_params_info_t> copy;
    LPCFG::ike_cfg_server_mon_access_param(
        idref,
        [](void* context, const ikecfg_params_info_t& l) {
            static_cast<std::unique_ptr<ikecfg_params_info_t>*>(context)->reset(new ikecfg_params_info_t(l));
        },
        &copy);
    return copy;
}

bool LeaseStore::has_dhcp(uint64_t idref) {
    ikecfg_params_read_lock_t lock;
    auto it = lock.preffered_params().find(idref);
    // False for an unknown peer as well as for a lease without DHCP data.
    return it != lock.preffered_params().end() && it->second->dhcp != nullptr;
}

uint64_t LeaseStore::entry(uint32_t address) {
    ikecfg_params_write_lock_t lock;
    auto it = lock.pickout_addrs().find(address);
    // Returns 0 for an address without an entry, so tests must not use 0 as a peer. The lease
    // behind the entry is read here, which needs the entry to point at a living one.
    return it == lock.pickout_addrs().end() ? 0 : it->second->idref;
}

bool LeaseStore::answer_dhcp(uint64_t idref, uint32_t addr, uint32_t server) {
    if (g_neighbours.dhcp_callback == nullptr || g_neighbours.dhcp_query == nullptr) {
        ADD_FAILURE() << "no DHCP request to answer";
        return false;
    }
    IkeQueryGetIkeCfgParams& query = *g_neighbours.dhcp_query;
    // Forgotten before the callback runs, so one request can be answered once; a second answer is
    // reported as a test failure.
    g_neighbours.dhcp_query = nullptr;
    ikecfg_params_dhcp_t params;
    params.addr = addr;
    params.serveraddr = server;
    params.subnetmask = 0xFFFFFF00;
    params.broadcastaddr = addr | 0xFF;
    params.dnsaddrs = {0x0A000135};
    return g_neighbours.dhcp_callback(idref, query, params, no_log_ident());
}

void LeaseStore::set_dhcp(const char* name, bool dhcp) {
    edit_pool(name, [dhcp](LPCFG::cfg_pool_t& pool) {
        pool.dhcp = dhcp;
        // An address pool gets server 0, so no address from an earlier DHCP phase remains in it.
        pool.dhcp_server = dhcp ? kDhcpServer : 0;
    });
}

CfgQuery& LeaseStore::ask_kept(uint64_t idref, const char* rule_name) {
    // The fixture owns the query, which therefore outlives this call and can still take the DHCP
    // answer.
    kept_.emplace_back(idref, rule(rule_name));
    LPCFG::queryGetIkeCfgParams(kept_.back());
    return kept_.back();
}

void LeaseStore::fill_range(const char* rule_name) {
    std::set<uint32_t> given;
    // The numbers start at 100 to stay clear of the peers the tests use. The walk ends at the
    // first refusal, or after 300 peers.
    for (uint64_t peer = 100; peer < 400; ++peer) {
        const uint32_t got = ask(peer, rule_name);
        if (got == 0) break;
        // insert() reports false for an address already in the set, which would mean two peers
        // hold it at once.
        EXPECT_TRUE(given.insert(got).second) << dotted(got) << " given twice";
    }
    EXPECT_EQ(broken_invariants(), std::vector<std::string>{}) << "after filling the range";
}

std::vector<std::string> LeaseStore::traces() {
    std::vector<std::string> out;
    const std::string prefix = "LPCFG\tLOG_MSG_LP_CFG_INFO: ";
    // Taking the log removes the messages of other ids too, so traces() and texts() cannot both
    // report on the same step. Called for its effect alone, it empties the log.
    for (const std::string& t : pt::texts_of(log_.take(), LOG_MSG_LP_CFG_INFO_1ARG))
        out.push_back(t.compare(0, prefix.size(), prefix) == 0 ? t.substr(prefix.size()) : t);
    return out;
}

std::vector<std::string> LeaseStore::texts(log_msg_id id) { return pt::texts_of(log_.take(), id); }

std::vector<std::string> broken_invariants() { return lp_ikecfg_server_broken_invariants(); }

}  // namespace ikt
