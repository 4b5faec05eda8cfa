// Bundle creation against the real packet module host: the negotiated SAs
// of an IKE record become pairs whose contexts the module accepts, a kernel
// bundle that the module takes onto the active policy's filter, and a bundle
// in the storage; a context the module refuses rolls everything back.
#include <arpa/inet.h>

#include <algorithm>

#include "../../kernel/rri/tests/netns.h"  // the route tests' namespace (pktcore's has the same name)
#include "filtdb/filtdb_internal.h"
#include "ike/ike_interface.h"
#include "ike/ike_neighbours.h"
#include "kernel/kern_receivers.h"
#include "kt/wait.h"
#include "module_host.h"
#include "null_instance.h"
#include "recording_ike.h"
#include "policy/lp_cfg.h"
#include "reactor.h"
#include "sadb/sadb_create.h"
#include "sadb/sadb_events.h"
#include "sadb/sadb_ike_delete.h"
#include "sadb/sadb_lookup.h"
#include "sadb/sadb_sel.h"
#include "settingstore/server.h"

namespace {

using namespace LPSADB;

constexpr uint32_t kNullCipher = 0x1001A00;   // the engine's NULL cipher
constexpr uint32_t kSha1Hmac96 = 0x46001400;  // 12-byte check value

class CreateHost : public st::ModuleHostTest {
protected:
    void SetUp() override {
        st::ModuleHostTest::SetUp();
        if (HasFatalFailure()) return;
        lp_filtdb_channel_started();
        ASSERT_TRUE(lp_filtdb_init());
        filtdb_up = true;
        // One active policy filter that applies IPsec rules: bundles go there.
        LPCFG::lsp_t* active = lp_cfg_lsp_create();
        auto* f = new LPCFG::cfg_filter_t;
        f->name = "protected";
        f->id = FILTER_ID(1);
        f->verdict = IPSEC_RULE_ID_INVALID;
        EXPECT_TRUE(active->filters_.append(f));
        filter = f->id;
        // Its rule: ESP alone, and AH with ESP, each with its text and log level.
        auto* r = new LPCFG::rule_ipsec_t;
        r->name = "rule";
        auto* esp_only = new LPCFG::rule_ipsec_t::cfg_bundle_t;
        esp_only->esp.resize(1);
        esp_only->esp_name = "esp null";
        esp_only->esp_log_level.level = 2;
        auto* ah_esp = new LPCFG::rule_ipsec_t::cfg_bundle_t;
        ah_esp->ah.resize(1);
        ah_esp->esp.resize(1);
        ah_esp->ah_name = "ah sha1";
        ah_esp->esp_name = "esp under ah";
        ah_esp->ah_log_level.level = 1;
        r->bundles = {esp_only, ah_esp};
        EXPECT_TRUE(active->ipsec_.append(r));
        rule = r->id;
        f->rules.resize(1);
        f->rules[0].rules.push_back(r);
        // A second filter with no IPsec rule.
        auto* bare = new LPCFG::cfg_filter_t;
        bare->name = "bare";
        bare->verdict = IPSEC_RULE_ID_INVALID;
        EXPECT_TRUE(active->filters_.append(bare));
        protected_ = f;
        bare_ = bare;
        LPCFG::swap(active, nullptr, nullptr);
        std::vector<LPCFG::cfg_filter_t*> filters;
        {
            LPCFG_read_lock lock;
            filters = lp_cfg_get_filters();
        }
        ASSERT_TRUE(lp_filtdb_load_temp_filters(filters, nullptr)) << host.log();
        lp_filtdb_swap_filters(nullptr);
        LPARAMS::server.IKE.RRI.setValue(false);
    }
    void TearDown() override {
        for (CP_HANDLE h : opened) cp_vpn_app_close(h);
        if (link_up) {
            EXPECT_TRUE(mrv_sadb_clear());
        }
        if (filtdb_up) {
            std::vector<LPCFG::cfg_filter_t*> none;
            (void)lp_filtdb_load_temp_filters(none, nullptr);  // tearing down: only the swap matters
            lp_filtdb_swap_filters(nullptr);
            lp_filtdb_fini();
            LPCFG::clearall(0);
        }
        if (link_up) lp_filtdb_channel_ended();
        st::ModuleHostTest::TearDown();
    }

