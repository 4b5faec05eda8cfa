// The filter database against the real packet module host: default-policy
// and autopass filters, loading and activating a policy's filters, bundles,
// and the waits for the module's destroy events.
#include <arpa/inet.h>
#include <signal.h>

#include <algorithm>

#include "filtdb_fixture.h"
#include "policy/lp_cfg.h"
#include "settingstore/server.h"

using ft::countOf;
using ft::FiltdbHost;
using ft::moduleHas;
using ft::names;

namespace {

// Upper bound of a range that takes every address or every key: with 0 as the lower bound it
// covers the whole 32-bit space.
const uint32_t kAll = 0xFFFFFFFFu;

// What the database believes is loaded. The set drops the list's order, so the test that cares
// about the order reads names() directly.
std::set<std::string> liveAux() {
    auto v = names(g_filtdb.static_list);
    return std::set<std::string>(v.begin(), v.end());
}

// The module's own view, got by asking it for the cookie of each entry in the aux table instead of
// reading static_list. Comparing this with liveAux() shows up a filter that one side holds and the
// other does not.
std::set<std::string> moduleAux() {
    std::set<std::string> s;
    for (int i = 0; i < AUX_COUNT; i++)
        if (moduleHas(g_filtdb.aux[i].cookie)) s.insert(g_filtdb.aux[i].name);
    return s;
}

// Builds a PASS filter for one peer address derived from the id: id 11 gives 0x0A00000B,
// 10.0.0.11. Different ids therefore give filters with different selectors. No local net object is
// set.
LPCFG::cfg_filter_t policyFilter(const std::string& name, uint32_t id) {
    LPCFG::cfg_filter_t f;
    f.name = name;
    f.id = FILTER_ID(id);
    f.verdict = IPSEC_RULE_ID_PASS;
    LPCFG::netobj_t peer;
    LPCFG::IPRange_t r;
    r.first = 0x0A000000 + id;
    r.last = r.first;
    peer.ip.push_back(r);
    f.peer.push_back(peer);
    return f;
}

// The pointers go into the caller's vector, and a load writes filtdb_info through them. The vector
// must therefore stay alive and must not grow while they are in use.
std::vector<LPCFG::cfg_filter_t*> ptrs(std::vector<LPCFG::cfg_filter_t>& v) {
    std::vector<LPCFG::cfg_filter_t*> p;
    for (auto& f : v) p.push_back(&f);
    return p;
}

// Copies the cookies from the head of the list, so that a later state can be compared with an
// earlier one even after entries are freed. It takes g_filtdb_lock itself: do not call it with
// that lock held, as a std::shared_mutex must not be locked twice by one thread.
std::vector<uint32_t> cookies(const filt_list_t& l) {
    std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
    std::vector<uint32_t> v;
    for (const filter_info_t* e : l.items) v.push_back(e->cookie);
    return v;
}

// Index of the first match, or v.size() when the name is absent. The callers use that value to
// tell a missing filter from a loaded one.
size_t position(const std::vector<std::string>& v, const std::string& name) {
    return static_cast<size_t>(std::find(v.begin(), v.end(), name) - v.begin());
}

}  // namespace

TEST_F(FiltdbHost, TheModulesDefaultPolicyCodeChoosesTheDefaultPolicyFilters) {
    const std::set<std::string> drop = {"ddp drop all"};
    const std::set<std::string> dhcp = {"ddp drop all", "ddp pass boot clnt", "ddp pass boot serv"};
    const std::set<std::string> pass = {"ddp pass all"};
    struct {
        uint32_t code;
        std::set<std::string> loaded;
    } cases[] = {{1, dhcp}, {0, drop}, {2, pass}, {1, dhcp}, {0, drop}};
    // The codes run 1, 0, 2, 1, 0, so code 1 is applied first to the starting state and later over
    // the filters of code 2. A filter left over from the previous code would show up in the exact
    // set comparisons.
    for (const auto& c : cases) {
        ASSERT_TRUE(mrv_ldef_set(c.code));
        EXPECT_TRUE(lp_filtdb_activate_ddp());
        EXPECT_EQ(liveAux(), c.loaded) << c.code;
        // Every unload waited for its destroy event: the module holds exactly these.
        EXPECT_EQ(moduleAux(), c.loaded) << c.code;
        EXPECT_EQ(countOf(g_filtdb.unloading_list), 0u);
    }
    const filter_info_t* clnt = filtdb_aux(AUX_DDP_BOOT_CLNT);
    ASSERT_EQ(clnt->sel.ranges.size(), 2u);
    // A key holds the protocol in its top byte and the port in its low 16 bits: 17u << 24 | 68 is
    // 0x11000044, UDP port 68. Equal lower and upper keys mean exactly that port.
    EXPECT_EQ(clnt->sel.ranges[1].key_from, 17u << 24 | 68);
    EXPECT_EQ(clnt->sel.ranges[1].key_to, 17u << 24 | 68);
}

