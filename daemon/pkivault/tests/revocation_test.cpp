// Peer verification with revocation against CRLs from a local HTTP server
// and the token. In strict mode, on chains whose every certificate names a
// distribution point, the decision is the one of
// `openssl verify -crl_check_all -purpose sslclient`; soft mode and chains
// without distribution points follow the expectations of the design.
#include <gtest/gtest.h>

#include <future>

#include "crl_servers.h"
#include "ike_fixture.h"
#include "pkivault/cert_verify.h"
#include "pkivault/crl_db.h"
#include "pkivault/findpeer.h"

namespace {

using pkt::Handle;

using pkt::Subject;

// Each test builds a small PKI, puts the root on the token, serves CRLs from `server` and hands
// the rest of the chain to Verify as received certificates. The reason for a decision is read from
// the log by counting messages, so a step that counts them clears the log first.
class Revocation : public pkt::IkeStoreTest {
protected:
    void SetUp() override {
        IkeStoreTest::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function alone. Without this
        // check the rest would run on a fixture that is not ready.
        if (IsSkipped() || HasFatalFailure()) return;
        if (!server.ready()) GTEST_SKIP() << "needs /usr/bin/python3 for its http.server";
        auth.name = "peers";
        auth.no_map_id_remote = true;
        // The database of downloaded CRLs belongs to the process, not to the fixture, so every
        // test sets it up anew; a CRL left by an earlier test would otherwise save a download that
        // this one counts.
        CM::InitDownloadedCrlDB();
    }
    void TearDown() override {
        // gtest calls TearDown after a skipped or failed SetUp too, so this also runs when the
        // matching init was not reached. The database goes before the base fixture, the reverse of
        // SetUp.
        CM::FiniDownloadedCrlDB();
        IkeStoreTest::TearDown();
    }
    // The closing newline lets the result be appended to other extension lines and be followed by
    // more.
    static std::string Cdp(const std::string& url) { return "crlDistributionPoints = URI:" + url + "\n"; }
    // `crl` names the list of the CA that issues this certificate, not the CA's own list: Sub CA,
    // issued by the root, passes "root.crl". `usage` is open so that a test can leave out
    // keyCertSign or cRLSign.
    std::string CaExt(const std::string& crl, const std::string& usage = "keyCertSign, cRLSign") {
        return "basicConstraints = critical, CA:TRUE\nkeyUsage = " + usage +
               "\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n" + Cdp(server.Url(crl));
    }
    // As in CaExt, `crl` is the issuer's list: a certificate issued by Sub CA passes "sub.crl".
    std::string EeExt(const std::string& crl, const std::string& usage = "digitalSignature, keyEncipherment") {
        return "basicConstraints = CA:FALSE\nkeyUsage = " + usage +
               "\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n" + Cdp(server.Url(crl));
    }
    // The trusted root (distribution point root.crl), on the token.
    void MakeRoot() {
        // No issuer is set, which makes the certificate self-signed. It still names a distribution
        // point, because -crl_check_all looks for a CRL for the root as well, and root.crl covers
        // both it and the CAs below it.
        pkt::Pki::Options o;
        o.ext =
            "basicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
            "subjectKeyIdentifier = hash\n" +
            Cdp(server.Url("root.crl"));
        pki.Cert("root", "/CN=Root CA", o);
        ASSERT_EQ(Import(pki.Der("root"), CertImportTrusted), 0u);
    }
    // The file is written by an earlier pki.Crl call of that name, so the order is Revoke, Crl,
    // Serve.
    void Serve(const std::string& path, const std::string& crlName) {
        server.Put(path, kt::readFile(pki.path(crlName + ".crl")));
    }
    // What the peer would send, as received certificates.
    void Receive(pkt::HeldList& received, const std::vector<std::string>& names) {
        for (const std::string& n : names) {
            const std::string der = pki.Der(n);
            // ASSERT_TRUE returns from this helper only; the calling test goes on and fails at its
            // own expectations.
            ASSERT_TRUE(CM::VCertsListAddRawX509(received, der.data(), der.size(), ident)) << n;
        }
    }
    // The peer's certificate of `subject` among the received ones, or null.
    const CM::X509Cert* Verify(const std::vector<std::string>& sent, const std::string& subject, uint32_t mode) {
        // The list ends with this function while the chosen certificate is returned. Callers
        // therefore put the result into a Handle at once, which takes charge of releasing it.
        pkt::HeldList received;
        Receive(received, sent);
        // The whole list is replaced, so a subject asked for by an earlier call does not linger.
        // This writes to the shared `auth`, so Verify must not run on two threads at a time.
        auth.cert_remote = {Subject(subject)};
        return CM::IkeVerifyPeerCertificate(auth, anyone, received, mode, "", ident);
    }
    // openssl's verdict with the served CRLs.
    bool OpensslAccepts(const std::string& ee, const std::string& sub, const std::vector<std::string>& crls) {
        // -CRLfile takes one file, so the PEM forms are joined into it. The file is rewritten by
        // each call.
        std::string pems;
        for (const std::string& c : crls) pems += pki.Pem(c + ".crl");
        File("crls.pem", pems);
        // -untrusted offers the intermediate for building the chain without trusting it; trust
        // comes from root.pem alone. An empty name leaves the option out and the chain stays
        // incomplete.
        const std::string untrusted = sub.empty() ? "" : " -untrusted " + sub + ".pem";
        // The verdict is the exit status, 0 for a verified chain. The file names are relative,
        // hence the change of directory first.
        return kt::shell("cd '" + pki.dir() + "' && openssl verify -crl_check_all -purpose sslclient -CAfile root.pem" +
                         untrusted + " -CRLfile crls.pem " + ee + ".pem 2>&1")
                   .status == 0;
    }

