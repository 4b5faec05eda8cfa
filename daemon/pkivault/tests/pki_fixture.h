// Shared pieces of the certificate manager tests: certificates, CRLs and
// requests made by the openssl program (the independent oracle), and the
// event log captured on the recording host.
#pragma once

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "journal/log_catalogue.h"
#include "journal/log_queue.h"
#include "kt/support.h"
#include "pkivault/cert_engine.h"
#include "test_host.h"

namespace pkt {

// A small certification authority database driven by `openssl ca`, so that
// every certificate can get its own validity, extensions and digest.
class Pki {
public:
    Pki() : dir_(kt::makeTempDir("pki")) {
        kt::shell("mkdir -p '" + dir_ + "/new' && touch '" + dir_ + "/index.txt' && echo 1000 > '" + dir_ +
                  "/serial' && echo 1A > '" + dir_ + "/crlnumber'");
        kt::writeFile(dir_ + "/ca.cnf",
                      "[ca]\ndefault_ca = CA_default\n"
                      "[CA_default]\ndir = " +
                          dir_ +
                          "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/new\n"
                          "serial = $dir/serial\ncrlnumber = $dir/crlnumber\ndefault_md = sha256\n"
                          "default_crl_days = 30\npolicy = any\nunique_subject = no\nemail_in_dn = no\n"
                          "preserve = yes\n"
                          "[any]\ncountryName = optional\nstateOrProvinceName = optional\n"
                          "organizationName = optional\norganizationalUnitName = optional\ncommonName = optional\n"
                          "emailAddress = optional\n"
                          "[req]\ndistinguished_name = dn\n[dn]\n[dir_sect]\nO = Dir\nCN = Name\n");
    }

    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // A key pair: "rsa:1024", "rsa:512", "dsa", "dsa160", "ed25519", "gost2001", "gost2012_256" (GOST engine).
    void Key(const std::string& name, const std::string& layout = "rsa:1024") {
        std::string cmd;
        if (layout.compare(0, 4, "rsa:") == 0) {
            cmd = "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + layout.substr(4);
        } else if (layout == "dsa" || layout == "dsa160") {
            // dsa160: the 160-bit q of the 40-byte IKEv1 signatures.
            const std::string q = layout == "dsa160" ? " -pkeyopt dsa_paramgen_q_bits:160" : "";
            const std::string params = path(name + ".par");
            for (int attempt = 0; attempt < 20; ++attempt) {
                Run("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024" + q + " -out '" +
                    params + "'");
                if (layout != "dsa160" || SecondBitOfQ(params)) break;
            }
            cmd = "openssl genpkey -paramfile '" + params + "'";
        } else if (layout == "ed25519") {
            cmd = "openssl genpkey -algorithm ed25519";
        } else if (layout == "gost2001") {
            cmd = "openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A";
        } else if (layout == "gost2012_256") {
            cmd = "openssl genpkey -engine gost -algorithm gost2012_256 -pkeyopt paramset:A";
        }
        Run(cmd + " -out '" + path(name + ".key") + "'");
        keys_[name] = layout;
    }

    // Whether the DSA parameters in file have a q with its second bit set
    // (q of 2^159 + 2^158 or more). Then about one signature in three has an
    // r with its high bit set; a q just above 2^159 may give none in
    // thousands, and the tests of that case would not see it.
    static bool SecondBitOfQ(const std::string& file) {
        BIO* in = BIO_new_file(file.c_str(), "r");
        EVP_PKEY* params = in != nullptr ? PEM_read_bio_Parameters(in, nullptr) : nullptr;
        BIGNUM* q = nullptr;
        const bool set = params != nullptr && EVP_PKEY_get_bn_param(params, OSSL_PKEY_PARAM_FFC_Q, &q) == 1 &&
                         BN_is_bit_set(q, BN_num_bits(q) - 2);
        BN_free(q);
        EVP_PKEY_free(params);
        BIO_free(in);
        return set;
    }

    // A key written to name.key by the caller, of the layout.
    void AdoptKey(const std::string& name, const std::string& layout) { keys_[name] = layout; }

    struct Options {
        std::string issuer;  // empty: self-signed
        std::string ext =
            "basicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
            "subjectKeyIdentifier = hash\n";
        std::string start, end;  // "YYYYMMDDHHMMSSZ"; empty: now and 365 days
        std::string md = "sha256";
        std::string keyType = "rsa:1024";
        std::string keyOf;  // issue for the key of this other name instead of a new one
    };