TEST_F(FiltdbHost, AutopassFiltersLoadedBeforeTheDefaultPolicyAreReloadedAfterIt) {
    ft::FixedInterfaces none({}, {});
    ASSERT_TRUE(lp_filtdb_autopass_dns_reload(__log_level{1}));
    // No local address: the DNS filter accepts any local address.
    const sel_block_t& dns = filtdb_aux(AUX_DNS)->sel;
    // The first split ranges describe the peer, the rest the local side. Here ranges 0 and 1 are
    // port 53 over UDP (0x11000035) and TCP (0x06000035), and ranges 2 and 3 are local.
    ASSERT_EQ(dns.split, 2u);
    ASSERT_EQ(dns.ranges.size(), 4u);
    EXPECT_EQ(dns.ranges[0].key_from, 17u << 24 | 53);
    EXPECT_EQ(dns.ranges[1].key_to, 6u << 24 | 53);
    EXPECT_EQ(dns.ranges[2].addr_from, 0u);
    EXPECT_EQ(dns.ranges[2].addr_to, kAll);
    EXPECT_EQ(filtdb_aux(AUX_DNS)->log_level, 1);

    // The DNS filter is already loaded at this point, so the activation has to bring it back after
    // the default-policy filters. The list is read from its head, where the latest push stands,
    // hence DNS must have the smaller index.
    ASSERT_TRUE(mrv_ldef_set(0));
    ASSERT_TRUE(lp_filtdb_activate_ddp());
    auto order = names(g_filtdb.static_list);  // head first: the last pushed
    // Asserted first because position() returns order.size() for a missing name; the comparison
    // below is about two filters that are in the list.
    ASSERT_LT(position(order, "autopass dns"), order.size());
    EXPECT_LT(position(order, "autopass dns"), position(order, "ddp drop all")) << "reloaded after the ddp filters";
    EXPECT_EQ(position(order, "autopass pmp"), order.size()) << "never loaded, stays unloaded";
    EXPECT_TRUE(moduleHas(filtdb_aux(AUX_DNS)->cookie));

    // A server on port 0 opens UDP 500 and 4500; with local addresses each gets both ports.
    ft::FixedInterfaces two({0x0A000001, 0x0A000002}, {});
    ASSERT_TRUE(lp_filtdb_autopass_pmp_reload({{0xC0A80001, 0, 17}}, __log_level{2}));
    const sel_block_t& pmp = filtdb_aux(AUX_PMP)->sel;
    ASSERT_EQ(pmp.split, 2u);
    // One server with two ports gives 2 peer ranges, and two local addresses with two ports give 4
    // local ones: 6 in total, split at 2.
    ASSERT_EQ(pmp.ranges.size(), 6u);
    EXPECT_EQ(pmp.ranges[0].key_from & 0xFFFF, 500u);
    EXPECT_EQ(pmp.ranges[1].key_from & 0xFFFF, 4500u);
    EXPECT_EQ(pmp.ranges[0].addr_from, 0xC0A80001u);
    EXPECT_EQ(pmp.ranges[2].addr_from, 0x0A000001u);
    EXPECT_EQ(pmp.ranges[3].key_to, 17u << 24 | 4500);
    EXPECT_TRUE(moduleHas(filtdb_aux(AUX_PMP)->cookie));

    // Multicast: a reload with addresses loads both; an empty list only unloads.
    __log_level level{3};
    // The address list is passed in network byte order, hence htonl, while the selector built from
    // it holds host order: the check on ranges[1] compares with plain 0x0A000001. The group
    // 0xEF010203 is 239.1.2.3.
    ASSERT_TRUE(lp_filtdb_autopass_multicast_reload({htonl(0x0A000001)}, 5000, 0xEF010203, level));
    EXPECT_TRUE(moduleHas(filtdb_aux(AUX_MULTICAST_OUT)->cookie));
    EXPECT_TRUE(moduleHas(filtdb_aux(AUX_MULTICAST_IN)->cookie));
    EXPECT_EQ(filtdb_aux(AUX_MULTICAST_OUT)->sel.ranges[1].addr_from, 0x0A000001u);
    ASSERT_TRUE(lp_filtdb_autopass_multicast_reload({}, 0, 0, level));
    EXPECT_FALSE(moduleHas(filtdb_aux(AUX_MULTICAST_OUT)->cookie));
    EXPECT_FALSE(moduleHas(filtdb_aux(AUX_MULTICAST_IN)->cookie));
    // The set that must remain once multicast is gone: unloading the two multicast filters has to
    // leave the other auxiliary filters alone.
    EXPECT_EQ(liveAux(), (std::set<std::string>{"ddp drop all", "autopass dns", "autopass pmp"}));
    ASSERT_TRUE(lp_filtdb_autopass_broadcast_reload({htonl(0x0A0000FF)}));
    EXPECT_TRUE(moduleHas(filtdb_aux(AUX_BROADCAST_IN)->cookie));
    lp_filtdb_autopass_pmp_kill();
    lp_filtdb_autopass_dns_kill();
    // Asked straight after the kill calls with no polling in between, so this holds only if a kill
    // returns after the module has let go of the filter.
    EXPECT_FALSE(moduleHas(filtdb_aux(AUX_PMP)->cookie));
    EXPECT_FALSE(moduleHas(filtdb_aux(AUX_DNS)->cookie));
}

