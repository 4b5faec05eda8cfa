// Management connection parameters: identity texts, the IKE authentication of
// the management rules, and the server list with its DNS autopass filter.
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kt/support.h"
#include "lsp/lsp_pmp_params.h"
#include "kern_log.h"

namespace {

using IpsecId = LPCFG::ipsecid_t;

// The filter calls, recorded in order with the resolutions between them.
std::vector<std::string> g_trace;
// Notes only the level's number and returns true, so the code under test goes on as if the filter
// were loaded. A call with `__log_level{2}` leaves "load 2" in the trace.
bool traceLoad(__log_level level) {
    g_trace.push_back("load " + std::to_string(level.level));
    return true;
}
void traceKill() { g_trace.push_back("kill"); }

std::vector<uint32_t> fakeResolve(const std::string& name) {
    g_trace.push_back("resolve " + name);
    if (name == "three.example") return {0x0A000003u, 0x0A000001u, 0x0A000002u};
    return {};
}

class LspPmp : public ::testing::Test {
protected:
    // The hooks are process-wide pointers, so they are saved before being replaced. The trace is
    // global too and would otherwise carry entries over from the previous test.
    void SetUp() override {
        g_trace.clear();
        savedLoad_ = g_lsp_dns_filter_load;
        savedKill_ = g_lsp_dns_filter_kill;
        g_lsp_dns_filter_load = traceLoad;
        g_lsp_dns_filter_kill = traceKill;
    }
    // Puts back the saved pointers whatever the test installed in between, including the lambda
    // the last test assigns over `traceLoad`.
    void TearDown() override {
        g_lsp_dns_filter_load = savedLoad_;
        g_lsp_dns_filter_kill = savedKill_;
    }
    bool parse(const std::string& list, std::vector<LPCFG::netpeer_t>& out, std::string& error) {
        return lsp_parse_server_list_(out, list, no_log_ident(), &error, fakeResolve);
    }

    kt45::KernLog log_;
    bool (*savedLoad_)(__log_level) = nullptr;
    void (*savedKill_)() = nullptr;
};

}  // namespace

TEST_F(LspPmp, IdentityTexts) {
    LSPpmp_params_t p;
    p.cert_subject = "CN=gw,O=Org";
    p.psk_name = "key1";
    std::string id = "old";
    p.auth = PMPAUTH_SIG;
    lp_activate_form_pmp_ikeid_(p, id);
    EXPECT_EQ(id, "SIG:CN=gw,O=Org");
    p.auth = PMPAUTH_PSK;
    lp_activate_form_pmp_ikeid_(p, id);
    EXPECT_EQ(id, "PSK:key1");
    // For 7, neither of the two values used above, the text must still read PSK:key1. Keeping `id`
    // and forming it again from `psk_name` both give that.
    p.auth = 7;
    lp_activate_form_pmp_ikeid_(p, id);
    EXPECT_EQ(id, "PSK:key1");
}

TEST_F(LspPmp, SignatureAuthenticationTakesTheIdentityFromTheCertificate) {
    const struct {
        int32_t idtype;
        // Three types map to a kind of their own; the distinguished name, the key id and the
        // unlisted 9 all end as `NAME_DN`. Under a preshared key the key id becomes `NAME_KEYID`
        // instead.
        uint32_t kind;
    } cases[] = {{PMPID_IP, IpsecId::NAME_IP}, {PMPID_DNS, IpsecId::NAME_HOST},  {PMPID_EMAIL, IpsecId::NAME_USER},
                 {PMPID_DN, IpsecId::NAME_DN}, {PMPID_KEY_ID, IpsecId::NAME_DN}, {9, IpsecId::NAME_DN}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idtype);
        LSPpmp_params_t p;
        p.auth = PMPAUTH_SIG;
        p.idtype = c.idtype;
        p.cert_subject = "CN=gw";
        LPCFG::auth_ike_t auth;
        std::string error;
        ASSERT_TRUE(lp_cfg_auth_from_pmp_params_(auth, p, error));
        EXPECT_EQ(auth.name, "pmp_auth_ike_sign");
        ASSERT_EQ(auth.cert_local.size(), 1u);
        EXPECT_EQ(auth.cert_local[0].subject, "CN=gw");
        EXPECT_TRUE(auth.cert_local[0].issuer.empty());
        ASSERT_EQ(auth.id_local.size(), 1u);
        EXPECT_EQ(auth.id_local[0].kind, c.kind);
        // `iddata` is never set here: the type picks just the kind, and `any` stands in place of a
        // concrete value.
        EXPECT_TRUE(auth.id_local[0].any);
        EXPECT_TRUE(auth.secret.empty());
    }
}

