// The contexts of a new bundle, filled from the negotiated values, the
// policy and the local parameters, without a kernel: flag bits, lifetimes,
// replay, integrity modes, display names, the shared IPcomp pair and the
// text form.
#include <arpa/inet.h>
#include <string.h>

#include <memory>

#include "cp/cryptofront.h"
#include "policy/lp_cfg.h"
#include "sadb/sadb_create.h"
#include "sadb_fixture.h"

namespace {

using namespace LPSADB;

constexpr uint32_t kAesCbc256 = 0x2002F20, kAesGcm128 = 0x6A002F10, kSha1Hmac96 = 0x46001400;
constexpr uint32_t kSha256Hmac128 = 0x66005000, kDeflate = 0x1100100, kModp1024 = 0x1006100;

// An algorithm instance as the provider describes it, without a provider.
struct Instance {
    // The zeroing leaves every field that is not set here at 0, and snprintf cuts a name that is
    // too long while still ending it with a null.
    Instance(const char* name, uint32_t type, uint32_t block, uint32_t flags, uint64_t khandle) {
        memset(&inst, 0, sizeof inst);
        snprintf(inst.info.Name, sizeof inst.info.Name, "%s", name);
        inst.info.Type = type;
        inst.info.Blocklen = block;
        inst.info.Flags = flags;
        inst.khandle = khandle;
    }
    // The handle is the address of the member itself. An Instance must therefore outlive the
    // records that hold its handle, and a later change to inst is seen through handles already
    // given out.
    IkeCryptoHandle h() { return &inst; }
    CP_ALG_INSTANCE inst;
};

// The fixture puts one known rule in force for each test and offers esp(), ah() and ipcomp(),
// which each fill one slot of a negotiated record. fill() then turns the record into a bundle.
// Calls can be combined on one record, and the combination decides which of the rule's bundles is
// matched.
class Contexts : public st::SadbTest {
protected:
    void SetUp() override {
        st::SadbTest::SetUp();
        // Kept because ReplayIntegrityLimitsAndNames changes this process-wide setting; TearDown()
        // puts it back so that later tests do not inherit the last window used.
        window_ = LPARAMS::server.IKE.IPSEC_ANTI_REPLAY_WINDOW.getValue();
        // A policy whose rule has an ESP bundle, an AH+ESP bundle, an
        // ESP+IPcomp bundle and one tunnel that sets DF and gives a TOS.
        LPCFG::lsp_t* active = lp_cfg_lsp_create();
        auto* r = new LPCFG::rule_ipsec_t;
        r->name = "rule";
        // Resizing a list to one entry is what makes its protocol part of the bundle. All three
        // names are set whatever the protocols are, and the text and level differ per bundle, so
        // an expected name such as "esp with ah" also proves which bundle was chosen.
        auto bundle = [&](bool ah, bool esp, bool ipcomp, const char* text, int level) {
            auto* b = new LPCFG::rule_ipsec_t::cfg_bundle_t;
            if (ah) b->ah.resize(1);
            if (esp) b->esp.resize(1);
            if (ipcomp) b->ipcomp.resize(1);
            b->ah_name = std::string("ah ") + text;
            b->esp_name = std::string("esp ") + text;
            b->ipcomp_name = std::string("pcp ") + text;
            b->ah_log_level.level = b->esp_log_level.level = b->ipcomp_log_level.level = level;
            r->bundles.push_back(b);
        };
        bundle(false, true, false, "alone", 2);
        bundle(true, true, false, "with ah", 1);
        bundle(false, true, true, "with pcp", 3);
        // A window of the rule's own, which the SAs do not take: theirs is
        // the local setting's (ReplayIntegrityLimitsAndNames).
        r->replay_window = 256;
        LPCFG::tunnel_t t;
        t.df_bit = LPCFG::tunnel_t::SET;
        t.tos = 0x28;
        t.tos_copy = false;
        r->tunnels.push_back(t);
        EXPECT_TRUE(active->ipsec_.append(r));
        rule = r->id;
        // Has to come before any fill(), since the names, log levels, DF and TOS the tests expect
        // are those of the rule built above.
        LPCFG::swap(active, nullptr, nullptr);
    }
    void TearDown() override {
        LPARAMS::server.IKE.IPSEC_ANTI_REPLAY_WINDOW.setValue(window_);
        LPCFG::clearall(0);
        st::SadbTest::TearDown();
    }