TEST_F(FiltdbHost, APolicyLoadsLastToFirstAndItsSwapRemovesTheOldOne) {
    std::vector<LPCFG::cfg_filter_t> v = {policyFilter("a", 11), policyFilter("b", 12), policyFilter("c", 13)};
    // Two addresses x {TCP, UDP} x one port range: four peer ranges; no local net object: one that matches all.
    LPCFG::netobj_t o;
    LPCFG::IPRange_t r1, r2;
    r1.first = r1.last = 0x0A000001;
    r2.first = 0x0A000010;
    r2.last = 0x0A000020;
    o.ip = {r1, r2};
    o.protocol = {6, 17};
    LPCFG::PortRange_t p;
    p.first = 80;
    p.last = 90;
    o.port = {p};
    // Replaces the single address that policyFilter() set, so the ranges counted below come from
    // this net object alone.
    v[0].peer = {o};
    v[0].interfaces = {0, 1};
    ASSERT_TRUE(lp_filtdb_load_temp_filters(ptrs(v), nullptr));
    EXPECT_EQ(names(g_filtdb.temp_list), (std::vector<std::string>{"a", "b", "c"})) << "the first is pushed last";
    auto* a = static_cast<filter_info_t*>(v[0].filtdb_info);
    ASSERT_NE(a, nullptr);
    // The order number counts the pushes: c goes in first and gets 1, b gets 2, a gets 3. Pushing
    // at the head is what makes the list read a, b, c again.
    EXPECT_EQ(a->order, 3u);
    EXPECT_EQ(static_cast<filter_info_t*>(v[2].filtdb_info)->order, 1u);
    ASSERT_EQ(a->sel.split, 4u);
    ASSERT_EQ(a->sel.ranges.size(), 5u);
    EXPECT_EQ(a->sel.ranges[0].key_from, 6u << 24 | 80);
    EXPECT_EQ(a->sel.ranges[1].key_to, 17u << 24 | 0xFF0000 | 90) << "ICMP type bits keep their any bound";
    EXPECT_EQ(a->sel.ranges[3].addr_to, 0x0A000020u);
    EXPECT_EQ(a->sel.ranges[4].addr_from, 0u);
    EXPECT_EQ(a->sel.ranges[4].key_to, kAll);
    // Nothing is announced before the swap.
    EXPECT_EQ(lp_filtdb_get_filter_id(a->cookie), FILTER_ID(11));
    // The cookie lookup above already answers for a temporary filter, while by_id is filled at the
    // swap: after the second load and swap below it holds two entries.
    EXPECT_TRUE(g_filtdb.by_id.empty());

    ASSERT_TRUE(mrv_ldef_set(1));
    ASSERT_TRUE(lp_filtdb_activate_ddp());
    // Once the destroy events have come, the entries of the first load are freed. The pointer a
    // must not be used from here on, and the rest of the test works with the new vector w.
    ASSERT_TRUE(ft::unloadingEmpty()) << "the activation's swap killed the temporary filters";
    std::vector<LPCFG::cfg_filter_t> w = {policyFilter("x", 21), policyFilter("y", 22)};
    ASSERT_TRUE(lp_filtdb_load_temp_filters(ptrs(w), nullptr));
    lp_filtdb_swap_filters(nullptr);
    EXPECT_EQ(names(g_filtdb.policy_list), (std::vector<std::string>{"x", "y"}));
    EXPECT_TRUE(liveAux().empty()) << "the default-policy filters are unloaded at the swap";
    // Copied out as a number because the entry behind filtdb_info is gone by the time the last
    // checks ask about this filter.
    const uint32_t x = static_cast<filter_info_t*>(w[0].filtdb_info)->cookie;
    EXPECT_EQ(lp_filtdb_get_filter_id(x), FILTER_ID(21));
    EXPECT_TRUE(moduleHas(x)) << "a main filter now";
    EXPECT_EQ(g_filtdb.by_id.size(), 2u);

    // The next activation sends them to the unloading list; their destroy events empty it.
    std::vector<LPCFG::cfg_filter_t> none;
    // Loading an empty policy and swapping it in is how a policy is removed: the swap still moves
    // the previous filters out, although there is nothing to take their place.
    ASSERT_TRUE(lp_filtdb_load_temp_filters(ptrs(none), nullptr));
    lp_filtdb_swap_filters(nullptr);
    // Checked before the wait on purpose: the id stops resolving at the swap itself, whereas the
    // module's copy is checked after the destroy events have arrived.
    EXPECT_EQ(lp_filtdb_get_filter_id(x), FILTER_ID_INVALID);
    ASSERT_TRUE(ft::unloadingEmpty());
    EXPECT_FALSE(moduleHas(x));
    EXPECT_EQ(countOf(g_filtdb.policy_list), 0u);
}