// `value` holds the raw bytes and `text` the printable form, filled in these rows for key ids
// alone. With empty `iddata` the key id falls back to the key's name: "abc" gives the bytes 61 62
// 63 and the text "616263". The hex type decodes its input, so "0A0B" becomes two bytes. An
// address becomes four bytes, highest first.
TEST_F(LspPmp, PresharedKeyIdentitiesByType) {
    const struct {
        int32_t idtype;
        const char* iddata;
        uint32_t kind;
        std::string value;
        const char* text;
    } cases[] = {
        {PMPID_KEY_ID, "", IpsecId::NAME_KEYID, "abc", "616263"},
        {PMPID_KEY_ID, "\x01\xFF", IpsecId::NAME_KEYID, "\x01\xFF", "01FF"},
        {PMPID_IP, "10.1.2.3", IpsecId::NAME_IP, std::string("\x0A\x01\x02\x03", 4), ""},
        {PMPID_DNS, "gw.example", IpsecId::NAME_HOST, "gw.example", ""},
        {PMPID_EMAIL, "a@b.example", IpsecId::NAME_USER, "a@b.example", ""},
        {PMPID_KEY_ID_HEX, "0A0B", IpsecId::NAME_KEYID, "\x0A\x0B", "0A0B"},
        {17, "x", IpsecId::NAME_DN, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.idtype);
        LSPpmp_params_t p;
        p.auth = PMPAUTH_PSK;
        p.psk_name = "abc";
        p.idtype = c.idtype;
        p.iddata = c.iddata;
        LPCFG::auth_ike_t auth;
        std::string error;
        ASSERT_TRUE(lp_cfg_auth_from_pmp_params_(auth, p, error));
        EXPECT_EQ(auth.name, "pmp_auth_ike_key");
        EXPECT_EQ(auth.secret, "abc");
        EXPECT_TRUE(auth.cert_local.empty());
        ASSERT_EQ(auth.id_local.size(), 1u);
        EXPECT_EQ(auth.id_local[0].kind, c.kind);
        EXPECT_EQ(auth.id_local[0].value, c.value);
        EXPECT_EQ(auth.id_local[0].text, c.text);
    }
    // An `auth` of 2 is refused, and the output structure must not have been given a name by then.
    LSPpmp_params_t other;
    other.auth = 2;
    LPCFG::auth_ike_t untouched;
    std::string error;
    EXPECT_FALSE(lp_cfg_auth_from_pmp_params_(untouched, other, error));
    EXPECT_TRUE(untouched.name.empty());
}

TEST_F(LspPmp, DistinguishedNameIdentityIsTheDerOpensslReadsBack) {
    KT_REQUIRE_PROGRAM("openssl");
    LSPpmp_params_t p;
    p.auth = PMPAUTH_PSK;
    p.psk_name = "k";
    p.idtype = PMPID_DN;
    p.iddata = "CN=gw.example,O=Org Ltd,C=RU";
    LPCFG::auth_ike_t auth;
    std::string error;
    ASSERT_TRUE(lp_cfg_auth_from_pmp_params_(auth, p, error));
    ASSERT_EQ(auth.id_local.size(), 1u);
    EXPECT_EQ(auth.id_local[0].kind, IpsecId::NAME_DN);
    // For a distinguished name `text` keeps the string as written while `value` carries the binary
    // encoding, which is what goes to openssl below.
    EXPECT_EQ(auth.id_local[0].text, p.iddata);
    const std::string der = kt::makeTempDir("dn") + "/name.der";
    kt::writeFile(der, auth.id_local[0].value);
    kt::CommandResult parsed = kt::run({"openssl", "asn1parse", "-inform", "DER", "-in", der});
    ASSERT_EQ(parsed.status, 0) << parsed.output;
    // Every attribute with its value, in the written order, and nothing else.
    size_t from = 0;
    // Each search starts at the previous hit, so a word that is present but out of order fails as
    // well.
    for (const char* word : {"commonName", ":gw.example", "organizationName", ":Org Ltd", "countryName", ":RU"}) {
        const size_t at = parsed.output.find(word, from);
        ASSERT_NE(at, std::string::npos) << word << "\n" << parsed.output;
        from = at;
    }
    size_t objects = 0;
    // Each attribute type prints as one OBJECT line, so a fourth attribute would show here. The
    // `++at` steps past the match; without it `find` would return the same position forever.
    for (size_t at = 0; (at = parsed.output.find("OBJECT", at)) != std::string::npos; ++at) ++objects;
    EXPECT_EQ(objects, 3u) << parsed.output;
}