    // A provider instance inside the module (the test closes it at the end).
    IkeCryptoHandle instance(uint32_t id, uint32_t type) {
        CP_HANDLE h = nullptr;
        st::instance_handle(id, type, &h);
        if (h != nullptr) opened.push_back(h);
        return h;
    }
    // An ESP slot with the NULL cipher, or an AH slot with a 12-byte check
    // value (the module's NULL instance stands in for its integrity algorithm).
    void esp(IkeIPsecSa& sa, uint32_t peer_spi) {
        IkeIPsecSa::Slot& s = sa.slots[SA_SLOT_ESP];
        s.spi[0] = htonl(peer_spi);  // as the payload carries it
        s.spi[1] = generateNewSPI_ESP();
        s.words[2] = kNullCipher;
        s.crypto[0] = instance(CP_ALG_NULL, CP_TYPE_CIPHER);
        s.crypto[1] = instance(CP_ALG_NULL, CP_TYPE_CIPHER);
        s.hard.seconds = 3600;
        s.soft.seconds = 3000;
    }
    void ah(IkeIPsecSa& sa, uint32_t peer_spi) {
        IkeIPsecSa::Slot& s = sa.slots[SA_SLOT_AH];
        s.spi[0] = htonl(peer_spi);
        s.spi[1] = generateNewSPI_AH();
        s.words[1] = kSha1Hmac96;
        s.crypto[0] = instance(CP_ALG_NULL, CP_TYPE_CIPHER);
        s.crypto[1] = instance(CP_ALG_NULL, CP_TYPE_CIPHER);
    }
    static IkeIPsecEncap tunnel() {
        IkeIPsecEncap e;
        e.mode = 1;
        e.localAddr = 0x0A000001;
        e.remote = IkeIpPort(0x0A000002, 0);
        return e;
    }
    static IkeTrSel selectors() {
        IkeTrSel t;
        t.first[0].kind = t.first[1].kind = IkeSingleTrSel::SINGLE;
        t.first[0].first = 0x0A000001;
        t.first[1].first = 0x0A000002;
        return t;
    }
    bool create(const IkeIPsecSa& sa, uint64_t saref, const IkeIPsecEncap& encap = tunnel(),
                const IkeTrSel& sel = selectors()) {
        IkeId peer;
        peer.set(IKE_ID_FQDN, "peer", 4);
        return LPSADB::sadbCreateSaBundle(filter, rule, peer, saref, encap, sel, {sa}, no_log_ident());
    }
    static bool in_module(uint32_t sa_idx) {
        uint8_t in[MRV_IN_SA_STAT_SIZE], out[MRV_OUT_SA_STAT_SIZE];
        return (sa_idx & 1) ? mrv_out_sa_stat_get(sa_idx, out) : mrv_in_sa_stat_get(sa_idx, in);
    }
    static size_t bundles() { return read_lock_t().stats_get().bundles; }
    static uint64_t kernel_handle(IkeCryptoHandle h) { return static_cast<const CP_ALG_INSTANCE*>(h)->khandle; }

    // The module's handle (first cookie word) of a loaded policy filter.
    static uint32_t cookie(const LPCFG::cfg_filter_t* f) {
        std::shared_lock<std::shared_mutex> r(g_filtdb_lock);
        return static_cast<const filter_info_t*>(f->filtdb_info)->cookie;
    }

    // What a refused creation logged: its refusals, and the kills of what it
    // had loaded. No push is tried after a refused load, so none is logged
    // (in verbose mode a push is logged either way).
    void rollbackLog(std::vector<std::string>& refused, std::vector<std::string>& kills) {
        size_t pushes = 0;
        for (const kt45::Logged& l : log_.take()) {
            if (l.id == LOG_MSG_LPSADB_FAILED_LOAD_IPSEC_SA) refused.push_back(l.text);
            if (l.id == LOG_MSG_LP_SADB_INFO_1ARG && l.text.find("sadbCreateSaBundle") != std::string::npos)
                kills.push_back(l.text);
            if (l.id == LOG_MSG_LPSADB_PUSH_BUNDLE_OK_LOCAL || l.id == LOG_MSG_LPSADB_PUSH_BUNDLE_FAIL_LOCAL) ++pushes;
        }
        EXPECT_EQ(pushes, 0u) << "no push after a refused load";
    }

