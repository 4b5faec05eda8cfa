// Downloads from a local HTTP server and a local slapd, the LDAP reply
// reader on its own, and the downloaded-CRL database with its settings
// reaction, address completion and bridge listing.
#include <gtest/gtest.h>

#include "cmdlink/stream.h"
#include "crl_servers.h"
#include "ldap_reply.h"
#include "pki_fixture.h"
#include "pkivault/crl_db.h"
#include "pkivault/uri_download.h"
#include "settingstore/server.h"

namespace {

// The size limit changed for one case.
class ScopedLimit {
public:
    explicit ScopedLimit(size_t bytes) : old_(download_size_limit()) { download_set_size_limit(bytes); }
    ~ScopedLimit() { download_set_size_limit(old_); }

private:
    size_t old_;
};

struct Got {
    bool ok;
    std::string data, type;
};

Got Fetch(const std::string& uri, unsigned timeout = 10) {
    Got g;
    g.ok = download_data_from_uri(uri.c_str(), g.data, g.type, timeout);
    return g;
}

class Http : public pkt::EngineTest {
protected:
    void SetUp() override {
        pkt::EngineTest::SetUp();
        if (IsSkipped()) return;
        if (!server.ready()) GTEST_SKIP() << "needs /usr/bin/python3 for its http.server";
    }
    pkt::HttpServer server;
};

TEST_F(Http, BodiesStatusPagesRedirectsAndLimits) {
    const std::string crl(3000, 'c');
    server.Put("ca.crl", crl);
    Got g = Fetch(server.Url("ca.crl"));
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.data, crl);
    EXPECT_EQ(g.type, "application/pkix-crl");
    // An error status is no transfer failure: its page is the data.
    g = Fetch(server.Url("missing.crl"));
    EXPECT_TRUE(g.ok);
    EXPECT_NE(g.data.find("404"), std::string::npos);
    // A redirection is not followed (a directory without its slash moves).
    kt::shell("mkdir -p '" + server.dir() + "/moved' && echo listing > '" + server.dir() + "/moved/x'");
    g = Fetch(server.Url("moved"));
    EXPECT_TRUE(g.ok);
    EXPECT_EQ(g.data.find("x"), std::string::npos) << g.data;
    // The size limit: at it, and one byte over.
    {
        ScopedLimit limit(3000);
        EXPECT_TRUE(Fetch(server.Url("ca.crl")).ok);
        server.Put("big.crl", std::string(3001, 'b'));
        EXPECT_FALSE(Fetch(server.Url("big.crl")).ok);
    }
}

TEST_F(Http, OnlyTheFourSchemesAndATimeout) {
    kt::writeFile(server.dir() + "/local.txt", "local file");
    for (const std::string& uri : {"file://" + server.dir() + "/local.txt", std::string("ftp://127.0.0.1:1/x"),
                                   std::string("gopher://127.0.0.1:1/x"), std::string("dict://127.0.0.1:1/x")}) {
        Got g = Fetch(uri);
        EXPECT_FALSE(g.ok) << uri;
        EXPECT_TRUE(g.data.empty()) << uri;
    }
    pkt::SilentServer silent;
    EXPECT_FALSE(Fetch(silent.Url("ca.crl"), 1).ok);
}

class Ldap : public pkt::EngineTest {
protected:
    void SetUp() override {
        pkt::EngineTest::SetUp();
        if (IsSkipped()) return;
        if (!server.ready()) GTEST_SKIP() << "needs slapd and ldap-utils (Debian packages slapd, ldap-utils)";
        pki.Cert("ca", "/CN=LDAP CA", pkt::Pki::Options());
        crl = pki.Crl("ca", "ca");
        ASSERT_TRUE(server.PutCrl("LDAP CA", crl));
    }
    pkt::LdapServer server;
    pkt::Pki pki;
    std::string crl;
};

