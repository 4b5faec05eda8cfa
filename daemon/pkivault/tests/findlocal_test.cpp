// Local certificate selection on SoftHSM2: the order of the tests, the
// tie-breaks, the result codes and the exact texts of messages 113, 114,
// 116 and 117. Most certificates share one key pair, so each of them is a
// personal certificate of the token.
#include <gtest/gtest.h>

#include "ike_fixture.h"
#include "kt/wait.h"
#include "pkivault/cert_time.h"
#include "pkivault/findlocal.h"
#include "reactor.h"

namespace {

using CM::SelectLocalResult;
using pkt::Handle;

using pkt::Subject;

// For an address, value holds the raw bytes. Only a distinguished name gets the readable text as
// well.
LPCFG::ipsecid_t Id(uint32_t kind, const std::string& value, bool any = false) {
    LPCFG::ipsecid_t id;
    id.kind = kind;
    id.value = value;
    id.any = any;
    if (kind == LPCFG::ipsecid_t::NAME_DN) id.text = value;
    return id;
}

// The tests edit auth, the rule under test, and read localId after the call, since a selection can
// overwrite it. The texts they look for are collected in log.
class FindLocal : public pkt::IkeStoreTest {
protected:
    void SetUp() override {
        IkeStoreTest::SetUp();
        // A fatal failure or a skip in the base SetUp returns from that function alone, so it has
        // to be asked for here before the token is used.
        if (IsSkipped() || HasFatalFailure()) return;
        // In store order: alpha, beta (server only), gamma (expired), delta
        // (not yet valid), epsilon (IKE usage), dsa one.
        PersonalOnToken("alpha", "/CN=alpha", "rsa:1024", "0d01",
                        Ext("subjectAltName = IP:10.0.0.1, DNS:alpha.example, email:a@example\n"));
        Issue("beta", "/CN=beta", Ext("extendedKeyUsage = serverAuth\n"));
        Issue("gamma", "/CN=gamma", Ext("", "20200101000000Z", "20210101000000Z"));
        Issue("delta", "/CN=delta", Ext("", "20900101000000Z", "20910101000000Z"));
        Issue("epsilon", "/CN=epsilon", Ext("extendedKeyUsage = 1.3.6.1.5.5.7.3.17\n"));
        PersonalOnToken("dsa", "/CN=dsa one", "dsa", "0d02");
        // The totals after the slash in the messages, such as 3/6, rest on these six entries. An
        // import that failed above stops the test here.
        ASSERT_EQ(Count(), 6u);
        auth.name = "gw rule";
    }
    // The extra text is appended to the end-entity extensions as it stands, so it must consist of
    // whole lines that end in a newline.
    pkt::Pki::Options Ext(const std::string& extra, const std::string& start = "", const std::string& end = "") {
        return pkt::Pki::Issued(Root(), pkt::Pki::EndEntityExt() + extra, start, end);
    }
    // A certificate for alpha's key pair.
    void Issue(const std::string& name, const std::string& subject, pkt::Pki::Options o) {
        // With alpha's key the new certificate finds its private key on the token already, and no
        // further key pair has to be made.
        o.keyOf = "alpha";
        EXPECT_EQ(Import(pki.Cert(name, subject, o), CertImportPersonal), 0u) << subject;
    }
    size_t Count() {
        // The lock covers the reading of the size and is released on return, before a test goes on
        // to select.
        CM::CertStorage::ReadLock lock(store);
        return store.personal_certs.size();
    }
    // By default the rule's own handle comes first, nothing is excluded and no requests of the
    // peer are given.
    SelectLocalResult Select(unsigned mode = CM::UseHandleSelectFirst, const char* exclude = nullptr,
                             const CM::IkeCertRequestIter* requests = nullptr) {
        return CM::IkeSelectLocalCertificate(localId, auth, mode, exclude, requests, ident);
    }
    // A null handle gives "(none)", so a failed selection shows up as a readable mismatch and not
    // as a crash.
    std::string SubjectOf(const SelectLocalResult& r) { return r.handle ? r.handle->info.subject : "(none)"; }
    std::string Time(cert_time64_t t) {
        std::string out;
        return CertTimeToString(t, out);
    }