    pkt::HttpServer server;
    LPCFG::auth_ike_t auth;
    LPCFG::ipsecid_t anyone;
    const TLogIdent ident = pkt::ExchangeIdent();
};

// Each leaf differs from "valid" in one respect, in itself, its issuer or the CRL behind its
// address, so that a refusal can be put down to that respect. The table then runs openssl and the
// daemon over the same files.
TEST_F(Revocation, StrictModeDecidesAsOpensslOnChainsWithDistributionPoints) {
    MakeRoot();
    auto ca = [&](const std::string& name, const std::string& subject, const std::string& crl,
                  const std::string& usage = "keyCertSign, cRLSign", const std::string& start = "",
                  const std::string& end = "") {
        pki.Cert(name, subject, pkt::Pki::Issued("root", CaExt(crl, usage), start, end));
    };
    // The subject is built from the name, and the loop below relies on it when it looks for "CN="
    // plus the row's name.
    auto ee = [&](const std::string& name, const std::string& issuer, const std::string& crl,
                  const std::string& usage = "digitalSignature, keyEncipherment", const std::string& start = "",
                  const std::string& end = "") {
        pki.Cert(name, "/CN=" + name, pkt::Pki::Issued(issuer, EeExt(crl, usage), start, end));
    };
    ca("sub", "/CN=Sub CA", "root.crl");
    ca("subrevoked", "/CN=Revoked Sub CA", "root.crl");
    // This CA does sign a CRL further down. What makes that list unusable is the missing cRLSign
    // in the certificate, not a missing file.
    ca("nocrlsign", "/CN=No CRL Sign CA", "root.crl", "keyCertSign");
    ca("nocertsign", "/CN=No Cert Sign CA", "root.crl", "cRLSign");
    // Only the CA is out of date, from 2021 on; its leaf "underold" has the default validity, so
    // the refusal comes from the chain above the leaf.
    ca("subold", "/CN=Old Sub CA", "root.crl", "keyCertSign, cRLSign", "20200101000000Z", "20210101000000Z");
    // A sound CA with a CRL of its own. Its row does not send it, so the chain ends at the leaf.
    ca("lost", "/CN=Lost CA", "root.crl");
    // A second key that calls itself Sub CA.
    pki.Cert("impostor", "/CN=Sub CA", pkt::Pki::Options());

    ee("valid", "sub", "sub.crl");
    // digitalSignature stays in the usage here and in "notyet", so the dates are the single
    // defect.
    ee("expired", "sub", "sub.crl", "digitalSignature", "20200101000000Z", "20210101000000Z");
    ee("notyet", "sub", "sub.crl", "digitalSignature", "20900101000000Z", "20910101000000Z");
    ee("encipheronly", "sub", "sub.crl", "keyEncipherment");
    ee("revoked", "sub", "sub.crl");
    // This leaf and the next are ordinary, unrevoked certificates of Sub CA. What differs is the
    // CRL their address serves: an expired one, and one signed with another key.
    ee("stalecrl", "sub", "substale.crl");
    ee("othercrl", "sub", "other.crl");
    ee("underrevoked", "subrevoked", "subrevoked.crl");
    ee("undernocrlsign", "nocrlsign", "nocrlsign.crl");
    ee("undernocertsign", "nocertsign", "nocertsign.crl");
    ee("underold", "subold", "subold.crl");
    ee("underlost", "lost", "lost.crl");

    // A CRL lists what has been revoked by the time it is made, so both revocations come before
    // the loop that creates the lists.
    pki.Revoke("revoked", "sub", "keyCompromise");
    pki.Revoke("subrevoked", "root");
    for (const char* issuer : {"root", "sub", "subrevoked", "nocrlsign", "nocertsign", "subold", "lost"}) {
        pki.Crl(issuer, issuer);
        Serve(std::string(issuer) + ".crl", issuer);
    }
    // Made by the right issuer with the right key, but valid only from January to February 2020.
    pki.Crl("sub", "substale", "", "-crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z");
    Serve("substale.crl", "substale");
    // The issuer name in this CRL is "Sub CA", the same as the real one; only the key and its
    // signature tell the two apart.
    pki.Crl("impostor", "other");
    Serve("other.crl", "other");

    // The reasons for "stalecrl" and "othercrl" are the same as for "revoked": in strict mode a
    // certificate without a usable CRL ends in the same refusal as a listed one.
    const struct {
        const char* ee;
        const char* sub;  // sent along with the peer's certificate; "" when not sent
        const char* crl;  // what the peer's distribution point serves
        bool accepted;    // what openssl decides, checked too
        const char* reason;
    } rows[] = {
        {"valid", "sub", "sub", true, ""},
        {"expired", "sub", "sub", false, "Not valid after: "},
        {"notyet", "sub", "sub", false, "Will be valid from: "},
        {"encipheronly", "sub", "sub", false, "Does not contain required key usage: Digital Signature"},
        {"revoked", "sub", "sub", false, "Revoked certificate(s) present in chain"},
        {"stalecrl", "sub", "substale", false, "Revoked certificate(s) present in chain"},
        {"othercrl", "sub", "other", false, "Revoked certificate(s) present in chain"},
        {"underrevoked", "subrevoked", "subrevoked", false, "Revoked certificate(s) present in chain"},
        {"undernocrlsign", "nocrlsign", "nocrlsign", false,
         "Revocation cannot be checked, issuer[0] does not contain required key usage: CRL Signing"},
        {"undernocertsign", "nocertsign", "nocertsign", false,
         "Signature cannot be checked. Issuer[0] does not contain required key usage: Certificate Signing"},
        {"underold", "subold", "subold", false, "Not currently valid certificate(s) present in chain"},
        {"underlost", "", "lost", false, "Certificates chain is not complete"},
    };
    for (const auto& r : rows) {
        // openssl downloads nothing here, so it is given the lists the addresses would serve: the
        // root's for the CA and the root, and the row's for the leaf.
        const bool openssl = OpensslAccepts(r.ee, r.sub, {"root", r.crl});
        // This checks the table itself. The daemon is then compared with openssl's live verdict,
        // not with the table, so a wrong row and a wrong decision show up as separate failures.
        EXPECT_EQ(openssl, r.accepted) << r.ee << ": openssl";
        std::vector<std::string> sent = {r.ee};
        if (*r.sub != '\0') sent.push_back(r.sub);
        // Several rows share a reason, so without clearing, the count of exactly one would include
        // earlier rows.
        log.Clear();
        Handle chosen(Verify(sent, "CN=" + std::string(r.ee), LPARAMS::CRL_ENABLE));
        EXPECT_EQ(bool(chosen), openssl) << r.ee << "\n" << log.Dump();
        if (!r.accepted) {
            EXPECT_EQ(log.CountAttr(r.reason), 1u) << r.ee << "\n" << log.Dump();
        }
    }
}

// Chains without distribution points, unreachable ones and CRLs on the
// token, in the three modes.
TEST_F(Revocation, SoftAndStrictModesOnMissingAndOutdatedCrls) {
    pkt::Pki::Options rootOptions;
    pki.Cert("root", "/CN=Root CA", rootOptions);
    ASSERT_EQ(Import(pki.Der("root"), CertImportTrusted), 0u);
    pki.Cert("plainsub", "/CN=Plain Sub CA", pkt::Pki::Issued("root", pkt::Pki::SubCaExt()));
    pki.Cert("plain", "/CN=plain", pkt::Pki::Issued("plainsub", pkt::Pki::EndEntityExt()));
    pki.Cert("sub", "/CN=Sub CA", pkt::Pki::Issued("root", pkt::Pki::SubCaExt()));
    // Nothing is put on the server under gone.crl. Both leaves name it, so what decides about them
    // is the CRL entered into the store later on.
    pki.Cert("gw", "/CN=gw", pkt::Pki::Issued("sub", EeExt("gone.crl")));
    pki.Cert("gone", "/CN=gone", pkt::Pki::Issued("sub", EeExt("gone.crl")));
    // "gone" has to be revoked before the stale CRL is made below, which then lists its serial and
    // not that of "gw".
    pki.Revoke("gone", "sub");

    // No distribution point anywhere: passes in every mode; strict mode notes
    // each certificate that is not self-signed, with verbose logging only.
    for (uint32_t mode : {0u, 1u, 2u}) {
        Handle h(Verify({"plain", "plainsub"}, "CN=plain", mode));
        EXPECT_TRUE(h) << mode;
    }
    // The log has not been cleared since the loop, so this covers all three modes at once.
    EXPECT_EQ(log.Count("No CDP in certificate"), 0u);
    {
        pkt::ScopedParam<LPARAMS::Server::BoolParam, bool> verbose(LPARAMS::server.LOG.VERBOSE_MODE_ON, true);
        log.Clear();
        Handle h(Verify({"plain", "plainsub"}, "CN=plain", LPARAMS::CRL_ENABLE));
        EXPECT_EQ(log.Count("No CDP in certificate: CN=plain /"), 1u) << log.Dump();
        EXPECT_EQ(log.Count("No CDP in certificate: CN=Plain Sub CA /"), 1u);
        // Two in all: the leaf and its issuer.
        EXPECT_EQ(log.Count("No CDP in certificate"), 2u);  // not the self-signed root
    }

    // The distribution point answers with no CRL and the token has none.
    log.Clear();
    EXPECT_FALSE(Handle(Verify({"gw", "sub"}, "CN=gw", LPARAMS::CRL_ENABLE)));
    EXPECT_EQ(log.Count("Download CRL fail"), 1u) << log.Dump();
    // The request does get an answer, so the failure is logged as data that cannot be parsed, with
    // the address it came from.
    EXPECT_EQ(log.CountAttr("data malformed, X509 ASN.1 expected - " + server.Url("gone.crl")), 1u);
    EXPECT_EQ(log.Count("No CRL to verify certificate: CN=gw"), 1u);
    // The closing reason speaks of revocation although no list named the certificate: strict mode
    // treats a missing CRL as a refusal.
    EXPECT_EQ(log.CountAttr("Revoked certificate(s) present in chain"), 1u);
    log.Clear();
    // The same failed download and the same note as in strict mode, but here they do not change
    // the outcome.
    EXPECT_TRUE(Handle(Verify({"gw", "sub"}, "CN=gw", LPARAMS::CRL_ENABLE_SOFT)));
    EXPECT_EQ(log.Count("Download CRL fail"), 1u);
    EXPECT_EQ(log.Count("No CRL to verify certificate"), 1u);

    // An outdated CRL of the issuer on the token: strict refuses, soft checks the serial.
    const std::string stale =
        pki.Crl("sub", "stale", "", "-crl_lastupdate 20200101000000Z -crl_nextupdate 20200201000000Z");
    // The object is built by hand and entered straight into the store's list, which takes over the
    // new X509CRL.
    PKCS11::CRLObject object;
    object.id = "stale";
    object.value = stale;
    store.PutCRLToDB(new CM::X509CRL(token, object));
    log.Clear();
    EXPECT_FALSE(Handle(Verify({"gw", "sub"}, "CN=gw", LPARAMS::CRL_ENABLE)));
    EXPECT_EQ(log.Count("CRL found in local storage. Certificate: CN=gw"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAttr("\\\n\tCRL: [Store] CN=Sub CA / "), 1u);
    // "gw" is not listed in this CRL. Strict mode calls it revoked because the list has expired,
    // as the reason on the next line says.
    EXPECT_EQ(log.Count("Certificate is revoked: CN=gw /"), 1u);
    EXPECT_EQ(log.Count("reason: CRL expired: CN=Sub CA"), 1u);
    log.Clear();
    EXPECT_TRUE(Handle(Verify({"gw", "sub"}, "CN=gw", LPARAMS::CRL_ENABLE_SOFT)));
    EXPECT_EQ(log.Count("Certificate is not revoked: CN=gw"), 1u) << log.Dump();
    log.Clear();
    // An outdated list still counts against a certificate it names: soft mode accepts "gw" and
    // refuses "gone" on the same CRL.
    EXPECT_FALSE(Handle(Verify({"gone", "sub"}, "CN=gone", LPARAMS::CRL_ENABLE_SOFT)));
    // The revocation was made without a reason, so the entry carries no code. The number printed
    // is 4294967295, which is 2^32 - 1, the largest 32-bit value.
    EXPECT_EQ(log.Count("reason: None(4294967295)"), 1u) << log.Dump();
}

// Two CRLs that must not be used are entered first, then a good one. The same verification goes
// from refused to accepted with nothing else changed.
TEST_F(Revocation, TokenCrlsOfAnotherAlgorithmOrIssuerArePassedOver) {
    pki.Cert("root", "/CN=Root CA", pkt::Pki::Options());
    ASSERT_EQ(Import(pki.Der("root"), CertImportTrusted), 0u);
    pki.Cert("sub", "/CN=Sub CA", pkt::Pki::Issued("root", pkt::Pki::SubCaExt()));
    pki.Cert("other", "/CN=Other CA", pkt::Pki::Options());
    // The server has nothing at this address, so the outcome rests on the CRLs entered into the
    // store.
    pki.Cert("gw", "/CN=gw", pkt::Pki::Issued("sub", EeExt("missing.crl")));
    // Each entry fails on one point. "pss" comes from the right issuer but is signed with another
    // RSA padding; "foreign" has the usual signature but another issuer.
    const struct {
        const char* name;
        const char* issuer;
        const char* options;
    } crls[] = {
        {"pss", "sub", "-sigopt rsa_padding_mode:pss"},
        {"foreign", "other", ""},
    };
    // The order of entry shows in the log, where "pss" is number 1 and "foreign" number 2.
    for (const auto& c : crls) {
        PKCS11::CRLObject object;
        object.id = c.name;
        object.value = pki.Crl(c.issuer, c.name, "", c.options);
        store.PutCRLToDB(new CM::X509CRL(token, object));
    }
    pkt::ScopedParam<LPARAMS::Server::BoolParam, bool> verbose(LPARAMS::server.LOG.VERBOSE_MODE_ON, true);
    EXPECT_FALSE(Handle(Verify({"gw", "sub"}, "CN=gw", LPARAMS::CRL_ENABLE)));
    // The text is matched letter for letter, in three pieces. The algorithm names inside the
    // brackets lie between the first two and are not pinned.
    EXPECT_EQ(log.CountAttr("\\\n\tChecked CRLs (2): \\\n\t  1: sign alg missmatch ("), 1u) << log.Dump();
    EXPECT_EQ(log.CountAttr("): [Store] CN=Sub CA / "), 1u);
    EXPECT_EQ(log.CountAttr(" \\\n\t  2: issuer missmatch: [Store] CN=Other CA /"), 1u);
    // The issuer's own CRL on the token is taken.
    PKCS11::CRLObject good;
    good.id = "good";
    good.value = pki.Crl("sub", "good");
    store.PutCRLToDB(new CM::X509CRL(token, good));
    log.Clear();
    EXPECT_TRUE(Handle(Verify({"gw", "sub"}, "CN=gw", LPARAMS::CRL_ENABLE)));
    // Number 3 shows that the search goes on past the two lists it turned down.
    EXPECT_EQ(log.CountAttr(" \\\n\t  3: ok: [Store] CN=Sub CA / "), 1u) << log.Dump();
}

// The steps build on one another: a first download, use of the kept record without the server, a
// refresh that brings the same bytes, and last a record of the wrong issuer.
TEST_F(Revocation, DownloadedCrlsAreKeptRefreshedAndCompared) {
    MakeRoot();
    pki.Cert("sub", "/CN=Sub CA", pkt::Pki::Issued("root", CaExt("root.crl")));
    pki.Cert("gw", "/CN=gw", pkt::Pki::Issued("sub", EeExt("sub.crl")));
    // "bad" shares its address with "gw", so the list downloaded for the one later decides about
    // the other.
    pki.Cert("bad", "/CN=bad", pkt::Pki::Issued("sub", EeExt("sub.crl")));
    pki.Revoke("bad", "sub", "keyCompromise");
    pki.Crl("root", "root");
    pki.Crl("sub", "sub");
    Serve("root.crl", "root");
    Serve("sub.crl", "sub");

    EXPECT_TRUE(Handle(Verify({"gw", "sub"}, "CN=gw", LPARAMS::CRL_ENABLE)));
    EXPECT_EQ(log.Count("CRL was successfully downloaded: CN=Sub CA /"), 1u) << log.Dump();
    EXPECT_EQ(log.CountAttr(" \\\n\t  1: ok - " + server.Url("sub.crl") + ", data["), 1u);
    EXPECT_EQ(log.Count("Certificate is not revoked: CN=gw"), 1u);
    // The pointer outlives the locked block on purpose. It is read for the download time and
    // compared by address after the refresh, which works as long as the record is not replaced.
    CM::X509CRL* kept;
    {
        // The lookup hands out a pointer into the database, so the lock covers the reads through
        // it as well.
        std::lock_guard<std::recursive_mutex> lock(CM::DownloadedCrlDBLock());
        kept = CM::FindDownloadedCrlDB(server.Url("sub.crl"));
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(kept->source, server.Url("sub.crl"));
        // A downloaded CRL bears its address in the place where a CRL from a token has the token's
        // label.
        EXPECT_EQ(kept->token.label, server.Url("sub.crl"));
    }
    // A current CRL is used without asking the server (which has lost it).
    server.Remove("sub.crl");
    log.Clear();
    EXPECT_FALSE(Handle(Verify({"bad", "sub"}, "CN=bad", LPARAMS::CRL_ENABLE)));
    EXPECT_EQ(log.Count("CRL was successfully downloaded"), 0u);
    // The recorded reason proves that the refusal comes from the kept list and not from a failed
    // download. Code 1 is keyCompromise in X.509.
    EXPECT_EQ(log.Count("reason: KeyCompromise(1)"), 1u) << log.Dump();
    // After a settings change the next use downloads again; the same bytes
    // keep the record and its first download time.
    Serve("sub.crl", "sub");
    char first[32];
    // Taken before the refresh, so the expected message holds the time of the first download.
    const std::string firstTime = i2s::LogTimeToString(long(kept->obtained), first);
    // The setting is on while the change is applied and is put back afterwards. Verify passes its
    // mode itself, so its calls do not follow this setting.
    LPARAMS::server.IKE.CRL_PROCESSING.setValue(LPARAMS::CRL_ENABLE);
    CM::cm_crl_apply_lparams_(false);
    LPARAMS::server.IKE.CRL_PROCESSING.setValue(LPARAMS::CRL_DISABLE);
    log.Clear();
    EXPECT_TRUE(Handle(Verify({"gw", "sub"}, "CN=gw", LPARAMS::CRL_ENABLE)));
    EXPECT_EQ(log.CountAttr("1: CRL not changed, first downloaded at: " + firstTime + " - " + server.Url("sub.crl")),
              1u)
        << log.Dump();
    {
        std::lock_guard<std::recursive_mutex> lock(CM::DownloadedCrlDBLock());
        // The same address in memory, not just equal content: a download of identical bytes must
        // not replace the record.
        EXPECT_EQ(CM::FindDownloadedCrlDB(server.Url("sub.crl")), kept);
    }
    // A record of another issuer under the address is not used for this one.
    pki.Cert("impostor", "/CN=Sub CA", pkt::Pki::Options());
    // The same issuer name as Sub CA but another key, so comparing names alone would accept this
    // list.
    const std::string foreignDer = pki.Crl("impostor", "foreign");
    auto* foreign = new CM::X509CRL(CertEngine_CreateCRLHandle(foreignDer.data(), uint32_t(foreignDer.size())), true);
    // The database finds a record by this address, so it is set before the record is handed over.
    // From that call on `kept` is not used any more.
    foreign->source = server.Url("sub.crl");
    CM::PutDownloadedCrlDB(foreign);
    server.Remove("sub.crl");
    log.Clear();
    EXPECT_FALSE(Handle(Verify({"gw", "sub"}, "CN=gw", LPARAMS::CRL_ENABLE)));
    EXPECT_EQ(log.Count("Download CRL fail"), 1u) << log.Dump();
}

// Here the chain is built from the store instead of received certificates, and CMT_VerifyCertChain
// answers 1 for a good chain or 0 with the reason in `error`.
TEST_F(Revocation, ChainChecksOfAStoredCertificateWithRevocation) {
    MakeRoot();
    pki.Cert("sub", "/CN=Sub CA", pkt::Pki::Issued("root", CaExt("root.crl")));
    ASSERT_EQ(Import(pki.Der("sub"), CertImportTrusted), 0u);
    PersonalOnToken("gw", "/CN=gw", "rsa:1024", "0e01", pkt::Pki::Issued("sub", EeExt("sub.crl")));
    // The root's list is served from the start, so in the first strict check the leaf alone lacks
    // a CRL.
    pki.Crl("root", "root");
    Serve("root.crl", "root");
    Handle gw(Local("CN=gw"));
    ASSERT_TRUE(gw);
    std::string error;
    EXPECT_EQ(CMT_VerifyCertChain(gw.get(), LPARAMS::CRL_DISABLE, error), 1) << error;
    // gw names a distribution point that has no CRL yet.
    EXPECT_EQ(CMT_VerifyCertChain(gw.get(), LPARAMS::CRL_ENABLE, error), 0);
    EXPECT_EQ(error, "Revoked certificate(s) present in chain");
    pki.Crl("sub", "sub");
    // The address is now filled. The failed attempt before must not keep the next verification
    // from asking again.
    Serve("sub.crl", "sub");
    // Cleared so that a message printed on failure belongs to this call.
    error.clear();
    EXPECT_EQ(CMT_VerifyCertChain(gw.get(), LPARAMS::CRL_ENABLE, error), 1) << error;
}

// A download holds no lock: another verification goes on meanwhile, and of
// the CRL it stores and the one the download brings, the newer is used and
// both are kept unless one supersedes the other under the same address.
TEST_F(Revocation, DownloadsDoNotHoldTheDatabaseAndTheNewestCrlIsKept) {
    // The root names no distribution point, so each chain needs one download, that of its leaf.
    pkt::Pki::Options rootOptions;
    rootOptions.ext =
        "basicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
        "subjectKeyIdentifier = hash\n";
    pki.Cert("root", "/CN=Root CA", rootOptions);
    ASSERT_EQ(Import(pki.Der("root"), CertImportTrusted), 0u);
    // One held server per case: each answers only once released.
    pkt::HeldHttpServer held[2];
    // Ends without a distribution point; each leaf adds its own, which is the only thing that sets
    // slowN and fast apart.
    const std::string ee =
        "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature\n"
        "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    // slowN asks its held server first, then the ordinary one; fast only the latter.
    for (int i : {0, 1}) {
        const std::string name = "slow" + std::to_string(i);
        pki.Cert(name, "/CN=" + name,
                 pkt::Pki::Issued("root", ee + "crlDistributionPoints = URI:" + held[i].Url("root.crl") +
                                              ", URI:" + server.Url("root.crl") + "\n"));
    }
    pki.Cert("fast", "/CN=fast", pkt::Pki::Issued("root", ee + Cdp(server.Url("root.crl"))));
    // Issued in 2020 but valid until the end of 2099: old, yet still current. The choice between
    // the two lists is thus made by age and not by expiry. It is made before the revocations and
    // so does not list slow0 or slow1.
    const std::string older =
        pki.Crl("root", "older", "", "-crl_lastupdate 20200101000000Z -crl_nextupdate 20991231000000Z");
    pki.Revoke("slow0", "root");
    pki.Revoke("slow1", "root");
    const std::string newer = pki.Crl("root", "newer");

    // In row 0 the held answer is the older list, which is not kept because a newer one has been
    // stored meanwhile. In row 1 it is the newer one, so both records stay. slowN is refused in
    // both rows and fast accepted, since neither list names it.
    const struct {
        const char* name;
        const std::string& atHeld;    // what the held download brings
        const std::string& atServer;  // what fast's verification stores meanwhile
        const std::string* heldKept;  // the record under the held address afterwards
    } rows[] = {
        {"newer stored meanwhile", older, newer, nullptr},
        {"newer downloaded", newer, older, &newer},
    };
    for (int i : {0, 1}) {
        const auto& r = rows[i];
        SCOPED_TRACE(r.name);
        // Without this, row 1 would find the root.crl stored by row 0, still current, and could
        // skip the request the test waits for.
        CM::ClearDownloadedCrlDB();
        held[i].Put(r.atHeld);
        server.Put("root.crl", r.atServer);
        // Works on its own copy of `auth` instead of calling Verify, because two of these run at
        // the same time and each sets its own subject.
        auto verify = [this](const std::string& name) {
            pkt::HeldList received;
            const std::string der = pki.Der(name);
            if (!CM::VCertsListAddRawX509(received, der.data(), der.size(), ident)) return false;
            LPCFG::auth_ike_t own = auth;
            own.cert_remote = {Subject("CN=" + name)};
            return bool(Handle(CM::IkeVerifyPeerCertificate(own, anyone, received, LPARAMS::CRL_ENABLE, "", ident)));
        };
        std::future<bool> slow = std::async(std::launch::async, verify, "slow" + std::to_string(i));
        // Once the request has arrived, slowN is inside its download; only then does it prove
        // anything that fast gets through.
        ASSERT_TRUE(held[i].WaitForRequest());
        std::future<bool> fast = std::async(std::launch::async, verify, "fast");
        // The deadline turns a blocked verification into a failed expectation instead of a test
        // that hangs.
        const bool fastDone = fast.wait_for(kt::kWaitDeadline) == std::future_status::ready;
        EXPECT_TRUE(fastDone) << "a verification waited for another's download";
        // Confirms that the two overlapped: fast finished while the other was still waiting for
        // its answer.
        EXPECT_NE(slow.wait_for(std::chrono::seconds(0)), std::future_status::ready);
        // slowN cannot finish before this, so the release has to come before the wait for either
        // result.
        held[i].Release();
        EXPECT_TRUE(fast.get());
        // slowN is revoked by the newer CRL only.
        EXPECT_FALSE(slow.get()) << log.Dump();
        // Taken after both verifications have ended, since they use the database too, and held to
        // the end of the pass because the records are read through pointers into it.
        std::lock_guard<std::recursive_mutex> lock(CM::DownloadedCrlDBLock());
        const CM::X509CRL* atServer = CM::FindDownloadedCrlDB(server.Url("root.crl"));
        ASSERT_NE(atServer, nullptr);
        EXPECT_EQ(atServer->der, r.atServer);
        const CM::X509CRL* atHeld = CM::FindDownloadedCrlDB(held[i].Url("root.crl"));
        if (r.heldKept == nullptr) {
            EXPECT_EQ(atHeld, nullptr);
        } else {
            ASSERT_NE(atHeld, nullptr);
            EXPECT_EQ(atHeld->der, *r.heldKept);
        }
        // If fast was blocked once, the second row would wait out the same deadline for the same
        // cause.
        if (!fastDone) break;
    }
}

}  // namespace