    FILTER_ID filter;
    IPSEC_RULE_ID rule;
    const LPCFG::cfg_filter_t* protected_ = nullptr;
    const LPCFG::cfg_filter_t* bare_ = nullptr;
    std::vector<CP_HANDLE> opened;
    bool filtdb_up = false;
};

TEST_F(CreateHost, EspAloneAndEspWithAhAreLoadedPushedAndStored) {
    st::ScopedVerbose verbose(true);
    st::push_random({0, 0, 3, 1, 0, 0, 3, 2, 0, 0, 3, 3});
    IkeIPsecSa alone;
    esp(alone, 0x0A0B0C01);
    log_.take();
    ASSERT_TRUE(create(alone, 0x11)) << host.log();
    sa_bundle_t* first = nullptr;
    {
        read_lock_t lock;
        first = lock.sa_bundle_get(1);
        ASSERT_NE(first, nullptr);
        ASSERT_NE(first->esp, nullptr);
        EXPECT_EQ(first->ah, nullptr);
        EXPECT_EQ(first->esp->in.sa_idx, (1u * 4 + 2) * 2);
        EXPECT_EQ(first->esp->out.sa_idx, (1u * 4 + 2) * 2 + 1);
        EXPECT_EQ(first->esp->in.spi, alone.slots[SA_SLOT_ESP].spi[1]);
        EXPECT_EQ(first->esp->out.spi, htonl(0x0A0B0C01));
        EXPECT_EQ(first->esp->rule_text, "esp null");
        EXPECT_EQ(first->esp->in.log_level, 2u);
        EXPECT_STREQ(first->esp->out.rule_text, "esp null");
        EXPECT_EQ(first->esp->enc_name, "NULL");
        EXPECT_EQ(first->filter_name, "protected");
    }
    EXPECT_TRUE(in_module(12) && in_module(13));
    // The module's SAs own the instances now: closing the engine's side
    // asks nothing of the module.
    for (int i : {0, 1}) EXPECT_EQ(kernel_handle(alone.slots[SA_SLOT_ESP].crypto[i]), 0u) << i;
    std::vector<std::string> pushed = log_.textsOf(385);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_NE(pushed[0].find("IPsec contexts: [12/13]"), std::string::npos) << pushed[0];

    IkeIPsecSa both;
    esp(both, 0x0A0B0C02);
    ah(both, 0x0A0B0D02);
    ASSERT_TRUE(create(both, 0x11)) << host.log();
    // Kernel bundle: ESP before AH, inbound indexes, then outbound ones.
    pushed = log_.textsOf(385);
    ASSERT_EQ(pushed.size(), 1u);
    EXPECT_NE(pushed[0].find("IPsec contexts: [20, 18/21, 19]"), std::string::npos) << pushed[0];
    for (uint32_t sa_idx : {18u, 19u, 20u, 21u}) EXPECT_TRUE(in_module(sa_idx)) << sa_idx;
    {
        read_lock_t lock;
        const sa_bundle_t* b = lock.sa_bundle_get(2);
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(b->ah->in.flags & CTX_OUTER);
        EXPECT_FALSE(b->ah->out.flags & CTX_OUTER);
        EXPECT_TRUE(b->esp->out.flags & CTX_OUTER);
        EXPECT_FALSE(b->esp->in.flags & CTX_OUTER);
        EXPECT_EQ(b->ah->in.icv_len, 12u);
        EXPECT_EQ(b->ah->enc_name, "SHA1-HMAC96");
        EXPECT_EQ(b->ah->rule_text, "ah sha1");
        EXPECT_EQ(b->ah->out.log_level, 1u);
        EXPECT_EQ(b->esp->rule_text, "esp under ah");
    }
    EXPECT_EQ(bundles(), 2u);
    EXPECT_EQ(g_sadb.ike_sas.at(0x11)->bundle_count, 2u);
}

// Both directions of a pair go to the module together: a refused inbound
// context leaves the outbound one loaded until the rollback kills it.
TEST_F(CreateHost, ARefusedInboundContextTakesTheOutboundOneLoadedBesideItBack) {
    st::ScopedVerbose verbose(true);
    st::push_random({0, 0, 5, 1});
    IkeIPsecSa sa;
    esp(sa, 0x0A0B0C06);
    sa.slots[SA_SLOT_ESP].crypto[1] = nullptr;  // the inbound context names no instance
    const uint32_t esp_spi = sa.slots[SA_SLOT_ESP].spi[1];
    log_.take();
    EXPECT_FALSE(create(sa, 0x23));
    std::vector<std::string> refused, kills;
    rollbackLog(refused, kills);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("ESP In (#12)"), std::string::npos) << refused[0];
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_NE(kills[0].find("sadbCreateSaBundle esp out"), std::string::npos) << kills[0];
    EXPECT_TRUE(kt::eventually([] { return !in_module(13); })) << host.log();
    EXPECT_FALSE(in_module(12));
    EXPECT_EQ(kernel_handle(sa.slots[SA_SLOT_ESP].crypto[0]), 0u) << "the module took the outbound instance";
    EXPECT_EQ(bundles(), 0u);
    EXPECT_FALSE(findSPI(PROTO_ESP, esp_spi));
}