    // A bundle filled from the record (not inserted); freed by the test.
    std::unique_ptr<sa_bundle_t> fill(const IkeIPsecSa& sas, const IkeIPsecEncap& encap, uint64_t saref = 0x77) {
        std::unique_ptr<sa_bundle_t> b(new sa_bundle_t);
        write_lock_t lock;
        // A failed expectation here does not stop the test: the bundle is returned all the same
        // and the caller goes on with it.
        EXPECT_TRUE(lp_sadb_sa_bundle_init_(lock, b.get(), FILTER_ID(5), rule, 0, saref, encap, IkeTrSel(), sas,
                                            no_log_ident()));
        return b;
    }
    // Addresses and ports are given in host order, whereas the contexts hold them in network
    // order; hence the htonl() and htons() in the expectations. One port serves both ends.
    static IkeIPsecEncap encap(uint8_t mode, uint8_t flags = 0, uint16_t port = 0) {
        IkeIPsecEncap e;
        e.mode = mode;
        e.flags = flags;
        e.localAddr = 0x0A000001;
        e.localPort = port;
        e.remote = IkeIpPort(0x0A000002, port);
        return e;
    }
    // Index 0 of spi is outbound and index 1 inbound, and the cipher instances follow the same
    // order. The integrity pair comes after them, at 2 and 3, and stays unset when integrity is 0.
    // Any cipher other than kAesGcm128, even an unknown one, gets the CBC instances.
    void esp(IkeIPsecSa& sa, uint32_t cipher = kAesCbc256, uint32_t integrity = kSha1Hmac96) {
        IkeIPsecSa::Slot& s = sa.slots[SA_SLOT_ESP];
        s.spi[0] = htonl(0xE0000001);
        s.spi[1] = htonl(0xE0000002);
        s.words[2] = cipher;
        s.words[1] = integrity;
        const bool gcm = cipher == kAesGcm128;
        s.crypto[0] = (gcm ? gcm_out : cbc_out).h();
        s.crypto[1] = (gcm ? gcm_in : cbc_in).h();
        if (integrity != 0) s.crypto[2] = hmac_out.h(), s.crypto[3] = hmac_in.h();
    }
    // With no cipher in AH, the integrity instances sit at 0 and 1 instead of 2 and 3. They are
    // the SHA1 ones although the word says SHA-256, so the expected ICV of 16 bytes (128 bits) can
    // only follow from the word.
    void ah(IkeIPsecSa& sa) {
        IkeIPsecSa::Slot& s = sa.slots[SA_SLOT_AH];
        s.spi[0] = htonl(0xA0000001);
        s.spi[1] = htonl(0xA0000002);
        s.words[1] = kSha256Hmac128;
        s.crypto[0] = hmac_out.h();
        s.crypto[1] = hmac_in.h();
    }
    // The CPIs are stored as they are, without the htonl() used for the other SPIs. By default the
    // inbound one is 0x4444 and the outbound one 0x4445, and one instance serves both directions.
    void ipcomp(IkeIPsecSa& sa, uint32_t cpi = 0x4444) {
        IkeIPsecSa::Slot& s = sa.slots[SA_SLOT_IPCOMP];
        s.spi[0] = cpi + 1;
        s.spi[1] = cpi;
        s.words[3] = kDeflate;
        s.crypto[0] = deflate.h();
        s.crypto[1] = deflate.h();
    }