    LPCFG::auth_ike_t auth;
    LPCFG::ipsecid_t localId;
    const TLogIdent ident = pkt::ExchangeIdent();
};

// Owns the handle of one result and closes it at the end of the scope, also when an assertion
// leaves the test early. Results without a handle pass through here too, with null. A copy would
// close the same handle a second time, so it is built in place from Select().
struct Released {
    SelectLocalResult r;
    ~Released() { CM::VCertHandleClose(r.handle); }
};

// With no patterns the whole store is searched in its order. Algorithm 0 sets no limit and gives
// alpha, the first entry, and so does RSA. DSA passes over the five RSA certificates and gives the
// last entry.
TEST_F(FindLocal, KeyAlgorithmOfAnEntryWithoutPatterns) {
    const struct {
        pki_alg_t alg;
        const char* subject;
    } cases[] = {{0, "CN=alpha"}, {PKI_ALG_RSA, "CN=alpha"}, {PKI_ALG_DSA, "CN=dsa one"}};
    for (const auto& c : cases) {
        auth.key_alg = c.alg;
        log.Clear();
        Released s{Select()};
        EXPECT_EQ(s.r.code, unsigned(CM::LocalCertSelected));
        EXPECT_EQ(SubjectOf(s.r), c.subject);
        EXPECT_EQ(log.Count("Local certificate is selected"), 1u);
    }
    // An algorithm no certificate has: every candidate is passed over silently.
    auth.key_alg = PKI_ALG_GOST3410_2001;
    log.Clear();
    Released none{Select()};
    EXPECT_EQ(none.r.code, unsigned(CM::LocalCertNotFound));
    EXPECT_EQ(none.r.handle, nullptr);
    EXPECT_EQ(log.CountAttr("LSP rule: 'gw rule' (GOST R 34.10-2001) - 'cert_local' is empty"), 1u) << log.Dump();
    // A certificate of another algorithm does not count as found, hence 0 of 6 although the store
    // is full.
    EXPECT_EQ(log.Count("Found certificates: 0/6"), 1u);
}

// The selection message carries the subject, serial and algorithm of the certificate, and the
// pattern that took it.
TEST_F(FindLocal, SelectedCertificateMessage) {
    auth.cert_local = {Subject("CN=alpha", PKI_ALG_RSA)};
    Released s{Select()};
    ASSERT_EQ(s.r.code, unsigned(CM::LocalCertSelected));
    EXPECT_EQ(log.CountAttr("CN=alpha / " + s.r.handle->info.serial + " / RSA"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAttr("'gw rule', cert subject: CN=alpha, key alg: RSA"), 1u);
    EXPECT_EQ(log.Count("empty - any local IP address will be used"), 1u);
    // Two patterns that both take alpha: one record, with the first index.
    auth.cert_local = {Subject("CN=nothing"), Subject("CN=alpha"), Subject("CN=alpha")};
    log.Clear();
    Released twice{Select()};
    EXPECT_EQ(SubjectOf(twice.r), "CN=alpha");
    // Patterns are numbered from 1 in the texts, so the second entry of the list is cert_local[2].
    // The third entry takes alpha as well but adds no record.
    EXPECT_EQ(log.Count("'gw rule'->cert_local[2]"), 1u) << log.Dump();
}

// Three candidates fail for three different reasons, and one message has to list them all, byte
// for byte, tabs and line breaks included.
TEST_F(FindLocal, NoMatchListsEveryCandidateWithItsReason) {
    // The extended key usage has to count here, or beta would be usable and be selected.
    pkt::ScopedParam<LPARAMS::Server::BoolParam, bool> strictUsage(LPARAMS::server.IKE.CERT_IGNORE_EXT_KEY_USAGE,
                                                                   false);
    // The store holds beta before gamma and delta, but the patterns name it last. The expected
    // list follows the patterns, not the store.
    auth.cert_local = {Subject("CN=gamma"), Subject("CN=delta"), Subject("CN=beta")};
    Released s{Select()};
    EXPECT_EQ(s.r.code, unsigned(CM::LocalCertNotFound));
    // The dates in the expected text are read from the stored certificates and formatted by the
    // same function, so the test does not depend on how a time is written.
    Handle gamma(Local("CN=gamma")), delta(Local("CN=delta"));
    const std::string expected =
        " \\\n\t  1: cert_local[1]: \tNot valid after: " + Time(gamma->info.valid_to) +
        ": \tCN=gamma / RSA \\\n\t  2: cert_local[2]: \tWill be valid from: " + Time(delta->info.valid_from) +
        ": \tCN=delta / RSA \\\n\t  3: cert_local[3]: \tMissing IKE/IPsec Extended Key "
        "Usage: \tCN=beta / RSA";
    EXPECT_EQ(log.CountAttr(expected), 1u) << log.Dump();
    // The search parameters name no pattern; the counts are examined/stored.
    EXPECT_EQ(log.CountAttr(" \\\n\t  LSP rule: 'gw rule'"), 1u);
    // Three certificates were taken by a pattern, out of six in the store.
    EXPECT_EQ(log.Count("Found certificates: 3/6"), 1u);
    EXPECT_EQ(log.Count("cert_local[0]"), 0u);
}

// Beta carries serverAuth alone, so it is usable while the setting ignores the extension and
// refused when it does not. Epsilon has the IKE usage, and alpha was given no extended usage by
// the fixture. Both pass the strict check.
TEST_F(FindLocal, ExtendedKeyUsageFollowsTheSetting) {
    const struct {
        bool ignore;
        const char* subject;
        unsigned code;
    } cases[] = {
        {true, "CN=beta", CM::LocalCertSelected},
        {false, "CN=beta", CM::LocalCertNoIkeExtKeyUsage},
        {false, "CN=epsilon", CM::LocalCertSelected},
        {false, "CN=alpha", CM::LocalCertSelected},
    };
    for (const auto& c : cases) {
        // Built anew in each pass, so each row runs under its own value of the setting.
        pkt::ScopedParam<LPARAMS::Server::BoolParam, bool> usage(LPARAMS::server.IKE.CERT_IGNORE_EXT_KEY_USAGE,
                                                                 c.ignore);
        auth.cert_local = {Subject(c.subject)};
        Released s{Select()};
        EXPECT_EQ(s.r.code, c.code) << c.subject << c.ignore;
        EXPECT_EQ(SubjectOf(s.r), c.subject);  // one candidate: handed back whatever its status
    }
}

// What comes back depends on how many candidates were refused. One alone is returned with its own
// code and handle, while two give LocalCertNotFound and no handle.
TEST_F(FindLocal, ExcludedSubjectAndSingleOrSeveralRejectedCandidates) {
    auth.cert_local = {Subject("CN=alpha")};
    Released excluded{Select(CM::UseHandleSelectFirst, "CN=alpha")};
    EXPECT_EQ(excluded.r.code, unsigned(CM::LocalCertNotFound));
    EXPECT_EQ(excluded.r.handle, nullptr);
    // The excluded subject is dropped before it counts as a candidate: alpha matches the pattern,
    // yet the count is 0.
    EXPECT_EQ(log.Count("Found certificates: 0/6"), 1u);
    EXPECT_EQ(log.Count(", exclude subject name: CN=alpha"), 1u);
    // An empty exclusion excludes nothing but is still shown.
    log.Clear();
    Released empty{Select(CM::UseHandleSelectFirst, "")};
    EXPECT_EQ(empty.r.code, unsigned(CM::LocalCertSelected));
    EXPECT_EQ(log.Count(", exclude subject name: ,"), 1u) << log.Dump();

    // One expired candidate: its code and handle, and GetInfo gives the date.
    auth.cert_local = {Subject("CN=gamma")};
    Released one{Select()};
    EXPECT_EQ(one.r.code, unsigned(CM::LocalCertExpired));
    ASSERT_NE(one.r.handle, nullptr);
    // GetInfo appends to the string it is given, so the text put there beforehand has to survive.
    std::string info = "end: ";
    one.r.GetInfo(info);
    EXPECT_EQ(info, "end: " + Time(one.r.handle->info.valid_to));
    // Two rejected candidates: nothing to hand back.
    auth.cert_local = {Subject("CN=gamma"), Subject("CN=delta")};
    Released two{Select()};
    EXPECT_EQ(two.r.code, unsigned(CM::LocalCertNotFound));
    EXPECT_EQ(two.r.handle, nullptr);
    // A not yet valid one gives the start.
    auth.cert_local = {Subject("CN=delta")};
    Released later{Select()};
    EXPECT_EQ(later.r.code, unsigned(CM::LocalCertNotYetValid));
    // Without this the start date would be added after the end date of the earlier result.
    info.clear();
    later.r.GetInfo(info);
    EXPECT_EQ(info, Time(later.r.handle->info.valid_from));
}

// The end of the private key's period is checked apart from the certificate's own validity.
// Alpha's dates are good, and the key period alone makes it unusable.
TEST_F(FindLocal, PrivateKeyPeriodOfTheToken) {
    // The period's end as a token of the system's own module reports it.
    {
        // The inner block releases the write lock and the handle before the selection reads the
        // store.
        Handle alpha(Local("CN=alpha"));
        CM::CertStorage::WriteLock lock(store);
        // The handle points at the object the store itself holds, so the change is seen by the
        // searches below. Month 5 is June.
        const_cast<CM::X509Cert*>(alpha.get())->extensions.private_key_valid_to = CertTimePack(2021, 5, 1, 12, 0, 0);
    }
    // A second refused candidate is needed to get the list with reasons and no handle. Alpha
    // alone, further down, gives its own code.
    auth.cert_local = {Subject("CN=alpha"), Subject("CN=gamma")};
    Released s{Select()};
    EXPECT_EQ(s.r.code, unsigned(CM::LocalCertNotFound));
    EXPECT_EQ(log.CountAttr("1: cert_local[1]: \tPrvate Key not valid after: " +
                            Time(CertTimePack(2021, 5, 1, 12, 0, 0)) + ": \tCN=alpha / RSA"),
              1u)
        << log.Dump();
    auth.cert_local = {Subject("CN=alpha")};
    Released one{Select()};
    EXPECT_EQ(one.r.code, unsigned(CM::LocalCertPrivKeyExpired));
    std::string info;
    one.r.GetInfo(info);
    EXPECT_EQ(info, Time(CertTimePack(2021, 5, 1, 12, 0, 0)));
    // The check of a handle respects the key period too, not just the dates in the certificate.
    EXPECT_FALSE(CM::IsValidLocalCertificateHandle(one.r.handle));
}

TEST_F(FindLocal, LocalIdentities) {
    // The length is given because the address contains zero bytes. Built from the bare literal,
    // the string would end after the first byte.
    const std::string ip("\x0a\x00\x00\x01", 4);
    // In the first row b@example is not alpha's mail address, so the second identity decides and
    // the text begins with [2]. A list of one identity shows no number.
    const struct {
        LPCFG::ipsecid_list_t ids;
        bool noMap;
        unsigned code;
        const char* text;  // the identity attribute of message 113, or the candidate's reason
        uint32_t kind;
        std::string value;
    } cases[] = {
        {{Id(LPCFG::ipsecid_t::NAME_USER, "b@example"), Id(LPCFG::ipsecid_t::NAME_IP, ip)},
         false,
         1,
         "[2] IP - alt-subject from certificate: 10.0.0.1",
         LPCFG::ipsecid_t::NAME_IP,
         ip},
        {{Id(LPCFG::ipsecid_t::NAME_HOST, "", true)},
         false,
         1,
         "DNS - alt-subject from certificate: alpha.example",
         LPCFG::ipsecid_t::NAME_HOST,
         "alpha.example"},
        {{Id(LPCFG::ipsecid_t::NAME_USER, "a@example")},
         false,
         1,
         "E-Mail - alt-subject from certificate: a@example",
         LPCFG::ipsecid_t::NAME_USER,
         "a@example"},
        {{Id(LPCFG::ipsecid_t::NAME_DN, "CN=alpha")}, false, 1, "DN from certificate", LPCFG::ipsecid_t::NAME_DN, ""},
        {{Id(LPCFG::ipsecid_t::NAME_IP, std::string("\x0a\x00\x00\x02", 4))},
         false,
         CM::LocalCertIdNotMatched,
         "1: cert_local[1]: \tNot matched to 'id_local': \tCN=alpha / RSA",
         LPCFG::ipsecid_t::NAME_KEYID,
         "unchanged"},
        {{Id(LPCFG::ipsecid_t::NAME_IP, std::string("\xc0\xa8\x01\x02", 4)), Id(LPCFG::ipsecid_t::NAME_HOST, "x")},
         true,
         1,
         "[1] IP: 192.168.1.2 (explicit - 'no_map_id_local' is set in LSP rule)",
         LPCFG::ipsecid_t::NAME_IP,
         std::string("\xc0\xa8\x01\x02", 4)},
        {{Id(LPCFG::ipsecid_t::NAME_DN, "CN=written")},
         true,
         1,
         "DN: CN=written (explicit - 'no_map_id_local' is set in LSP rule)",
         LPCFG::ipsecid_t::NAME_DN,
         "CN=written"},
    };
    auth.cert_local = {Subject("CN=alpha")};
    for (const auto& c : cases) {
        auth.id_local = c.ids;
        auth.no_map_id_local = c.noMap;
        // A marker put in before each search. In the row where no identity matches it must still
        // be there, which shows that a failed selection leaves localId alone.
        localId = Id(LPCFG::ipsecid_t::NAME_KEYID, "unchanged");
        log.Clear();
        Released s{Select()};
        EXPECT_EQ(s.r.code, c.code) << c.text;
        EXPECT_EQ(log.CountAttr(c.text), 1u) << c.text << "\n" << log.Dump();
        EXPECT_EQ(localId.kind, c.kind) << c.text;
        // A mapped name comes back as the DER subject of the chosen certificate and can't be
        // written in the table. With no_map_id_local the configured text comes back instead.
        if (c.kind == LPCFG::ipsecid_t::NAME_DN && !c.noMap) {
            EXPECT_EQ(localId.value, s.r.handle->subjectDer);
        } else {
            EXPECT_EQ(localId.value, c.value) << c.text;
        }
    }
}

// Requests of the peer are a preference and no condition: a certificate that matches none of them
// is still selected, with a note in the log.
TEST_F(FindLocal, CertificateRequestsOfThePeer) {
    // Passed through the context pointer, this tells the matcher what to accept and counts how
    // often it was asked.
    struct Wanted {
        std::string id;
        unsigned calls = 0;
    };
    // The lambda captures nothing, so it can turn into a plain function pointer. Whatever it needs
    // has to come through the context.
    auto match = [](const std::string& id, void* context) {
        Wanted* w = static_cast<Wanted*>(context);
        ++w->calls;
        return id == w->id;
    };
    Handle root(Trusted("CN=Root CA"));
    ASSERT_TRUE(root);
    auth.cert_local = {Subject("CN=alpha")};
    // The format decides what the matcher receives: the DER subject for 0, the public key hash for
    // 1. The authority looked for is the same root in both passes.
    for (uint32_t format : {0u, 1u}) {
        Wanted w{format == 1 ? root->publicKeyHash : root->subjectDer};
        CM::IkeCertRequestIter requests{format, match, &w};
        log.Clear();
        Released s{Select(CM::UseHandleSelectFirst, nullptr, &requests)};
        EXPECT_EQ(s.r.code, unsigned(CM::LocalCertSelected));
        // Alpha itself is offered first and refused, then the root above it is offered and
        // accepted. More calls would mean that the walk goes on after a match.
        EXPECT_EQ(w.calls, 2u);  // alpha, then its issuer
        EXPECT_EQ(log.Count("(Not matched to CR)"), 0u);
    }
    // Nobody requested: the usable certificate is still chosen, and marked.
    Wanted nobody{"no such authority"};
    CM::IkeCertRequestIter requests{1, match, &nobody};
    log.Clear();
    Released s{Select(CM::UseHandleSelectFirst, nullptr, &requests)};
    EXPECT_EQ(s.r.code, unsigned(CM::LocalCertSelected));
    EXPECT_EQ(SubjectOf(s.r), "CN=alpha");
    EXPECT_EQ(log.CountAttr("CN=alpha / " + s.r.handle->info.serial + " / RSA (Not matched to CR)"), 1u) << log.Dump();
}

// A handle set in the rule goes before its patterns. The certificate it names is judged by itself,
// and nothing else is tried if it fails.
TEST_F(FindLocal, TheSectionsOwnCertificate) {
    auth.cert_local = {Subject("CN=beta"), Subject("CN=epsilon")};  // not looked at
    Handle gamma(Local("CN=gamma")), alpha(Local("CN=alpha"));
    auth.cert_handle = gamma->handleId;
    Released expired{Select(CM::UseHandleSelectFirst)};
    // The expired certificate is reported with its own code, although beta and epsilon, named by
    // the patterns, would be usable.
    EXPECT_EQ(expired.r.code, unsigned(CM::LocalCertExpired));
    // The very object of the store is returned, so the pointers are compared and not the contents.
    EXPECT_EQ(expired.r.handle, gamma.get());
    auth.cert_handle = alpha->handleId;
    log.Clear();
    Released kept{Select(CM::UseHandleSelectAll)};
    EXPECT_EQ(kept.r.code, unsigned(CM::LocalCertSelected));
    EXPECT_EQ(kept.r.handle, alpha.get());
    EXPECT_EQ(log.Count("->cert_local["), 0u);  // pattern index 0
    // Mode 0 ignores it and searches.
    Released searched{Select(CM::UseHandleNone)};
    // Beta is the first pattern and is usable, as this test does not ask for the extended usage to
    // be checked. The handle set above still names alpha and has no effect.
    EXPECT_EQ(SubjectOf(searched.r), "CN=beta");
    // A certificate the store no longer holds: code 0, nothing logged.
    Handle foreign(
        new CM::X509Cert(CertEngine_CreateCertHandle(alpha->der.data(), uint32_t(alpha->der.size())), nullptr));
    // The certificate has the same bytes as alpha but an engine handle of its own. The lookup goes
    // by handleId, so equal contents in the store do not help.
    auth.cert_handle = foreign->handleId;
    log.Clear();
    Released gone{Select()};
    EXPECT_EQ(gone.r.code, unsigned(CM::LocalCertHandleNotFound));
    EXPECT_EQ(gone.r.handle, nullptr);
    EXPECT_TRUE(log.Texts().empty());
    // The number is a marker: when the handle is not found, the list must come back neither
    // cleared nor extended.
    std::vector<pki_alg_t> algs = {77};
    CM::IkeSelectLocalCertificateAlgs(algs, auth, ident);
    EXPECT_EQ(algs, std::vector<pki_alg_t>{77});
    EXPECT_TRUE(log.Texts().empty());
    // Handles checked by identity and time.
    EXPECT_TRUE(CM::IsValidLocalCertificateHandle(alpha.get()));
    EXPECT_FALSE(CM::IsValidLocalCertificateHandle(gamma.get()));
    EXPECT_FALSE(CM::IsValidLocalCertificateHandle(foreign.get()));
}

// The list names each algorithm once, in the order in which it is first met. Three RSA
// certificates and one DSA certificate give RSA, DSA.
TEST_F(FindLocal, AlgorithmsOfTheUsableCertificates) {
    std::vector<pki_alg_t> algs;
    CM::IkeSelectLocalCertificateAlgs(algs, auth, ident);
    EXPECT_EQ(algs, (std::vector<pki_alg_t>{PKI_ALG_RSA, PKI_ALG_DSA}));
    EXPECT_EQ(log.Count("will be used next authentication algorithm(s): RSA, DSA"), 1u) << log.Dump();
    // Gamma is expired and delta not yet valid, which leaves four usable certificates of six.
    EXPECT_EQ(log.Count("Used certificates: 4/6"), 1u);
    EXPECT_EQ(log.CountAttr(" \\\n\t  1: \tCN=alpha / RSA \\\n\t  2: \tCN=beta / RSA \\\n\t  3: \tCN=epsilon / RSA "
                            "\\\n\t  4: \tCN=dsa one / DSA"),
              1u);
    EXPECT_EQ(log.Count("Not matched:"), 0u);  // only with verbose logging
    {
        // The setting is limited to this block, so the part that follows runs without verbose
        // logging.
        pkt::ScopedParam<LPARAMS::Server::BoolParam, bool> verbose(LPARAMS::server.LOG.VERBOSE_MODE_ON, true);
        log.Clear();
        auth.cert_local = {Subject("CN=alpha"), Subject("CN=gamma")};
        // Emptied so that nothing from the search above is left in the list for the next call.
        algs.clear();
        CM::IkeSelectLocalCertificateAlgs(algs, auth, ident);
        // The numbering runs on from the usable certificates into those not matched, so gamma is
        // number 2 here.
        EXPECT_EQ(log.CountAttr(" \\\n\t  1: cert_local[1]: \tCN=alpha / RSA\\\n\tNot matched: \\\n\t  2: "
                                "cert_local[2]: \tNot valid after: "),
                  1u)
            << log.Dump();
    }
    // Nothing usable: message 117.
    auth.cert_local = {Subject("CN=gamma")};
    algs.clear();
    log.Clear();
    CM::IkeSelectLocalCertificateAlgs(algs, auth, ident);
    EXPECT_TRUE(algs.empty());
    EXPECT_EQ(log.Count("Unable to determine the authentication algorithm(s)"), 1u);
    // This message counts candidates found, and gamma is one although it can't be used: 1 of 6,
    // not 0.
    EXPECT_EQ(log.Count("Found certificates: 1/6"), 1u);
}

// Subjects are compared with regard to case, so "cn=alpha" finds nothing. The function adds to the
// list, which is why two calls leave two entries.
TEST_F(FindLocal, LocalCertificatesBySubject) {
    pkt::HeldList found;
    CM::GetLocalCertificatesBySubject(found, "cn=alpha");
    EXPECT_TRUE(found.empty());
    CM::GetLocalCertificatesBySubject(found, "CN=alpha");
    CM::GetLocalCertificatesBySubject(found, "CN=beta");
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0]->info.subject, "CN=alpha");
    EXPECT_EQ(found[1]->info.subject, "CN=beta");
}