TEST_F(FiltdbHost, AFilterTheModuleRefusesFailsTheLoadAndLeavesThePolicyInForce) {
    std::vector<LPCFG::cfg_filter_t> old = {policyFilter("old1", 1), policyFilter("old2", 2)};
    ASSERT_TRUE(lp_filtdb_load_temp_filters(ptrs(old), nullptr));
    lp_filtdb_swap_filters(nullptr);
    const auto in_force = cookies(g_filtdb.policy_list);
    ASSERT_EQ(in_force.size(), 2u);
    // Empties the log, so that the single message 550 counted below can come only from the load
    // that fails.
    log.take();
    std::vector<LPCFG::cfg_filter_t> v;
    for (uint32_t i = 1; i <= 5; i++) v.push_back(policyFilter("new" + std::to_string(i), 100 + i));
    // Index 2 is new3. The load runs from new5 down, so two filters are already in the module when
    // this one is refused, and the failure has something to take back.
    v[2].log_level.level = 9;  // the module takes levels 0-3 only
    const size_t cookies_before = g_filtdb.cookies.size();
    EXPECT_FALSE(lp_filtdb_load_temp_filters(ptrs(v), nullptr));
    auto texts = log.textsOf(550);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("Fail to load filter to driver. new3"), std::string::npos) << texts[0];
    // The fifth and fourth were killed with the temporary filters; their destroy events free them.
    EXPECT_EQ(countOf(g_filtdb.temp_list), 0u);
    ASSERT_TRUE(ft::unloadingEmpty());
    // The unloading list and the cookie table are checked separately, so the table's size is
    // polled until it is back at its earlier value. The lock is taken inside the lambda and
    // released between polls, which lets the event handling get the exclusive lock.
    EXPECT_TRUE(kt::eventually([&] {
        std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
        return g_filtdb.cookies.size() == cookies_before;
    }));
    // A failed load must leave no pointer in the configuration to an entry that the destroy events
    // have freed.
    for (auto& f : v) EXPECT_EQ(f.filtdb_info, nullptr);
    EXPECT_EQ(cookies(g_filtdb.policy_list), in_force);
    for (uint32_t c : in_force) EXPECT_TRUE(moduleHas(c)) << "the old filters still hold";
}