TEST_F(Ldap, TheCrlAttributeOfTheEntry) {
    for (const char* scheme : {"ldap", "LDAP"}) {
        std::string uri = server.Url("cn=LDAP%20CA,dc=test?certificateRevocationList;binary");
        uri.replace(0, 4, scheme);
        Got g = Fetch(uri);
        ASSERT_TRUE(g.ok) << uri;
        // The value comes as base64 text, which the CRL reader takes.
        void* h = CertEngine_ReadPEMCRLData(g.data);
        ASSERT_NE(h, nullptr) << g.data;
        std::string der;
        EXPECT_TRUE(CertEngine_RawCRL(h, der));
        CertEngine_CloseCRLHandle(h);
        EXPECT_EQ(der, crl);
    }
    // Every attribute of the entry: the CRL among them is still found.
    Got all = Fetch(server.Url("cn=LDAP%20CA,dc=test"));
    ASSERT_TRUE(all.ok);
    void* h = CertEngine_ReadPEMCRLData(all.data);
    EXPECT_NE(h, nullptr) << all.data;
    CertEngine_CloseCRLHandle(h);
    // An entry or an attribute list without it: no data, yet a success.
    Got none = Fetch(server.Url("cn=LDAP%20CA,dc=test?cn"));
    EXPECT_TRUE(none.ok);
    EXPECT_TRUE(none.data.empty()) << none.data;
    Got base = Fetch(server.Url("dc=test"));
    EXPECT_TRUE(base.ok);
    EXPECT_TRUE(base.data.empty());
}

TEST(LdapReplyReader, KeepsTheFirstCrlValueWhole) {
    const struct {
        const char* name;
        std::vector<std::string> deliveries;
        std::string value;
    } cases[] = {
        {"binary option, value in blocks",
         {"DN: cn=x", "\n", "\t", "cn", ": ", "x", "\n", "\t", "certificateRevocationList;binary", ":: ", "AAA", "BBB",
          "\n", "\t", "certificateRevocationList", ": ", "second", "\n"},
         "AAABBB"},
        {"name in capitals", {"\t", "CERTIFICATEREVOCATIONLIST", ": ", "v", "\n"}, "v"},
        {"a longer name is another attribute", {"\t", "certificateRevocationListX", ": ", "no", "\n"}, ""},
        {"an unknown separator waits for the next", {"\t", "certificateRevocationList", "=", ": ", "v", "\n"}, "v"},
        {"attribute skipped to its line end",
         {"\t", "cn", "\t", "x", "\n", "\t", "certificaterevocationlist", " ", "v"},
         "v"},
        {"no attribute at all", {"DN: cn=x", "\n"}, ""},
    };
    for (const auto& c : cases) {
        std::string data;
        CM::LdapReply reply(data, 1000);
        for (const std::string& d : c.deliveries) EXPECT_TRUE(reply.Deliver(d.data(), d.size())) << c.name;
        EXPECT_EQ(data, c.value) << c.name;
    }
    std::string data;
    CM::LdapReply small(data, 4);
    for (const char* d : {"\t", "certificateRevocationList", ": ", "abc"}) EXPECT_TRUE(small.Deliver(d, strlen(d)));
    EXPECT_FALSE(small.Deliver("de", 2));
    EXPECT_EQ(data, "abc");
}

// ---- The downloaded-CRL database ----

class CrlDb : public pkt::EngineTest {
protected:
    void SetUp() override {
        pkt::EngineTest::SetUp();
        if (IsSkipped()) return;
        pki.Cert("ca", "/CN=CA", pkt::Pki::Options());
        der = pki.Crl("ca", "ca");
    }
    void TearDown() override {
        CM::FiniDownloadedCrlDB();
        LPARAMS::server.IKE.CRL_PROCESSING.setValue(LPARAMS::CRL_DISABLE);
    }
    CM::X509CRL* Record(const std::string& uri) {
        auto* crl = new CM::X509CRL(CertEngine_CreateCRLHandle(der.data(), uint32_t(der.size())), true);
        crl->source = crl->token.label = uri;
        CM::PutDownloadedCrlDB(crl);
        return crl;
    }
    std::string Listing() {
        std::string bytes;
        CommandStreamOut out(bytes);
        CM::EnumDownloadedCrlDB(out);
        return bytes;
    }
    pkt::Pki pki;
    std::string der;
};