    // Each cipher and HMAC instance has a kernel handle of its own, so a test comparing handles
    // notices when the directions are swapped.
    Instance cbc_out{"AES-CBC", CP_TYPE_CIPHER, 16, CP_FLAG_MULTICORE, 0x101};
    Instance cbc_in{"AES-CBC", CP_TYPE_CIPHER, 16, CP_FLAG_MULTICORE, 0x102};
    // Flags of 0 leave out CP_FLAG_MULTICORE, which is why the GCM case expects contexts without
    // CTX_MULTICORE.
    Instance gcm_out{"AES-GCM", 0x42, 1, 0, 0x201};
    Instance gcm_in{"AES-GCM", 0x42, 1, 0, 0x202};
    Instance hmac_out{"HMAC-SHA1", CP_TYPE_MAC, 64, CP_FLAG_MULTICORE, 0x301};
    Instance hmac_in{"HMAC-SHA1", CP_TYPE_MAC, 64, CP_FLAG_MULTICORE, 0x302};
    Instance deflate{"DEFLATE", CP_TYPE_COMPRESSION, 0, CP_FLAG_MULTICORE, 0x401};
    IPSEC_RULE_ID rule;
    uint32_t window_ = 64;
};

// The shift binds tighter than the mask, so the field is moved down before it is cut: with shift
// 15 and mask 3, flags of 0x10000 give 2.
uint32_t bits(uint32_t flags, unsigned shift, uint32_t mask) { return flags >> shift & mask; }

TEST_F(Contexts, OuterBitAndTheProtocolsOfTheRulesBundle) {
    IkeIPsecSa sa;
    esp(sa);
    ah(sa);
    auto b = fill(sa, encap(2));
    ASSERT_TRUE(b->ah && b->esp);
    EXPECT_EQ(b->ipcomp, nullptr);
    EXPECT_TRUE(b->ah->in.flags & CTX_OUTER);
    EXPECT_FALSE(b->ah->out.flags & CTX_OUTER);
    EXPECT_TRUE(b->esp->out.flags & CTX_OUTER);
    EXPECT_FALSE(b->esp->in.flags & CTX_OUTER);
    EXPECT_EQ(bits(b->esp->out.flags, 0, 3), 1u);
    EXPECT_EQ(bits(b->esp->in.flags, 0, 3), 0u);
    // Transport mode: no tunnel bit, no DF or TOS.
    for (const kern_sa_context_t* c : {&b->ah->in, &b->ah->out, &b->esp->in, &b->esp->out}) {
        EXPECT_FALSE(c->flags & CTX_TUNNEL);
        EXPECT_EQ(c->flags & (CTX_BITS_15_16 | CTX_EXPLICIT_TOS), 0u);
        EXPECT_EQ(c->tos, 0u);
    }
    EXPECT_EQ(b->ah->rule_text, "ah with ah");
    EXPECT_EQ(b->esp->rule_text, "esp with ah");
    EXPECT_EQ(b->esp->in.log_level, 1u);
    EXPECT_EQ(b->esp->in.spi, htonl(0xE0000002));
    EXPECT_EQ(b->esp->out.spi, htonl(0xE0000001));
    // 0x302 is hmac_in, taken from index 1 of the AH slot.
    EXPECT_EQ(b->ah->in.auth_handle, 0x302u);
    EXPECT_EQ(b->ah->in.icv_len, 16u);

    // A protocol set the rule has no bundle for.
    IkeIPsecSa alone;
    ah(alone);
    // The rule does have a bundle containing AH, but together with ESP. The whole set of protocols
    // has to match, so the name falls back to "undefined" and the log level to all ones.
    auto u = fill(alone, encap(2));
    EXPECT_EQ(u->ah->rule_text, "undefined");
    EXPECT_EQ(u->ah->in.log_level, 0xFFFFFFFFu);
    EXPECT_EQ(u->ah->out.flags & CTX_OUTER, CTX_OUTER) << "the outbound AH context is outer without ESP";
}

TEST_F(Contexts, ReplayIntegrityLimitsAndNames) {
    // A window of 0 turns replay off even when the ESN word is 2; otherwise the word gives the
    // mode, 2 with ESN and 1 without. Byte limits are negotiated in KiB and kept in bytes, so 3
    // becomes 3072, while 0 means no limit and no CTX_HARD_BYTES. The integrity mode is 2 with a
    // separate HMAC and 1 for GCM, whose ICV is 16 bytes.
    struct {
        const char* what;
        uint32_t window, esn_word, cipher, integrity;
        uint64_t hard_kib;
        uint32_t replay_mode, replay_window, integ_mode, icv;
        uint64_t hard_bytes;
        const char* enc_name;
        const char* auth_name;
    } cases[] = {
        {"replay off", 0, 2, kAesCbc256, kSha1Hmac96, 0, 0, 0, 2, 12, 0, "AES-CBC(256 bit)", "SHA1-HMAC96"},
        {"window 64 with ESN", 64, 2, kAesCbc256, kSha1Hmac96, 1, 2, 64, 2, 12, 1024, "AES-CBC(256 bit)",
         "SHA1-HMAC96"},
        {"window 32 without ESN", 32, 1, kAesGcm128, 0, 3, 1, 32, 1, 16, 3072, "AES-GCM128(128 bit)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set before fill(), which takes the window from this setting.
        LPARAMS::server.IKE.IPSEC_ANTI_REPLAY_WINDOW.setValue(c.window);
        IkeIPsecSa sa;
        esp(sa, c.cipher, c.integrity);
        sa.slots[SA_SLOT_ESP].words[4] = c.esn_word;
        sa.slots[SA_SLOT_ESP].hard.bytes = c.hard_kib;
        sa.slots[SA_SLOT_ESP].hard.seconds = 3600;
        sa.slots[SA_SLOT_ESP].soft.seconds = 3000;
        auto b = fill(sa, encap(2));
        for (const kern_sa_context_t* ctx : {&b->esp->in, &b->esp->out}) {
            EXPECT_EQ(bits(ctx->flags, CTX_REPLAY_SHIFT, 3), c.replay_mode);
            EXPECT_EQ(ctx->replay_window, c.replay_window);
            EXPECT_EQ(bits(ctx->flags, CTX_INTEG_SHIFT, 3), c.integ_mode);
            EXPECT_EQ(ctx->icv_len, c.icv);
            EXPECT_EQ(ctx->hard_bytes, c.hard_bytes);
            EXPECT_EQ((ctx->flags & CTX_HARD_BYTES) != 0, c.hard_bytes != 0);
            EXPECT_EQ(ctx->hard_time, 3600u);
            EXPECT_EQ(ctx->soft_time, 3000u);
        }
        EXPECT_EQ(b->esp->enc_name, c.enc_name);
        EXPECT_EQ(b->esp->auth_name, c.auth_name);
        // Several CPUs only when the cipher and its integrity instance may.
        EXPECT_EQ((b->esp->in.flags & CTX_MULTICORE) != 0, c.cipher == kAesCbc256);
    }
    // A protocol whose SPIs are not both set is not part of the bundle.
    IkeIPsecSa half;
    esp(half);
    // The inbound SPI is still set, yet neither direction is created: a protocol comes as a pair
    // or not at all.
    half.slots[SA_SLOT_ESP].spi[0] = 0;
    EXPECT_EQ(fill(half, encap(2))->esp, nullptr);

    // Names the engine does not know come from the instances.
    IkeIPsecSa unnamed;
    esp(unnamed, 0x7F00FF00, 0);
    auto u = fill(unnamed, encap(2));
    EXPECT_EQ(u->esp->enc_name, "AES-CBC");
    // The record need not be filled again, as its handle points at this very instance. Only the
    // outbound name changes, so the expected text shows that the inbound name comes first and that
    // two names appear only when they differ.
    cbc_out.inst.info.Name[0] = 'X';
    auto v = fill(unnamed, encap(2));
    EXPECT_EQ(v->esp->enc_name, "AES-CBC / XES-CBC");
}

TEST_F(Contexts, EncapsulationModesTunnelAndTfc) {
    // Modes 1, 17 and 33 are the tunnel ones. Mode 1 with a port accepts UDP inbound but sends
    // without it, whereas 17, 18, 33 and 34 use it both ways. The old UDP form, 33 and 34, carries
    // no original addresses. TFC needs both flag 0x20 and a tunnel, so mode 2 with 0x20 stays
    // without it.
    struct {
        uint8_t mode, flags;
        uint16_t port;
        uint32_t in_udp, out_udp;
        bool in_origs, out_origs, tfc, tunnel;
    } cases[] = {
        {1, 0x20, 0, 0, 0, false, false, true, true},
        {2, 0x20, 0, 0, 0, false, false, false, false},
        {1, 0, 4500, CTX_ESP_IN_UDP, 0, true, false, false, true},
        {17, 0x20, 4500, CTX_ESP_IN_UDP, CTX_ESP_IN_UDP, true, true, true, true},
        {18, 0x04, 4500, CTX_ESP_IN_UDP, CTX_ESP_IN_UDP, true, true, false, false},
        {33, 0, 4500, CTX_ESP_IN_UDP_OLD, CTX_ESP_IN_UDP_OLD, false, false, false, true},
        {34, 0, 4500, CTX_ESP_IN_UDP_OLD, CTX_ESP_IN_UDP_OLD, false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode));
        IkeIPsecSa sa;
        esp(sa);
        auto b = fill(sa, encap(c.mode, c.flags, c.port));
        const kern_sa_context_t &in = b->esp->in, &out = b->esp->out;
        EXPECT_EQ(in.flags & CTX_UDP_BITS, c.in_udp);
        EXPECT_EQ(out.flags & CTX_UDP_BITS, c.out_udp);
        EXPECT_EQ(in.orig_local_addr, c.in_origs ? htonl(0x0A000001) : 0u);
        EXPECT_EQ(out.orig_remote_addr, c.out_origs ? htonl(0x0A000002) : 0u);
        EXPECT_EQ((out.flags & CTX_TFC) != 0, c.tfc);
        EXPECT_FALSE(in.flags & CTX_TFC);
        EXPECT_EQ((in.flags & CTX_UDP_ENCAP_FLAG) != 0, (c.flags & 0x04) != 0);
        EXPECT_EQ((out.flags & CTX_TUNNEL) != 0, c.tunnel);
        // The rule's tunnel sets DF (2) and gives TOS 0x28, outbound only.
        EXPECT_EQ(bits(out.flags, 15, 3), c.tunnel ? 2u : 0u);
        EXPECT_EQ((out.flags & CTX_EXPLICIT_TOS) != 0, c.tunnel);
        EXPECT_EQ(out.tos, c.tunnel ? 0x28u : 0u);
        EXPECT_EQ(in.flags & (CTX_BITS_15_16 | CTX_EXPLICIT_TOS), 0u);
        EXPECT_EQ(in.local_port, htons(c.port));
        EXPECT_EQ(out.remote_addr, htonl(0x0A000002));
    }
}

TEST_F(Contexts, IpcompPairsAndTheirSharing) {
    st::ScopedVerbose verbose(true);
    IkeIPsecSa sa;
    esp(sa);
    ipcomp(sa);
    auto b = fill(sa, encap(1, 0x02), 0x99);
    ASSERT_NE(b->ipcomp, nullptr);
    EXPECT_TRUE(b->owns_ipcomp());
    for (const kern_sa_context_t* c : {&b->ipcomp->in, &b->ipcomp->out}) {
        EXPECT_EQ(c->proto, PROTO_IPCOMP);
        EXPECT_TRUE(c->flags & CTX_IPCOMP);
        EXPECT_TRUE(c->flags & CTX_IPCOMP_TUNNEL);
        EXPECT_TRUE(c->flags & CTX_OUTER);
        // In the IPcomp contexts the tunnel shows as CTX_IPCOMP_TUNNEL, not as CTX_TUNNEL.
        EXPECT_FALSE(c->flags & CTX_TUNNEL);
        EXPECT_EQ(c->dpd_idle, 0u) << "no dead-peer detection on IPcomp";
        EXPECT_EQ(c->dpd_saref, 0u);
        EXPECT_EQ(c->comp_handle, 0x401u);
        EXPECT_EQ(c->ike_saref, 0x99u);
    }
    EXPECT_EQ(b->esp->in.dpd_idle, LPARAMS::server.IKE.DPD_IDLE_TIME.getValue());
    EXPECT_EQ(b->esp->in.dpd_saref, 0x99u);
    EXPECT_EQ(b->ipcomp->rule_text, "pcp with pcp");
    EXPECT_EQ(b->ipcomp->enc_name, "DEFLATE");

    // A rekey reusing an existing pair's CPI shares that pair.
    st::BundleSpec older;
    // The ESP SPIs differ from those in the record, leaving the CPIs as the link between the two
    // bundles.
    older.esp_in = 0x111;
    older.esp_out = 0x222;
    older.cpi_in = sa.slots[SA_SLOT_IPCOMP].spi[1];
    older.cpi_out = sa.slots[SA_SLOT_IPCOMP].spi[0];
    sa_bundle_t* owner = st::insert_bundle(older, 0x99);
    log_.take();
    // The first bundle b holds a pair with the same CPIs but was never inserted, so the pair found
    // is that of owner.
    auto shared = fill(sa, encap(1), 0x99);
    EXPECT_EQ(shared->ipcomp, owner->ipcomp);
    EXPECT_FALSE(shared->owns_ipcomp());
    const std::vector<std::string> texts = log_.textsOf(LOG_MSG_LP_SADB_INFO_1ARG);
    ASSERT_FALSE(texts.empty());
    EXPECT_NE(texts.back().find("lp_sadb_sa_bundle_init_ ipcomp rekey spi: " + spi_text(PROTO_IPCOMP, older.cpi_in) +
                                " found"),
              std::string::npos)
        << texts.back();
    shared->ipcomp = nullptr;  // the owner's
}

TEST_F(Contexts, PfsTextLeaseAndContextText) {
    // Word 5 has two special values: 1 means the group of the IKE SA and 0 means no PFS, giving an
    // empty text. Other values are looked up by name, and an unknown one is shown in hex.
    struct {
        uint32_t group;
        const char* text;
    } cases[] = {{1, "from IKE SA"}, {0, ""}, {kModp1024, "MODP-1024"}, {0x7F00FF00, "Unknown(7F00FF00)"}};
    for (const auto& c : cases) {
        IkeIPsecSa sa;
        esp(sa);
        sa.slots[SA_SLOT_ESP].words[5] = c.group;
        EXPECT_EQ(fill(sa, encap(2))->pfs_text, c.text);
    }
    IkeIPsecSa sa;
    esp(sa);
    // Mode 17 is used because it fills in the original addresses, which the text prints after
    // "origs".
    auto b = fill(sa, encap(17, 0, 4500));
    EXPECT_EQ(b->ikecfg_addr, 0u) << "no address server: no lease";
    // Set by hand, since a bundle that was not inserted has no index to print. The text gives the
    // SPI in host order, puts the local end first even for an inbound context, and its "ll: 2" is
    // the level of the rule's ESP-only bundle.
    b->esp->in.sa_idx = 12;
    EXPECT_EQ(context_text(b->esp->in), "(#12): SPI E0000002, flags " + spi_text(PROTO_ESP, b->esp->in.flags) +
                                            ", addrs 10.0.0.1:4500->10.0.0.2:4500, origs 10.0.0.1->10.0.0.2, ll: 2");
}

}  // namespace