TEST_F(FiltdbHost, AfterTheFirstRefusedEthernetFilterTheLaterOnesAreLoggedAndDropped) {
    std::vector<LPCFG::eth_filter_t> e(3);
    e[0].name = "eth first";
    e[1].name = std::string(1025, 'n');  // refused: the name is too long for the module
    e[2].name = "eth last";
    for (auto& f : e) f.encap.ttl = 0;
    std::vector<LPCFG::eth_filter_t*> p = {&e[0], &e[1], &e[2]};
    // Pushing only queues the filters, so the call succeeds even with the overlong name. The
    // module sees them at the swap, and the refusal shows up there.
    ASSERT_TRUE(lp_filtdb_fake_push_eth_filters(p));
    EXPECT_EQ(countOf(g_filtdb.eth_pending_list), 3u);
    log.take();
    lp_filtdb_swap_report_t report;
    lp_filtdb_swap_filters(nullptr, &report);
    EXPECT_EQ(names(g_filtdb.eth_list), std::vector<std::string>{"eth last"}) << "taken from the end";
    // Reported in the order they were tried, last to first: the refused filter, then "eth first",
    // which is dropped although its own name is short. The two log lines below follow the same
    // order.
    EXPECT_EQ(report.dropped_eth, (std::vector<std::string>{std::string(1025, 'n'), "eth first"}));
    EXPECT_FALSE(report.autopass_ike_failed) << "no policy asks for it";
    {
        std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
        const filter_info_t* last = g_filtdb.eth_list.items.front();
        // 3u | 0xFF000000u is 0xFF000003: an Ethernet filter carries a set top byte above its
        // order number, unlike the plain 3 of the policy filter in the earlier test.
        EXPECT_EQ(last->order, 3u | 0xFF000000u);
        EXPECT_EQ(last->einfo.eth_byte3, 255);
    }
    EXPECT_EQ(countOf(g_filtdb.eth_pending_list), 0u);
    auto texts = log.textsOf(550);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_NE(texts[0].find(std::string(1025, 'n')), std::string::npos);
    EXPECT_NE(texts[1].find("eth first"), std::string::npos);
}