// A filter that is gone by the push: the pair is loaded as ever, then taken back.
TEST_F(CreateHost, ABundleWhoseFilterIsGoneIsLoadedThenTakenBack) {
    st::ScopedVerbose verbose(true);
    st::push_random({0, 0, 6, 1});
    IkeIPsecSa sa;
    esp(sa, 0x0A0B0C07);
    const uint32_t esp_spi = sa.slots[SA_SLOT_ESP].spi[1];
    log_.take();
    IkeId peer;
    peer.set(IKE_ID_FQDN, "peer", 4);
    EXPECT_FALSE(
        LPSADB::sadbCreateSaBundle(FILTER_ID(99), rule, peer, 0x24, tunnel(), selectors(), {sa}, no_log_ident()));
    std::vector<std::string> refused, kills;
    rollbackLog(refused, kills);
    EXPECT_TRUE(refused.empty());
    ASSERT_EQ(kills.size(), 2u);
    EXPECT_NE(kills[0].find("sadbCreateSaBundle esp in"), std::string::npos) << kills[0];
    EXPECT_NE(kills[1].find("sadbCreateSaBundle esp out"), std::string::npos) << kills[1];
    EXPECT_TRUE(kt::eventually([] { return !in_module(12) && !in_module(13); })) << host.log();
    EXPECT_EQ(bundles(), 0u);
    EXPECT_FALSE(findSPI(PROTO_ESP, esp_spi));
}

TEST_F(CreateHost, ARefusedOutboundContextRollsTheBundleBack) {
    st::ScopedVerbose verbose(true);
    st::push_random({0, 0, 4, 1, 0, 0, 4, 2});
    IkeIPsecSa sa;
    esp(sa, 0x0A0B0C03);
    ah(sa, 0x0A0B0D03);
    sa.slots[SA_SLOT_ESP].crypto[0] = nullptr;  // the outbound ESP context names no instance
    const uint32_t esp_spi = sa.slots[SA_SLOT_ESP].spi[1], ah_spi = sa.slots[SA_SLOT_AH].spi[1];
    log_.take();
    EXPECT_FALSE(create(sa, 0x22));

    std::vector<std::string> refused, kills;
    rollbackLog(refused, kills);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("ESP Out (#13): SPI 0A0B0C03"), std::string::npos) << refused[0];
    // The AH pair (loaded first) and the inbound ESP SA are killed, ESP first.
    ASSERT_EQ(kills.size(), 3u);
    EXPECT_NE(kills[0].find("sadbCreateSaBundle esp in"), std::string::npos) << kills[0];
    EXPECT_NE(kills[1].find("sadbCreateSaBundle ah in"), std::string::npos) << kills[1];
    EXPECT_NE(kills[2].find("sadbCreateSaBundle ah out"), std::string::npos) << kills[2];
    EXPECT_TRUE(kt::eventually([] { return !in_module(12) && !in_module(10) && !in_module(11); })) << host.log();
    EXPECT_FALSE(in_module(13));
    // What the module took went with the killed SAs.
    for (IkeCryptoHandle h :
         {sa.slots[SA_SLOT_ESP].crypto[1], sa.slots[SA_SLOT_AH].crypto[0], sa.slots[SA_SLOT_AH].crypto[1]})
        EXPECT_EQ(kernel_handle(h), 0u);
    EXPECT_EQ(bundles(), 0u);
    EXPECT_FALSE(findSPI(PROTO_ESP, esp_spi));
    EXPECT_FALSE(findSPI(PROTO_AH, ah_spi));

    // Invalid filter or rule ids: false at once, nothing reserved or loaded.
    IkeId peer;
    const std::vector<IkeIPsecSa> sas{sa};
    EXPECT_FALSE(
        LPSADB::sadbCreateSaBundle(FILTER_ID_INVALID, rule, peer, 1, tunnel(), selectors(), sas, no_log_ident()));
    EXPECT_FALSE(
        LPSADB::sadbCreateSaBundle(filter, IPSEC_RULE_ID_INVALID, peer, 1, tunnel(), selectors(), sas, no_log_ident()));
    EXPECT_EQ(read_lock_t().stats_get().bundles, 0u);
}