// A certificate present on two tokens takes two places in the store but must be tried and listed
// once.
TEST_F(FindLocal, TheSameCertificateOnTwoTokensIsOneCandidate) {
    ASSERT_EQ(
        kt::run({"softhsm2-util", "--init-token", "--free", "--label", "Twin", "--so-pin", soPin, "--pin", pin}).status,
        0);
    // The key is imported under the same id as on the first token, so that the certificate stored
    // next is a personal one there as well.
    ASSERT_EQ(kt::run({"softhsm2-util", "--import", pki.path("alpha.key"), "--token", "Twin", "--label", "alpha",
                       "--id", "0d01", "--pin", pin})
                  .status,
              0);
    // The provider is dropped and added again once the new token exists, and only then is the
    // token looked up by its label and logged in to. The steps depend on one another in this
    // order.
    PKCS11::Manager::Instance().FreeProviders();
    PKCS11::ProviderInfo info = tokenhub_test::Prov(SOFTHSM_MODULE, "SoftHSM");
    ASSERT_TRUE(PKCS11::Manager::Instance().AddProvider(info, false));
    const PKCS11::TokenInfo twin = tokenhub_test::OnlyToken("Twin");
    ASSERT_TRUE(PKCS11::Manager::Instance().TokenLogin(twin, false, heldPin, false, nullptr));
    CM::X509CertFile file(pki.Der("alpha"), "");
    ASSERT_EQ(store.ImportCertificate(twin, file.certs[0], CertImportPersonal, false, &heldPin), 0u);
    store.Reload();
    // The six certificates of the fixture and the second copy of alpha. If the copy had not been
    // stored, the check below would prove nothing.
    ASSERT_EQ(Count(), 7u);
    auth.cert_local = {Subject("CN=alpha")};
    std::vector<pki_alg_t> algs;
    CM::IkeSelectLocalCertificateAlgs(algs, auth, ident);
    // Seven are stored and one is used. Two would mean that the copies were not recognised as the
    // same certificate.
    EXPECT_EQ(log.Count("Used certificates: 1/7"), 1u) << log.Dump();
}