TEST_F(CrlDb, SettingsChangesRefreshOrClear) {
    CM::InitDownloadedCrlDB();
    CM::InitDownloadedCrlDB();  // registered once
    auto& callbacks = LPARAMS::server.IKE.applyCallbacks;
    EXPECT_EQ(std::count(callbacks.begin(), callbacks.end(), CM::cm_crl_apply_lparams_), 1);
    CM::X509CRL* a = Record("http://a/ca.crl");
    CM::X509CRL* b = Record("http://b/ca.crl");
    LPARAMS::server.IKE.CRL_PROCESSING.setValue(LPARAMS::CRL_ENABLE_SOFT);
    for (auto callback : callbacks) callback(true);  // before the change: nothing
    EXPECT_FALSE(a->refresh || b->refresh);
    for (auto callback : callbacks) callback(false);
    EXPECT_TRUE(a->refresh && b->refresh);
    EXPECT_EQ(CM::FindDownloadedCrlDB("http://a/ca.crl"), a);
    LPARAMS::server.IKE.CRL_PROCESSING.setValue(LPARAMS::CRL_DISABLE);
    for (auto callback : callbacks) callback(false);
    EXPECT_EQ(CM::FindDownloadedCrlDB("http://a/ca.crl"), nullptr);
    EXPECT_TRUE(Listing().empty());
    CM::FiniDownloadedCrlDB();
    EXPECT_EQ(std::count(callbacks.begin(), callbacks.end(), CM::cm_crl_apply_lparams_), 0);
}

TEST_F(CrlDb, DeletionAndTheBridgeListing) {
    EXPECT_TRUE(Listing().empty());
    CM::X509CRL* first = Record("http://h/x.crl");
    Record("http://h/y.crl");
    // A record replaced under its own address.
    CM::X509CRL* again = Record("http://h/x.crl");
    EXPECT_EQ(CM::FindDownloadedCrlDB("http://h/x.crl"), again);
    (void)first;
    // The records in address order, each the token's and the CRL's bridge form.
    std::string expected;
    CommandStreamOut out(expected);
    for (const char* uri : {"http://h/x.crl", "http://h/y.crl"}) {
        PKCS11::TokenInfo token;
        token.label = uri;
        out << token << again->info;
    }
    const std::string listing = Listing();
    EXPECT_EQ(listing, expected);
    EXPECT_EQ(listing.substr(0, 8), std::string("\0\0\0\0\x0e\0\0\0", 8));  // token number 0, label length 14
    CRLInfo other = again->info;
    other.crl_number = "FF";
    PKCS11::TokenInfo token;
    EXPECT_FALSE(CM::DeleteDownloadedCrlDB(token, other));
    EXPECT_EQ(Listing(), expected);
    EXPECT_TRUE(CM::DeleteDownloadedCrlDB(token, again->info));
    EXPECT_EQ(CM::FindDownloadedCrlDB("http://h/x.crl"), nullptr);
    EXPECT_NE(CM::FindDownloadedCrlDB("http://h/y.crl"), nullptr);
}

TEST(CrlAddress, CompletionOfPointsWithoutAHost) {
    const struct {
        const char* uri;
        const char* prefix;
        const char* used;
    } cases[] = {
        {"ldap:///cn=CA,dc=test", "ldap://dir.example:389", "ldap://dir.example:389/cn=CA,dc=test"},
        {"LDAP:///cn=CA", "ldap://dir.example", "ldap://dir.example/cn=CA"},
        {"ldap://other.example/cn=CA", "ldap://dir.example", "ldap://other.example/cn=CA"},
        {"ldap://", "ldap://dir.example", "ldap://"},
        {"http:///ca.crl", "ldap://dir.example", "http:///ca.crl"},
        {"http:///ca.crl", "http://web.example/", "http://web.example//ca.crl"},
        {"http:///ca.crl", "", "http:///ca.crl"},
        {"http:///ca.crl", "no scheme here", "http:///ca.crl"},
    };
    for (const auto& c : cases) {
        std::string buffer;
        EXPECT_EQ(CM::cm_crl_tune_uri_source_addr_(c.uri, c.prefix, buffer), c.used) << c.uri << " + " << c.prefix;
    }
}

}  // namespace