// Route injection in a test network namespace (root; skipped otherwise): an
// accepted bundle gets the route to the peer's network, a refused one none,
// and the route goes with the bundle's last SA. The namespace is entered
// before the kernel link starts, so that its listener thread, which releases
// the routes of destroyed SAs, runs in it too.
class CreateHostRoutes : public CreateHost {
protected:
    void SetUp() override {
        std::string why;
        if (!ns.open(&why)) GTEST_SKIP() << why;
        CreateHost::SetUp();
    }
    rt::TestNetns ns;
};

TEST_F(CreateHostRoutes, AnAcceptedBundleInjectsItsRouteUntilItsSasAreGone) {
    // The table holds a route of its own, so that it exists throughout.
    ns.ipBatch("route add 192.0.2.0/24 via 10.9.0.254 dev " + ns.linkA +
               "\nroute add 198.51.100.0/24 via 10.9.0.254 dev " + ns.linkA + " table 111\n");
    auto& ike = LPARAMS::server.IKE;
    ike.RRI.setValue(true);
    ike.IKECFG_AUTO_ROUTE.setValue(false);
    ike.RRI_TABLE_ID.setValue(111);
    ASSERT_TRUE(rri::init());
    IkeTrSel ts;
    ts.first[0].kind = ts.first[1].kind = IkeSingleTrSel::SUBNET;
    ts.first[0].first = 0x0A090000;  // 10.9.0.0/24
    ts.first[0].second = 0xFFFFFF00;
    ts.first[1].first = 0xAC100000;  // 172.16.0.0/16
    ts.first[1].second = 0xFFFF0000;
    IkeIPsecEncap encap = tunnel();
    encap.localAddr = 0x0A090001;
    encap.remote = IkeIpPort(0xC0000207, 0);  // 192.0.2.7
    auto routed = [&] {
        for (const std::string& line : ns.routes(111))
            if (line.rfind("172.16.0.0/16 via 10.9.0.254", 0) == 0) return true;
        return false;
    };
    st::push_random({0, 0, 5, 1, 0, 0, 5, 2});
    IkeIPsecSa refused;
    esp(refused, 0x0A0B0C05);
    refused.slots[SA_SLOT_ESP].crypto[1] = nullptr;  // the inbound context names no instance
    EXPECT_FALSE(create(refused, 0x33, encap, ts));
    EXPECT_FALSE(routed()) << "a refused bundle injects nothing";

    IkeIPsecSa sa;
    esp(sa, 0x0A0B0C06);
    const bool made = create(sa, 0x33, encap, ts);
    const bool injected = routed();
    uint32_t in_idx = 0, out_idx = 0;
    {
        read_lock_t lock;
        std::vector<uint32_t> indexes;
        lock.sa_bundle_list_get(indexes);
        const sa_bundle_t* b = indexes.size() == 1 ? lock.sa_bundle_get(indexes[0]) : nullptr;
        if (b != nullptr) {
            EXPECT_NE(b->routes, nullptr);
            in_idx = b->esp->in.sa_idx;
            out_idx = b->esp->out.sa_idx;
        }
    }
    if (made) {
        lp_sadb_mrv_sa_kill(out_idx, "test");
        lp_sadb_mrv_sa_kill(in_idx, "test");
    }
    const bool released = made && kt::eventually([&] { return bundles() == 0 && !routed(); });

    rri::fini();
    ike.RRI.setValue(false);
    ASSERT_TRUE(made) << host.log();
    EXPECT_TRUE(injected);
    EXPECT_TRUE(released) << "the route stays after the bundle's SAs were destroyed";
}

