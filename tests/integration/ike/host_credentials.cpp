/*
 * Builds a short-lived certificate setup by running openssl and softhsm2-util as child processes,
 * then loads the results into the process-wide token manager and certificate store. open() must
 * come first: it fills the directory, the CA bytes, the token record and the own certificate
 * handle that the other methods use. Signing goes through that handle, while checking a peer needs
 * only the CA bytes. close() drops the handle and the token but keeps the directory and the CA
 * bytes.
 */
#include "host_credentials.h"

#include <fcntl.h>
#include <openssl/x509.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "derkit.h"
#include "hexcodec.h"
#include "ike/ike_host.h"
#include "pkivault/cert_file.h"
#include "pkivault/cert_sign.h"
#include "pkivault/cert_storage.h"
#include "pkivault/x509cert.h"
#include "tokenhub.h"

// POSIX leaves this declaration to the program. Handing it to the children is what lets
// softhsm2-util see the SOFTHSM2_CONF that open() sets.
extern char** environ;

namespace khost {

namespace {

constexpr const char* kSoftHsm = "/usr/lib/softhsm/libsofthsm2.so";
constexpr const char* kLabel = "IkeHost";

// Runs a program to its end, its output appended to log; true on exit status 0.
bool run(const std::vector<std::string>& args, const std::string& log) {
    // The pointers refer to the strings in args, which stay alive until the child has been waited
    // for; the closing null ends the list.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order. An empty standard input keeps a child from eating the
    // commands the host reads there, and standard output goes to the log so it can't mix with the
    // host's answers. The dup2 comes last so that standard error follows it into the log.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so 0 is the only success; errno is not the
    // result here.
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return false;
    int status = 0;
    // A signal can interrupt the wait, so it is repeated on EINTR; this also reaps the child.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that can't be read gives an empty string, with no other sign of the failure.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    return bool(out);
}

// Two digits per byte, so 8 bytes give 16 characters. An empty result means that the random source
// failed.
std::string randomHex(unsigned bytes) {
    std::vector<uint8_t> b(bytes);
    if (!ikeHost().getRandomData(b.data(), bytes)) return "";
    return hexcodec::encode(b.data(), b.size(), hexcodec::Case::Lower);
}

// d2i_X509 moves the pointer it is given, hence the local p. The result is null for bad DER, and
// the caller frees it.
X509* parse(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, (long)der.size());
}

TLogIdent hostIdent() {
    TLogIdent ident{};
    ident.level = -1;
    return ident;
}

}  // namespace

// The files are named after name: "ca" gives ca.key, ca.pem and ca.der in dir_. Any other
// certificate is signed with ca.pem and ca.key, so the CA has to be made first. name also becomes
// part of the subject and the extension text, so it must be a plain DNS name.
bool FixedCredentials::makeCertificate(const std::string& name, bool ca, std::string& why) {
    const std::string key = dir_ + "/" + name + ".key", pem = dir_ + "/" + name + ".pem", log = dir_ + "/openssl.log";
    if (ca) {
        if (!run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", pem, "-days", "2",
                  "-subj", "/O=Kormine Test/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                  "keyUsage=critical,keyCertSign,cRLSign"},
                 log)) {
            why = "openssl did not make the CA (" + log + ")";
            return false;
        }
    } else {
        const std::string csr = dir_ + "/" + name + ".csr", ext = dir_ + "/" + name + ".ext";
        // The extensions come from a file because openssl x509 -req doesn't by default copy those
        // of a request.
        if (!writeFile(ext, "subjectAltName = DNS:" + name + "\nkeyUsage = critical,digitalSignature\n") ||
            !run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj",
                  "/O=Kormine Test/CN=" + name},
                 log) ||
            !run({"openssl", "x509", "-req", "-in", csr, "-CA", dir_ + "/ca.pem", "-CAkey", dir_ + "/ca.key",
                  "-CAcreateserial", "-out", pem, "-days", "2", "-extfile", ext},
                 log)) {
            why = "openssl did not issue " + name + " (" + log + ")";
            return false;
        }
    }
    return run({"openssl", "x509", "-in", pem, "-outform", "DER", "-out", dir_ + "/" + name + ".der"}, log);
}