TEST_F(FiltdbHost, BundlesAreLoggedAsTheSettingsSay) {
    // Bundles go onto filters that apply IPsec rules.
    std::vector<LPCFG::cfg_filter_t> v = {policyFilter("tunnel", 31)};
    v[0].verdict = IPSEC_RULE_ID_INVALID;
    ASSERT_TRUE(lp_filtdb_load_temp_filters(ptrs(v), nullptr));
    lp_filtdb_swap_filters(nullptr);
    // Despite its name, this is the cookie of the "tunnel" filter loaded above, not of an
    // auxiliary filter.
    const uint32_t drop_all = static_cast<filter_info_t*>(v[0].filtdb_info)->cookie;
    const kern_sel_range_t ranges[] = {{0x0A000002, 0x06000050, 0x0A000002, 0x06000050},
                                       {0x0A000001, 0, 0x0A000001, kAll}};
    // A drop bundle has no SAs, so its count is 0 and both arrays are null; the log then shows its
    // contexts as "none".
    kern_bundle_t drop = {0, nullptr, nullptr, {1, 2, ranges}, BUNDLE_DROP};
    log.take();
    EXPECT_TRUE(lp_filtdb_bundle_push(drop_all, &drop, no_log_ident()));
    EXPECT_TRUE(log.textsOf(385).empty()) << "no success line without verbose mode";
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(true);
    EXPECT_TRUE(lp_filtdb_bundle_push(drop_all, &drop, no_log_ident()));
    const uint32_t out_sa[] = {5, 7}, in_sa[] = {6, 8};
    kern_bundle_t unknown = {2, out_sa, in_sa, {1, 2, ranges}, 0};
    EXPECT_FALSE(lp_filtdb_bundle_push(drop_all, &unknown, no_log_ident())) << "no such SAs in the module";
    // The setting lives in a process-wide object, so it is put back before the remaining pushes
    // and for whatever test runs next.
    LPARAMS::server.LOG.VERBOSE_MODE_ON.setValue(false);
    EXPECT_FALSE(lp_filtdb_bundle_push(filtdb_aux(AUX_DDP_PASS_ALL)->cookie, &drop, no_log_ident()));
    EXPECT_FALSE(lp_filtdb_bundle_push(0x7FFFFFF0u, &drop, no_log_ident())) << "no such cookie";
    auto all = log.take();
    std::vector<std::string> ok, fail;
    for (const auto& l : all) {
        if (l.id == 385) ok.push_back(l.text);
        if (l.id == 386) fail.push_back(l.text);
    }
    // Two drop bundles were accepted on the tunnel filter but only the one pushed in verbose mode
    // left a line.
    ASSERT_EQ(ok.size(), 1u);
    EXPECT_NE(ok[0].find("PUSH_BUNDLE_OK tunnel DROP"), std::string::npos) << ok[0];
    EXPECT_NE(ok[0].find("Local selector: 10.0.0.1"), std::string::npos) << ok[0];
    EXPECT_NE(ok[0].find("Peer selector: 10.0.0.2:tcp:80"), std::string::npos) << ok[0];
    EXPECT_NE(ok[0].find("IPsec contexts: none"), std::string::npos) << ok[0];
    ASSERT_EQ(fail.size(), 1u) << "the filter that is not live is refused without a line";
    // The inbound SAs 6 and 8 are printed before the outbound 5 and 7, the reverse of their order
    // in the bundle.
    EXPECT_NE(fail[0].find("IPsec contexts: [6, 8/5, 7]"), std::string::npos) << fail[0];
}

TEST_F(FiltdbHost, DynamicFilterRecordsCreateEntriesUntilTheirExpiry) {
    kern_dfilter_info_t d{};
    d.action = FILT_ACTION_PASS;
    d.handle[0] = 0xABC;
    d.handle[1] = 7;
    d.parent_is_static = 1;
    d.parent[0] = 1;
    ASSERT_TRUE(filtwcb_dynamic_filter_created(&d));
    ASSERT_EQ(countOf(g_filtdb.dynamic_list), 1u);
    // The id of a dynamic filter is made of the two handle words plus the dynamic mark, and by_id
    // is keyed by that.
    filter_id_t id;
    id.w[0] = 0xABC;
    id.w[1] = 7;
    id.dynamic = 1;
    EXPECT_EQ(g_filtdb.by_id.count(id), 1u);
    // Shares the first handle word and differs in the second, so a match on handle[0] alone would
    // wrongly remove the record.
    filtwcb_dynamic_filter_expired(0xABC, 8);  // not ours: ignored
    EXPECT_EQ(countOf(g_filtdb.dynamic_list), 1u);
    filtwcb_dynamic_filter_expired(0xABC, 7);
    EXPECT_EQ(countOf(g_filtdb.dynamic_list), 0u);
    EXPECT_EQ(g_filtdb.by_id.count(id), 0u);
}