using st::RecordingIke;

// A TCP packet from 10.0.0.1:1234 to the peer 10.0.0.2:80 waiting on a filter.
const kern_sel_range_t kTcpPacket = {0x0A000002, 6u << 24 | 80, 0x0A000001, 6u << 24 | 1234};

TEST_F(CreateHost, BundleRequestsAskIkeOrGetADropBundle) {
    st::ScopedVerbose verbose(true);  // the filter database logs every push (385)
    RecordingIke ike;
    const uint32_t tunnel = cookie(protected_), bare = cookie(bare_);
    auto one = [&](unsigned id) {
        const std::vector<std::string> texts = log_.textsOf(id);
        return texts.size() == 1 ? texts[0]
                                 : "(" + std::to_string(texts.size()) + " messages " + std::to_string(id) + ")";
    };
    const std::string flow = "remote: 10.0.0.2:tcp:80, local: 10.0.0.1:tcp:1234";
    struct {
        const char* what;
        bool bound, paused, accept;
        uint32_t handle;
        unsigned message;
        std::string text;
        bool asked, dropped;
    } cases[] = {
        {"paused", true, true, true, tunnel, LOG_MSG_LP_SADB_INFO_1ARG,
         "process bundle request: reload lsp in progress -> push drop bundle", false, true},
        {"no IKE bound", false, false, true, tunnel, 384, flow, false, true},
        {"unknown handle", true, false, true, 0x7FFFFFF0u, 384, flow + ",  filter: invalid id", false, false},
        {"filter without rule", true, false, true, bare, 384, flow + ",  filter: bare, ipsec rule: invalid id", false,
         true},
        {"IKE asked", true, false, true, tunnel, 383, flow + ",  filter: protected, ipsec rule: rule", true, false},
        {"IKE refuses", true, false, false, tunnel, 384, flow + ",  filter: protected, ipsec rule: rule", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lp_sadb_set_ike_interface(c.bound ? &ike : nullptr);
        if (c.paused) lp_sadb_pause();
        ike.accept = c.accept;
        ike.creates.clear();
        log_.take();
        filtwcb_sfilt_bundle_request(c.handle, 0, &kTcpPacket);
        if (c.paused) lp_sadb_resume();
        const std::vector<kt45::Logged> logged = log_.take();
        std::vector<std::string> texts, pushes;
        for (const kt45::Logged& l : logged) {
            if (l.id == c.message) texts.push_back(l.text);
            if (l.id == 385) pushes.push_back(l.text);
        }
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_NE(texts[0].find(c.text), std::string::npos) << texts[0];
        EXPECT_EQ(ike.creates.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_EQ(ike.creates[0].filter, filter);
            EXPECT_EQ(ike.creates[0].rule, rule);
            EXPECT_EQ(ike.creates[0].selector.side[1].first, 0x0A000002u);
            EXPECT_EQ(ike.creates[0].selector.side[0].portFrom, 1234u);
        }
        ASSERT_EQ(pushes.size(), c.dropped ? 1u : 0u) << "the module took a drop bundle";
        if (c.dropped) {
            EXPECT_NE(pushes[0].find("DROP"), std::string::npos) << pushes[0];
            EXPECT_NE(pushes[0].find("Peer selector: 10.0.0.2:tcp:80"), std::string::npos) << pushes[0];
        }
    }
    lp_sadb_set_ike_interface(nullptr);

    // A failed negotiation: a drop bundle for the selector (376) or for all
    // of the filter's traffic (377), with what failed when IKE said it.
    IkeSimpleTrSel sel;
    const uint32_t packet[4] = {kTcpPacket.addr_from, kTcpPacket.key_from, kTcpPacket.addr_to, kTcpPacket.key_to};
    packet_sel_to_simple(packet, sel);
    log_.take();
    LPSADB::sadbErrorCreateSaBundle(filter, sel, false, no_log_ident(), "");
    const std::string narrow = one(376);
    EXPECT_NE(narrow.find(flow), std::string::npos);
    EXPECT_EQ(narrow.find("Reason:"), std::string::npos) << narrow;
    LPSADB::sadbErrorCreateSaBundle(filter, sel, true, no_log_ident(), "Peer reported error: AUTHENTICATION_FAILED");
    const std::vector<kt45::Logged> logged = log_.take();
    std::vector<std::string> wide, pushes;
    for (const kt45::Logged& l : logged) {
        if (l.id == 377) wide.push_back(l.text);
        if (l.id == 385) pushes.push_back(l.text);
    }
    ASSERT_EQ(wide.size(), 1u);
    EXPECT_NE(wide[0].find("protected"), std::string::npos) << wide[0];
    // (the log writes an attribute's line break and tabs as \\x0a and \x09)
    EXPECT_NE(wide[0].find("Rule: protected \\\\x0a\\x09Reason:\\x09Peer reported error: AUTHENTICATION_FAILED, wide "
                           "DROP-bundle will be loaded"),
              std::string::npos)
        << wide[0];
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].find("Peer selector: 10.0.0.2"), std::string::npos) << "everything: " << pushes[0];

    // A dynamic filter's request changes nothing and logs nothing.
    filtwcb_dfilt_bundle_request();
    EXPECT_TRUE(log_.take().empty());
}

}  // namespace