bool FixedCredentials::open(const std::string& dir, const std::string& name, std::string& why) {
    close();
    dir_ = dir;
    pin_ = randomHex(8);
    const std::string so = randomHex(8), log = dir_ + "/softhsm.log";
    if (pin_.empty() || so.empty()) {
        why = "no random PIN";
        return false;
    }
    // The token directory of this host only.
    mkdir((dir_ + "/tokens").c_str(), 0700);
    if (!writeFile(dir_ + "/softhsm2.conf",
                   "directories.tokendir = " + dir_ + "/tokens\nobjectstore.backend = file\nlog.level = ERROR\n")) {
        why = "cannot write " + dir_ + "/softhsm2.conf";
        return false;
    }
    // Must be set before the first softhsm2-util run and before the provider is loaded, so that
    // both work on the same token directory.
    setenv("SOFTHSM2_CONF", (dir_ + "/softhsm2.conf").c_str(), 1);
    if (!run({"softhsm2-util", "--init-token", "--free", "--label", kLabel, "--so-pin", so, "--pin", pin_}, log)) {
        why = "softhsm2-util did not make the token (" + log + ")";
        return false;
    }
    if (!makeCertificate("ca", true, why) || !makeCertificate(name, false, why)) return false;
    if (!run({"softhsm2-util", "--import", dir_ + "/" + name + ".key", "--token", kLabel, "--label", name, "--id",
              "0001", "--pin", pin_},
             log)) {
        why = "softhsm2-util did not take the key (" + log + ")";
        return false;
    }
    // ca.key stays on disk, since issue() signs later certificates with it.
    unlink((dir_ + "/" + name + ".key").c_str());  // from here on only the token holds it
    caDer_ = readFile(dir_ + "/ca.der");
    caPem_ = dir_ + "/ca.pem";
    ownDer_ = readFile(dir_ + "/" + name + ".der");

    PKCS11::ProviderInfo provider;
    provider.path = kSoftHsm;
    provider.name = "SoftHSM";
    PKCS11::Manager& tokens = PKCS11::Manager::Instance();
    if (!tokens.AddProvider(provider, false)) {
        why = std::string("the token manager did not load ") + kSoftHsm;
        return false;
    }
    std::vector<PKCS11::TokenInfo> list;
    tokens.EnumTokens(list, nullptr, 0);
    // The token is found by its label. If none matches, token_ keeps the empty label left by
    // close() and the next check fails.
    for (const PKCS11::TokenInfo& t : list)
        if (t.label == kLabel) token_ = t;
    if (token_.label != kLabel || !tokens.TokenLogin(token_, false, secret::String(pin_), false, nullptr)) {
        why = "no login on the token";
        return false;
    }
    CM::CertStorage& store = CM::CertStorage::Instance();
    store.Reload();
    CM::X509CertFile ca(caDer_, ""), own(ownDer_, "");
    // The trusted import gets the security officer's PIN, the personal one the user PIN. In PKCS
    // #11 only the security officer may mark a certificate as trusted.
    const secret::String soPin(so), userPin(pin_);
    if (ca.certs.empty() || own.certs.empty() ||
        store.ImportCertificate(token_, ca.certs[0], CertImportTrusted, false, &soPin) != 0 ||
        store.ImportCertificate(token_, own.certs[0], CertImportPersonal, false, &userPin) != 0) {
        why = "the store did not take the certificates";
        return false;
    }
    store.Reload();
    {
        // The reference is taken while the lock is held, so the certificate outlives the lock;
        // close() gives it back.
        CM::CertStorage::ReadLock lock(store);
        for (CM::X509Cert* c : store.personal_certs)
            if (c->der == ownDer_) {
                c->AddRef();
                own_ = c;
            }
    }
    if (own_ == nullptr) why = "the own certificate is not in the store with its key";
    return own_ != nullptr;
}

// Also cleans up after an open() that found the token but failed later, when own_ is still null.
// The handle goes before the store and providers behind it, and the cleared token_ makes a second
// call do nothing.
void FixedCredentials::close() {
    if (own_ == nullptr && token_.label.empty()) return;
    CM::VCertHandleClose(own_);
    own_ = nullptr;
    CM::CertStorage::Instance().ClearAll();
    PKCS11::Manager::Instance().FreeProviders();
    token_ = PKCS11::TokenInfo();
}

// An empty dir_ means open() was never called. The reason for a failure is dropped here, but
// openssl's output stays in openssl.log.
bool FixedCredentials::issue(const std::string& name, std::string& certificate, std::string& key) {
    std::string why;
    if (dir_.empty() || !makeCertificate(name, false, why)) return false;
    certificate = dir_ + "/" + name + ".pem";
    key = dir_ + "/" + name + ".key";
    return true;
}

bool FixedCredentials::sign(uint32_t hash, const std::string& octets, std::string& signature) const {
    return own_ != nullptr && CM::Ike2Sign(own_, hash | PKI_ALG_RSA, octets, signature, hostIdent());
}

// Empty unless opened, because close() frees the providers that would be asked.
std::vector<uint32_t> FixedCredentials::digests() const {
    std::vector<pki_alg_t> algs;
    if (opened()) PKCS11::Manager::Instance().GetDigestMechanisms(algs);
    return std::vector<uint32_t>(algs.begin(), algs.end());
}

// First the CA's signature on the peer's certificate is checked, then the peer's signature on the
// octets. X509_verify can also return a negative error, hence the comparison with 1.
bool FixedCredentials::verify(const std::string& peerDer, uint32_t hash, const std::string& octets,
                              const std::string& signature) const {
    X509* peer = parse(peerDer);
    X509* ca = parse(caDer_);
    const bool issued = peer != nullptr && ca != nullptr && X509_verify(peer, X509_get0_pubkey(ca)) == 1;
    X509_free(peer);
    X509_free(ca);
    if (!issued) return false;
    CM::X509CertFile file(peerDer, "");
    return !file.certs.empty() && CM::Ike2Verify(file.certs[0], hash | PKI_ALG_RSA, octets, signature, hostIdent());
}

// Built on first use, so it doesn't depend on the initialisation order of other files' statics.
FixedCredentials& credentials() {
    static FixedCredentials c;
    return c;
}

}  // namespace khost