TEST_F(LspPmp, ServerListEntriesPortsAndErrors) {
    struct Case {
        const char* list;
        bool ok;
        std::vector<std::pair<uint32_t, uint16_t>> peers;
        const char* error;  // "" for none
        unsigned event;     // 0 for none
    };
    // A port left out is stored as 0, but a written 0 or a bare colon is an error; 61535 is the
    // highest accepted. A name's port is given to each of its addresses. One unresolved name logs
    // 535 and parsing goes on; 536 is for a list that yields no address at all.
    const Case cases[] = {
        {"10.0.0.1", true, {{0x0A000001u, 0}}, "", 0},
        {"10.0.0.1:4500", true, {{0x0A000001u, 4500}}, "", 0},
        {" ,;10.0.0.1:61535\t;10.0.0.2 ", true, {{0x0A000001u, 61535}, {0x0A000002u, 0}}, "", 0},
        {"10.0.0.1:0", false, {}, "Bad port specified: 10.0.0.1:0", 537},
        {"10.0.0.1:", false, {}, "Bad port specified: 10.0.0.1:", 537},
        {"10.0.0.1:45x", false, {}, "Bad port specified: 10.0.0.1:45x", 537},
        {"10.0.0.1:61536", false, {}, "Bad port specified: 10.0.0.1:61536", 537},
        {"10.0.0.2, 10.0.0.1:, 10.0.0.3", false, {{0x0A000002u, 0}}, "Bad port specified: 10.0.0.1:", 537},
        {":0", false, {}, "Bad port specified: :0", 537},
        {":", false, {}, "Bad port specified: :", 537},
        {":45x", false, {}, "Bad port specified: :45x", 537},
        {"nowhere.example 10.0.0.2", true, {{0x0A000002u, 0}}, "", 535},
        {"three.example:500", true, {{0x0A000003u, 500}, {0x0A000001u, 500}, {0x0A000002u, 500}}, "", 0},
        {"", false, {}, "Server address malformed", 536},
        {" ,; ", false, {}, "Server address malformed", 536},
        {"nowhere.example;nothing.example", false, {}, "Can't resolve server IP address", 536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<LPCFG::netpeer_t> out;
        std::string error;
        EXPECT_EQ(parse(c.list, out, error), c.ok);
        // Must stop the test on a mismatch, since the loop below indexes both vectors by the size
        // of one.
        ASSERT_EQ(out.size(), c.peers.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].address, c.peers[i].first);
            EXPECT_EQ(out[i].port, c.peers[i].second);
            EXPECT_EQ(out[i].protocol, 0);
        }
        EXPECT_EQ(error, c.error);
        if (c.event != 0) {
            std::vector<std::string> texts = log_.textsOf(c.event);
            ASSERT_EQ(texts.size(), 1u);
            if (c.event == 537) {
                EXPECT_NE(texts[0].find("(must be in range: 1..61535)"), std::string::npos) << texts[0];
                EXPECT_NE(texts[0].find(std::string("Server: ") + (c.error + 20)), std::string::npos) << texts[0];
            }
            if (c.event == 535) {
                EXPECT_NE(texts[0].find("'nowhere.example'"), std::string::npos);
            }
            if (c.event == 536) {
                EXPECT_NE(texts[0].find(std::string("Server: ") + c.list), std::string::npos);
            }
        }
        // The returned texts are dropped; the call is there to empty the log, because the count of
        // one event per row holds only if earlier rows left nothing behind.
        log_.textsOf(0);
    }
}

TEST_F(LspPmp, DnsFilterIsLoadedAroundTheResolutionOnEveryWayOut) {
    // The wrapper uses the system resolver; a dotted list and a bad port need none.
    for (const char* list : {"10.0.0.1", "10.0.0.1:99999", ""}) {
        SCOPED_TRACE(list);
        g_trace.clear();
        std::vector<LPCFG::netpeer_t> out;
        std::string error;
        // The trace is what counts here.
        (void)lp_cfg_tunnels_from_ip_list_str_with_dns_filter_(out, list, __log_level{2}, no_log_ident(), &error);
        // Covers success, a bad port and an empty list: each must load the filter once, with the
        // level passed in, and remove it once afterwards.
        EXPECT_EQ(g_trace, (std::vector<std::string>{"load 2", "kill"}));
    }
    // Names resolve with the filter loaded (the system resolver: localhost from the hosts file).
    g_trace.clear();
    g_lsp_dns_filter_load = [](__log_level) {
        g_trace.push_back("load");
        return true;
    };
    std::vector<LPCFG::netpeer_t> out;
    std::string error;
    ASSERT_TRUE(lp_cfg_tunnels_from_ip_list_str_with_dns_filter_(out, "localhost:4500", __log_level{1}, no_log_ident(),
                                                                 &error));
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].address, 0x7F000001u);
    EXPECT_EQ(out[0].port, 4500);
    // No "resolve" entry is expected, since `fakeResolve` alone writes those and the wrapper does
    // not use it.
    EXPECT_EQ(g_trace, (std::vector<std::string>{"load", "kill"}));
}