// IKE's deletions against the module: the outbound SA goes at once, the
// inbound one stays in the module for IPSEC_DELAYED_DELETE_IN_SA (1 s here)
// and the destroy events then empty the storage; a group deletion and
// killall go through the module's own calls.
class DeleteHost : public CreateHost {
protected:
    void SetUp() override {
        CreateHost::SetUp();
        if (HasFatalFailure()) return;
        delay_ = LPARAMS::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.getValue();
        ASSERT_EQ(InitReactor(), 0);
        reactor_up = true;
    }
    void TearDown() override {
        LPSADB::killall();
        if (reactor_up) FreeReactor();
        LPARAMS::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.setValue(delay_);
        CreateHost::TearDown();
    }
    unsigned delay_ = 5;
    bool reactor_up = false;
};

TEST_F(DeleteHost, TheInboundSaStaysInTheModuleForTheDelay) {
    LPARAMS::server.IKE.IPSEC_DELAYED_DELETE_IN_SA.setValue(1);
    st::push_random({0, 0, 5, 1});
    IkeIPsecSa sa;
    esp(sa, 0x0A0B0C05);
    ASSERT_TRUE(create(sa, 0x33)) << host.log();
    const uint32_t in_spi = sa.slots[SA_SLOT_ESP].spi[1];
    ASSERT_TRUE(in_module(12) && in_module(13));
    EXPECT_EQ(LPSADB::sadb_delete_in_sa(IKE_PROTO_ESP, in_spi, true, IkeDeleteSaReason(8)), htonl(0x0A0B0C05));
    EXPECT_TRUE(in_module(12)) << "the inbound SA waits";
    EXPECT_EQ(LPSADB::sadbGetOutSa(IKE_PROTO_ESP, in_spi), 0u);
    EXPECT_TRUE(kt::eventually([] { return !in_module(13); })) << host.log();
    EXPECT_EQ(bundles(), 1u);
    EXPECT_TRUE(kt::eventually([] { return !in_module(12) && bundles() == 0; })) << host.log();
}