TEST_F(FiltdbHost, AFilterWithAFirewallProcedureLoadsAndAStopKillsALoadNeverActivated) {
    std::vector<LPCFG::cfg_filter_t> v = {policyFilter("guarded", 41)};
    v[0].firewall = {{"sel_action", "<ip_dst=10.0.0.1:80 match=PASS else=DROP>"}};
    ASSERT_TRUE(lp_filtdb_load_temp_filters(ptrs(v), nullptr)) << host.log();
    uint32_t cookie;
    {
        // Entry fields are read under the lock, and the cookie is copied out because
        // lp_filtdb_fini() below kills the filter and the pointer cannot be used after it.
        std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
        const filter_info_t* e = static_cast<filter_info_t*>(v[0].filtdb_info);
        ASSERT_NE(e, nullptr);
        EXPECT_TRUE(e->flags & FILT_FLAG_FWPROCS);
        // The stored text is the procedure's name followed directly by its parameters, with no
        // separator.
        EXPECT_EQ(e->fwprocs, "sel_action<ip_dst=10.0.0.1:80 match=PASS else=DROP>");
        EXPECT_FALSE(e->has_fw_selectors) << "this procedure leaves the selectors as they are";
        EXPECT_EQ(g_filtdb.temp_list.count(), 1u) << "no kernel generated filter";
        cookie = e->cookie;
    }
    // Stopped before the activation: the temporary filter is killed, not made a main filter.
    lp_filtdb_fini();
    EXPECT_EQ(countOf(g_filtdb.policy_list), 0u);
    EXPECT_EQ(countOf(g_filtdb.unloading_list), 0u);
    EXPECT_FALSE(moduleHas(cookie));
    lp_filtdb_swap_main_filters_(false);  // the module's temporary set is empty now
    EXPECT_FALSE(moduleHas(cookie));
    // Undoes this test's own lp_filtdb_fini(), so the fixture finds the database initialised
    // again.
    ASSERT_TRUE(lp_filtdb_init());
}

TEST_F(FiltdbHost, ABundleReachesTheFilterOfAnActivePolicysFilterId) {
    LPCFG::lsp_t* active = lp_cfg_lsp_create();
    auto* f = new LPCFG::cfg_filter_t(policyFilter("by id", 0));
    f->verdict = IPSEC_RULE_ID_INVALID;  // applies IPsec rules: bundles go there
    EXPECT_TRUE(active->filters_.append(f));
    // Read back from the filter after the append instead of reusing the 0 passed above, so the
    // test works with whatever id the filter has by then.
    const FILTER_ID id = f->id;
    LPCFG::swap(active, nullptr, nullptr);
    {
        std::vector<LPCFG::cfg_filter_t*> filters;
        {
            LPCFG_read_lock lock;
            filters = lp_cfg_get_filters();
        }
        ASSERT_EQ(filters.size(), 1u);
        ASSERT_TRUE(lp_filtdb_load_temp_filters(filters, nullptr));
        lp_filtdb_swap_filters(nullptr);
    }
    const kern_sel_range_t ranges[] = {{0x0A000002, 0, 0x0A000002, kAll}, {0x0A000001, 0, 0x0A000001, kAll}};
    kern_bundle_t drop = {0, nullptr, nullptr, {1, 2, ranges}, BUNDLE_DROP};
    // The push accepts a policy filter id here, where the bundle test above passes a module
    // cookie. The cast around id + 1000 keeps the argument a FILTER_ID, so that the sum is not
    // taken as a cookie.
    EXPECT_TRUE(lp_filtdb_bundle_push(id, &drop, no_log_ident()));
    EXPECT_FALSE(lp_filtdb_bundle_push(FILTER_ID(id + 1000), &drop, no_log_ident())) << "no such policy filter";
    // Once the filter is gone (its destroy event freed the entry), the active
    // policy's filter still names it: its id reaches nothing.
    std::vector<LPCFG::cfg_filter_t*> none;
    ASSERT_TRUE(lp_filtdb_load_temp_filters(none, nullptr));
    lp_filtdb_swap_filters(nullptr);
    ASSERT_TRUE(ft::unloadingEmpty());
    EXPECT_FALSE(lp_filtdb_bundle_push(id, &drop, no_log_ident()));
    // The active policy is process-wide state; it is cleared so that later tests do not start with
    // this one.
    LPCFG::clearall(0);
}