// A reload is under way and the store has nothing yet: the selection waits
// for it once, and only the second search reports.
TEST_F(FindLocal, WaitsForARunningReloadOnce) {
    // The reload scheduled further down needs a running reactor, so it is started before anything
    // else.
    ASSERT_EQ(InitReactor(), 0);
    store.ClearAll();
    store.Reload();  // the token holds its certificates; the store is filled
    pkt::Pki::Options o = Ext("");
    o.keyOf = "alpha";
    const std::string late = pki.Cert("late", "/CN=late", o);
    {
        // Put on the token behind the store's back; a token event schedules the reload.
        PKCS11::TokenSession s(token, PKCS11::TokenSession::OpenLogin, &heldPin, nullptr);
        PKCS11::CertObject object;
        // The same id as alpha's key, given as 0d01 in hex by the fixture. It ties the certificate
        // to that private key.
        object.id = "\x0d\x01";
        object.value = late;
        object.category = 1;
        CM::X509CertFile file(late, "");
        ASSERT_TRUE(s.CreateCertObject(object, file.certs[0]->subjectDer, &heldPin));
    }
    auth.cert_local = {Subject("CN=late")};
    // From here a reload is pending while the store still lacks the new certificate. Clearing the
    // log after this call leaves only what the selection writes.
    CM::CertStorage_OnTokenLogin(token, false);
    log.Clear();
    Released s{Select(CM::UseHandleSelectFirst | CM::UseHandleWaitReload)};
    EXPECT_EQ(s.r.code, unsigned(CM::LocalCertSelected));
    EXPECT_EQ(SubjectOf(s.r), "CN=late");
    // The first search fails but must not say so, as the second one, after the reload, finds the
    // certificate.
    EXPECT_EQ(log.Count("Local certificate is not selected"), 0u);
    EXPECT_EQ(log.Count("Local certificate is selected"), 1u);
    // Without a reload under way the flag changes nothing.
    auth.cert_local = {Subject("CN=nobody")};
    Released none{Select(CM::UseHandleSelectFirst | CM::UseHandleWaitReload)};
    EXPECT_EQ(none.r.code, unsigned(CM::LocalCertNotFound));
    // The store is emptied while the reactor still exists, and the reactor is stopped last.
    store.ClearAll();
    FreeReactor();
}

}  // namespace