TEST_F(DeleteHost, GroupDeletionRekeyedReferencesAndKillall) {
    st::ScopedVerbose verbose(true);
    st::push_random({0, 0, 6, 1, 0, 0, 6, 2, 0, 0, 6, 3});
    IkeIPsecSa a, b, c;
    esp(a, 0x0A0B0C06);
    esp(b, 0x0A0B0C07);
    esp(c, 0x0A0B0C08);
    ASSERT_TRUE(create(a, 0x44)) << host.log();
    ASSERT_TRUE(create(b, 0x44)) << host.log();
    ASSERT_TRUE(create(c, 0x55)) << host.log();
    ASSERT_EQ(bundles(), 3u);

    log_.take();
    LPSADB::sadbDeleteSaGroup(0x44, IkeDeleteSaReason(7), no_log_ident(),
                              "Peer reported fatal error: AUTHENTICATION_FAILED");
    // Texts of the module's events may come in between.
    auto logged = [](const std::vector<std::string>& texts, const std::string& text) {
        return std::count_if(texts.begin(), texts.end(),
                             [&text](const std::string& t) { return t.find(text) != std::string::npos; });
    };
    // Both bundles' notices say what ended their IKE SA; the third bundle's
    // SA lives on. The deleting threads write the notices after the bundles
    // leave the count, so what is logged is gathered until both are there.
    const std::string ended = "\tReason: \tDeleteIkeSa (Peer reported fatal error: AUTHENTICATION_FAILED)";
    std::vector<std::string> texts, deleted;
    EXPECT_TRUE(kt::eventually([&] {
        for (const kt45::Logged& l : log_.take()) {
            if (l.id == LOG_MSG_LP_SADB_INFO_1ARG) texts.push_back(l.text);
            if (l.id == LOG_MSG_LPSADB_IPSEC_SA_BUNDLE_DELETED) deleted.push_back(l.text);
        }
        return bundles() == 1 && logged(deleted, ended) >= 2;
    })) << host.log();
    EXPECT_EQ(logged(texts, "sadbDeleteSaGroup saref: 4400000000000000, reason: DeleteIkeSa, success"), 1);
    EXPECT_EQ(logged(deleted, ended), 2) << host.log();

    // The IKE SA of the third bundle is rekeyed; the module follows.
    LPSADB::sadbUpdateSaRef(0x55, 0x56, no_log_ident());
    EXPECT_TRUE(LPSADB::sadbExistsAnySa(uint64_t{0x56}, no_log_ident()));
    EXPECT_TRUE(LPSADB::sadb_update_remote_ip_port(0x56, IkeIpPort(0x0A000002, 4500))) << host.log();
    EXPECT_EQ(LPSADB::sadbGetSaref(IkeIpPort(0x0A000002, 4500), IKE_PROTO_ESP, htonl(0x0A0B0C08)), 0x56u);
    EXPECT_TRUE(LPSADB::sadbPeerAlive(0x56, no_log_ident())) << host.log();
    // No ESP-in-UDP SA between these endpoints: the module answers 0. (The
    // module's event about the new peer may be logged meanwhile.)
    log_.take();
    EXPECT_EQ(LPSADB::sadb_check_for_out_traffic(IkeIpPort(0x0A000001, 4500), IkeIpPort(0x0A000002, 4500)), 0u);
    texts = log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG);
    EXPECT_EQ(logged(texts,
                     "sadbCheckForOutTraffic local: 10.0.0.1:4500, remote: 10.0.0.2:4500, success, "
                     "traffic_timestamp_t: 00000000"),
              1);

    LPSADB::killall();
    EXPECT_TRUE(kt::eventually([] { return bundles() == 0 && !in_module(28) && !in_module(29); })) << host.log();
}

// The module's lifetime events reach the SA database's handlers: the hard
// lifetime asks IKE to delete the group; IKE refusing, the handler kills the
// SAs and the storage empties. (The module reports no soft lifetime of an
// idle group, so no rekey is asked for.)
TEST_F(CreateHost, AHardLifetimeAsksIkeToDeleteTheGroup) {
    RecordingIke ike;
    lp_sadb_set_ike_interface(&ike);
    st::push_random({0, 0, 8, 1});
    IkeIPsecSa sa;
    esp(sa, 0x0A0B0C09);
    sa.slots[SA_SLOT_ESP].soft.seconds = 1;
    sa.slots[SA_SLOT_ESP].hard.seconds = 2;
    ASSERT_TRUE(create(sa, 0x33)) << host.log();
    const uint32_t in_spi = sa.slots[SA_SLOT_ESP].spi[1];
    const std::string spis = "spis 0 " + RecordingIke::hex(in_spi) + " 0 reason 2";
    const std::string rekey =
        "rekey 33 filter " + std::to_string(filter) + " rule " + std::to_string(rule) + " " + spis;
    const std::string remove = "delete bundle 33 " + spis;
    auto has = [&ike](const std::string& call) {
        const std::vector<std::string> calls = ike.taken();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    EXPECT_TRUE(kt::eventually([&] { return has(remove); })) << host.log();
    EXPECT_TRUE(kt::eventually([] { return bundles() == 0 && !in_module(12) && !in_module(13); })) << host.log();
    for (const std::string& call : ike.taken()) EXPECT_EQ(call, remove) << "idle: no rekey (" << rekey << ")";
    lp_sadb_set_ike_interface(nullptr);
}