    static Options Issued(const std::string& issuer, const std::string& ext, const std::string& start = "",
                          const std::string& end = "") {
        Options o;
        o.issuer = issuer;
        o.ext = ext;
        o.start = start;
        o.end = end;
        return o;
    }
    static std::string EndEntityExt() {
        return "basicConstraints = CA:FALSE\nkeyUsage = digitalSignature, keyEncipherment\n"
               "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    }
    static std::string SubCaExt() {
        return "basicConstraints = critical, CA:TRUE\nkeyUsage = keyCertSign, cRLSign\n"
               "subjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n";
    }

    // Issues a certificate for `subject` ("/CN=..."), making its key when
    // needed; returns its DER (also in name.der and name.pem).
    std::string Cert(const std::string& name, const std::string& subject, const Options& o) {
        if (!o.keyOf.empty() && keys_.count(name) == 0) {
            kt::writeFile(path(name + ".key"), kt::readFile(path(o.keyOf + ".key")));
            keys_[name] = keys_[o.keyOf];
        }
        if (keys_.count(name) == 0) Key(name, o.keyType);
        kt::writeFile(path(name + ".ext"), "[v3]\n" + o.ext);
        const bool gost =
            keys_[name].compare(0, 4, "gost") == 0 || (!o.issuer.empty() && keys_[o.issuer].compare(0, 4, "gost") == 0);
        const std::string engine = gost ? " -engine gost" : "";
        const std::string signer = o.issuer.empty() ? keys_[name] : keys_[o.issuer];
        const bool gostSigner = signer.compare(0, 4, "gost") == 0;
        const std::string md = !gostSigner || o.md != "sha256" ? o.md
                               : signer == "gost2012_256"      ? "md_gost12_256"
                                                               : "md_gost94";
        Run("openssl req -new" + engine + " -config '" + path("ca.cnf") + "' -key '" + path(name + ".key") +
            "' -subj '" + subject + "' -out '" + path(name + ".csr") + "'");
        std::string cmd = "openssl ca -batch -notext" + engine + " -config '" + path("ca.cnf") + "' -in '" +
                          path(name + ".csr") + "' -out '" + path(name + ".pem") + "' -extfile '" +
                          path(name + ".ext") + "' -extensions v3 -md " + md;
        if (o.issuer.empty()) {
            cmd += " -selfsign -keyfile '" + path(name + ".key") + "'";
        } else {
            cmd += " -cert '" + path(o.issuer + ".pem") + "' -keyfile '" + path(o.issuer + ".key") + "'";
        }
        cmd += o.start.empty() ? std::string() : " -startdate " + o.start;
        cmd += o.end.empty() ? std::string(" -days 365") : " -enddate " + o.end;
        Run(cmd);
        Run("openssl x509 -in '" + path(name + ".pem") + "' -outform DER -out '" + path(name + ".der") + "'");
        return kt::readFile(path(name + ".der"));
    }

    // A certificate of `subject` for a public key whose private half is
    // elsewhere (on a token): the key's DER SubjectPublicKeyInfo, issued by
    // `issuer` with the extension lines `ext`. Returns its DER.
    std::string CertForKey(const std::string& name, const std::string& subject, const std::string& publicKey,
                           const std::string& issuer, const std::string& ext) {
        const bool gost = keys_[issuer].compare(0, 4, "gost") == 0;
        const std::string engine = gost ? " -engine gost" : "";
        kt::writeFile(path(name + ".pub.der"), publicKey);
        Run("openssl pkey" + engine + " -pubin -inform DER -in '" + path(name + ".pub.der") + "' -out '" +
            path(name + ".pub") + "'");
        kt::writeFile(path(name + ".ext"), "[v3]\n" + ext);
        Run("openssl x509 -new" + engine + " -force_pubkey '" + path(name + ".pub") + "' -subj '" + subject +
            "' -CA '" + path(issuer + ".pem") + "' -CAkey '" + path(issuer + ".key") + "' -days 30 -extfile '" +
            path(name + ".ext") + "' -extensions v3 -out '" + path(name + ".pem") + "'");
        Run("openssl x509 -in '" + path(name + ".pem") + "' -outform DER -out '" + path(name + ".der") + "'");
        return kt::readFile(path(name + ".der"));
    }

    // A quick self-signed certificate with the given extensions ("name=value"
    // lines, as openssl req -addext takes them); returns its DER.
    std::string SelfSigned(const std::string& name, const std::string& subject,
                           const std::vector<std::string>& exts = {}, const std::string& keyType = "rsa:1024") {
        if (keys_.count(name) == 0) Key(name, keyType);
        std::string cmd = "openssl req -x509 -config '" + path("ca.cnf") + "' -key '" + path(name + ".key") +
                          "' -subj '" + subject + "' -days 30 -out '" + path(name + ".pem") + "'";
        for (const std::string& e : exts) cmd += " -addext '" + e + "'";
        Run(cmd);
        Run("openssl x509 -in '" + path(name + ".pem") + "' -outform DER -out '" + path(name + ".der") + "'");
        return kt::readFile(path(name + ".der"));
    }

    std::string Pem(const std::string& name) const { return kt::readFile(path(name + ".pem")); }
    std::string Der(const std::string& name) const { return kt::readFile(path(name + ".der")); }

    // `reason`: an openssl -crl_reason name ("keyCompromise"), or none.
    void Revoke(const std::string& name, const std::string& issuer, const std::string& reason = "") {
        Run("openssl ca -config '" + path("ca.cnf") + "' -cert '" + path(issuer + ".pem") + "' -keyfile '" +
            path(issuer + ".key") + "' -revoke '" + path(name + ".pem") + "'" +
            (reason.empty() ? std::string() : " -crl_reason " + reason));
    }

    // A CRL of the issuer in DER (PEM in name.crl.pem); `extra` adds lines
    // to its extension section, `options` to the command line
    // ("-crl_lastupdate ... -crl_nextupdate ...", "-sigopt ...").
    std::string Crl(const std::string& issuer, const std::string& name, const std::string& extra = "",
                    const std::string& options = "") {
        kt::writeFile(path(name + ".cnf"),
                      kt::readFile(path("ca.cnf")) + "[crlext]\nauthorityKeyIdentifier = keyid\n" + extra);
        const std::string& signer = keys_[issuer];
        const std::string gost = signer.compare(0, 4, "gost") != 0 ? ""
                                 : signer == "gost2012_256"        ? " -engine gost -md md_gost12_256"
                                                                   : " -engine gost -md md_gost94";
        Run("openssl ca -gencrl" + gost + " -config '" + path(name + ".cnf") + "' -cert '" + path(issuer + ".pem") +
            "' -keyfile '" + path(issuer + ".key") + "' -crlexts crlext " + options + " -out '" +
            path(name + ".crl.pem") + "'");
        Run("openssl crl -in '" + path(name + ".crl.pem") + "' -outform DER -out '" + path(name + ".crl") + "'");
        return kt::readFile(path(name + ".crl"));
    }

    // Runs a command line in the directory; a failure fails the test.
    std::string Run(const std::string& cmd) {
        kt::CommandResult r = kt::shell("cd '" + dir_ + "' && ( " + cmd + " ) 2>'" + dir_ + "/err.txt'");
        EXPECT_EQ(r.status, 0) << cmd << "\n" << kt::readFile(dir_ + "/err.txt");
        return r.output;
    }

    // The same, with the command's error stream in the output (openssl writes
    // its verdicts there).
    std::string RunWithErrors(const std::string& cmd) {
        kt::CommandResult r = kt::shell("cd '" + dir_ + "' && ( " + cmd + " ) 2>&1");
        EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
        return r.output;
    }

private:
    std::string dir_;
    std::map<std::string, std::string> keys_;
};

inline bool HaveGostEngine() {
    return kt::shell("openssl genpkey -engine gost -algorithm gost2001 -pkeyopt paramset:A >/dev/null 2>&1").status ==
           0;
}

// The event log on the recording host, English catalogue, every level.
class LogCapture {
public:
    LogCapture() {
        static log_queue_callbacks_t callbacks = jt::recording_callbacks();
        ok_ = log_queue_init(&callbacks) && log_system_init(elog::formats_table_eng(), 3, nullptr);
        jt::written().clear();
    }
    ~LogCapture() {
        log_queue_fini();
        log_system_fini();
    }
    bool ok() const { return ok_; }
    // Every message written so far, in order.
    std::vector<std::string> Texts() {
        jt::timer_host::run_timers();
        std::vector<std::string> out;
        for (const jt::written_t& w : jt::written()) out.push_back(w.text);
        return out;
    }
    // The messages whose text holds `part`.
    unsigned Count(const std::string& part) {
        unsigned n = 0;
        for (const std::string& t : Texts()) n += t.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    // As Count, for a text inside a string attribute: the event log writes
    // its line feeds and tabs as \x0a and \x09.
    unsigned CountAttr(const std::string& part) {
        std::string escaped;
        for (char c : part) {
            if (c == '\n') {
                escaped += "\\x0a";
            } else if (c == '\t') {
                escaped += "\\x09";
            } else {
                escaped += c;
            }
        }
        return Count(escaped);
    }
    // Every message, one per line, for failure output.
    std::string Dump() {
        std::string out;
        for (const std::string& t : Texts()) out += t + "\n";
        return out;
    }
    void Clear() {
        jt::timer_host::run_timers();
        jt::written().clear();
    }

private:
    bool ok_ = false;
};

// The engine is set up once per process, as the daemon does.
class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CertEngine_Init(); }
    void SetUp() override { KT_REQUIRE_PROGRAM("openssl"); }
};

}  // namespace pkt
