// The certificate commands' handlers on an event-manager worker: a key pair
// and its certificate request made on a token ("cert-genreq"), and the
// import of the certificates the server sends ("cert-import"). Each puts its
// outcome into the command's posting request and queues it for the server.
#include <stdint.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "basekit/base64.h"
#include "basekit/xml_document.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "journal/value_text.h"
#include "pkivault/cert_request.h"
#include "pkivault/cert_transfer.h"
#include "pkivault/findlocal.h"
#include "pkivault/pkivault.h"
#include "pmp/pmp_client_commands.h"
#include "reactor.h"
#include "secret_wipe.h"
// After the certificate manager's records: the PKCS#11 header defines
// hash_alg as a macro, which would rename their field.
#include "pkcs11token.h"
#include "tokenhub.h"

namespace PMP {
namespace client {

namespace {

constexpr const char* kGenreqRoot = "cert-genreq";

// The parts of a pki_alg_t: the key algorithm's lowest byte and the hash.
constexpr uint32_t kKeyByte = 0xFF;
constexpr uint32_t kHashByte = 0xFF0000;
// The digest's bits that join the key algorithm in the mechanism.
constexpr uint32_t kDigestJoin = 0xFFFFFF;

std::string attr_of(const XMLDeclaration* element, const char* name) {
    return element != nullptr ? element->GetAttr(name) : std::string();
}

// The seed as the server sent it: its base64 decoding when that gives at
// least one byte, else the text itself.
std::string read_seed(const std::string& text) {
    const int counted = base64_decode(text.c_str(), nullptr, 0);
    if (counted <= 0) return text;
    // The decoder wants room for one byte past the last it writes.
    std::string decoded((size_t)counted + 1, '\0');
    const int n = base64_decode(text.c_str(), reinterpret_cast<unsigned char*>(&decoded[0]), (unsigned)decoded.size());
    if (n <= 0) {
        secret::wipe(decoded);
        return text;
    }
    decoded.resize((size_t)n);
    return decoded;
}

bool key_valid(const CertRequestInfo& info) {
    return info.key_alg != 0 && (info.key_alg & kKeyByte) != 0 && (info.key_alg & kHashByte) == 0 &&
           info.key_length != 0;
}

bool digest_valid(pki_alg_t digest) { return (digest & kKeyByte) == 0 && (digest & kHashByte) != 0; }

// Reads the request's fields from the document; an empty text on success,
// else why the command is refused.
std::string read_request(const XMLDocument& doc, CertRequestInfo& info) {
    if (doc.m_tag.name != kGenreqRoot) return "Bad xml format: invalid root item: " + doc.m_tag.name;
    std::string seed = doc.GetAttr("seed");
    secret::WipeOnExit wipe_seed(seed);
    info.random_seed = read_seed(seed);
    const XMLDeclaration* key = doc.GetElementByName("key");
    info.key_alg = parse_pki_alg_t(attr_of(key, "alg").c_str());
    info.key_length = parse_uint32_t(attr_of(key, "len").c_str());
    info.exportable = parse_bool_t(attr_of(key, "exportable").c_str());
    if (!key_valid(info)) return "Key alg unknown or key len not specified";
    info.hash_alg = parse_pki_alg_t(attr_of(doc.GetElementByName("digest"), "alg").c_str());
    if (!digest_valid(info.hash_alg)) return "Digest alg unknown";
    info.subject = attr_of(doc.GetElementByName("subject"), "dn");
    if (info.subject.empty()) return "DN not specified";
    const XMLDeclaration* alt = doc.GetElementByName("alt-subject");
    info.ip = attr_of(alt, "ip");
    info.email = attr_of(alt, "email");
    info.dns = attr_of(alt, "dns");
    info.upn = attr_of(alt, "upn");
    info.ext_key_usage_value = attr_of(doc.GetElementByName("extended-key-usage"), "value");
    return std::string();
}

// The manager's present entry of a token (as a certificate of the store
// names it), or null when the token is gone.
const PKCS11::TokenInfo* present_entry(const std::vector<PKCS11::TokenInfo>& tokens, const PKCS11::TokenInfo& named) {
    PKCS11::Token* live = PKCS11::Manager::Instance().FindToken(named);
    if (live == nullptr) return nullptr;
    const uint32_t id = live->info.tokenId;  // fixed for the token's life
    PKCS11::Token::Release(live);
    for (const PKCS11::TokenInfo& t : tokens)
        if (t.tokenId == id) return &t;
    return nullptr;
}

// The token of the request: one holding a personal certificate of the
// subject that is logged in and offers the mechanism; else the first
// logged-in token offering it; else the first offering it. False when no
// token offers it.
bool choose_token(const std::string& subject, pki_alg_t mechanism, PKCS11::TokenInfo& out) {
    PKCS11::Manager& manager = PKCS11::Manager::Instance();
    std::vector<PKCS11::TokenInfo> tokens;
    manager.EnumTokens(tokens, nullptr, mechanism);

    CM::X509CertsList certs;
    CM::GetLocalCertificatesBySubject(certs, subject);
    bool chosen = false;
    for (const CM::X509Cert* cert : certs) {
        const PKCS11::TokenInfo* held = CM::GetCertToken(cert);
        if (held == nullptr || !manager.IsTokenSupportMechanism(*held, mechanism)) continue;
        // The store's copy of the token is as old as its last reload: the
        // login is read from the manager's present entry.
        const PKCS11::TokenInfo* token = present_entry(tokens, *held);
        if (token == nullptr || !token->userLoggedIn) continue;
        out = *token;
        chosen = true;
        break;
    }
    for (const CM::X509Cert* cert : certs) CM::VCertHandleClose(cert);
    if (chosen) return true;

    if (tokens.empty()) return false;
    out = tokens.front();
    for (const PKCS11::TokenInfo& t : tokens) {
        if (t.userLoggedIn) {
            out = t;
            break;
        }
    }
    return true;
}

// The request's outcome into the posting request: the PEM in body, or the
// reason in message (and, on a refusal before the token was asked, the
// command's XML left in body to go back with it).
void make_request(PostRequest_t& request) {
    XMLDocument doc(kGenreqRoot, false);
    try {
        std::istringstream in(request.body);
        doc.Read(in);
    } catch (const std::exception& e) {
        TLogMessage(LOG_MSG_PMP_RESPONSE_MANAGEMENT_SERVER_MALFORMED_CANT_PARSE_XML, request.ident).addStr(e.what());
        request.message = std::string("Bad xml format: ") + e.what();
        return;
    }
    CertRequestInfo info;
    secret::WipeOnExit seed(info.random_seed);
    request.message = read_request(doc, info);
    if (!request.message.empty()) return;

    PKCS11::TokenInfo token;
    if (!choose_token(info.subject, info.key_alg | (info.hash_alg & kDigestJoin), token)) {
        request.message = "Token not found";
        return;
    }
    // The command's XML held the seed.
    secret::wipe(request.body);
    // On failure the certificate manager names the error in its output.
    if (!CM::MakeCertRequest(token, info, request.body)) request.body.swap(request.message);
}

}  // namespace

uint32_t parse_pki_alg_t(const char* name) { return I2S_PKI_ALG_T[0].getInt(name, 0); }

// The leading decimal digits; 0 when there are none or they do not fit, so
// that a length past 32 bits reads as none rather than as its low bits.
uint32_t parse_uint32_t(const char* text) {
    if (text == nullptr) return 0;
    uint64_t value = 0;
    for (const char* c = text; *c >= '0' && *c <= '9'; ++c) {
        value = value * 10 + uint64_t(*c - '0');
        if (value > UINT32_MAX) return 0;
    }
    return (uint32_t)value;
}

bool parse_bool_t(const char* text) {
    if (text == nullptr) return false;
    for (const char* word : {"1", "yes", "on", "true"})
        if (strcmp(text, word) == 0) return true;
    return false;
}

void pmp_client_process_command_cert_genreq_async_(const _em_dest_t* event) {
    auto* request = static_cast<PostRequest_t*>(event->data);
    // Not queued to a worker: the command is dropped, nothing is posted.
    if (event->flag != 0) {
        delete request;
        return;
    }
    make_request(*request);
    queue_post_request_(request, true);
}

void pmp_client_process_command_cert_import_async_(const _em_dest_t* event) {
    auto* request = static_cast<PostRequest_t*>(event->data);
    if (event->flag != 0) {
        delete request;
        return;
    }
    // The failures are in message, appended by the certificate manager.
    (void)CM::ImportCertsFromFile(request->body, std::string(), request->message);
    // A certificate file can hold private keys.
    secret::wipe(request->body);
    queue_post_request_(request, true);
}

}  // namespace client
}  // namespace PMP
