// Records of the daemon's token, certificate, interface and update listeners
// and of its notifications, as the stand-in daemon sends and expects them,
// written field by field in wire order by writers of their own (see
// fake_records.h for the conventions).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kt/fake_records.h"

namespace kt {
namespace rec {

// Module 6: one provider (PKCS11::ProviderInfo).
struct Provider {
    std::string path, name, cryptokiVersion, libraryVersion, manufacturer, description;
    bool loaded = false, initialisedElsewhere = false;

    void write(CommandStreamOut& out) const {
        out << path << name << cryptokiVersion << libraryVersion << manufacturer << description << loaded
            << initialisedElsewhere;
    }
};

// Module 8: one certificate (CertInfo): four texts, then 37 bytes.
struct Cert {
    std::string id, serial, subject, issuer;
    int64_t notBefore = 0, notAfter = 0;
    uint32_t keyAlg = 0, signAlg = 0;
    bool ca = false;
    uint32_t version = 3, keyBits = 0, category = 0;

    void write(CommandStreamOut& out) const {
        out << id << serial << subject << issuer << notBefore << notAfter << keyAlg << signAlg << ca << version
            << keyBits << category;
    }
};

// Module 8: one CRL (CRLInfo).
struct Crl {
    std::string id, issuer;
    int64_t thisUpdate = 0, nextUpdate = 0;
    uint32_t signAlg = 0;
    std::string number, delta;

    void write(CommandStreamOut& out) const {
        out << id << issuer << thisUpdate << nextUpdate << signAlg << number << delta;
    }
};

// Module 8 command 2: one certificate of a parsed file and where it may go.
struct ImportOption {
    Cert cert;
    uint32_t mode = 2;  // 1 CA certificate, 2 otherwise
    std::vector<uint32_t> tokens;

    void write(CommandStreamOut& out) const {
        cert.write(out);
        out << mode << static_cast<uint32_t>(tokens.size());
        for (uint32_t token : tokens) out << token;
    }
};

// Module 8 command 6: one key kind for requests.
struct RequestKeyKind {
    uint32_t keyAlg = 0;
    std::vector<uint32_t> keyBits, hashAlgs;

    void write(CommandStreamOut& out) const {
        out << keyAlg << static_cast<uint32_t>(keyBits.size());
        for (uint32_t bits : keyBits) out << bits;
        out << static_cast<uint32_t>(hashAlgs.size());
        for (uint32_t alg : hashAlgs) out << alg;
    }
};

// Module 8 command 7: the request's fields (CertRequestInfo).
struct Request {
    uint32_t keyAlg = 0, keyBits = 0, hashAlg = 0;
    std::string subject, ip, email, dns, upn, extKeyUsage;
    bool exportable = false;
    std::string seed;

    void write(CommandStreamOut& out) const {
        out << keyAlg << keyBits << hashAlg << subject << ip << email << dns << upn << extKeyUsage << exportable
            << seed;
    }
};

// Module 8 command 14: the decoded extensions (CertExtentions): sixteen
// texts, a list of text pairs, 8 bytes, one more text.
struct Extensions {
    std::string texts[16];
    std::vector<std::pair<std::string, std::string>> unknown;
    int64_t privateKeyNotAfter = 0;
    std::string extKeyUsageOids;

    void write(CommandStreamOut& out) const {
        for (const std::string& text : texts) out << text;
        out << static_cast<uint32_t>(unknown.size());
        for (const auto& pair : unknown) out << pair.first << pair.second;
        out << privateKeyNotAfter << extKeyUsageOids;
    }
};

// Module 12: one interface (NetInterfaceInfo; its index is not carried).
struct Interface {
    std::string name, alias, third;
    std::vector<uint32_t> addresses, broadcasts;  // network byte order
    uint32_t mtu = 1500, mode = 0;

    void write(CommandStreamOut& out) const {
        out << name << alias << third << static_cast<uint32_t>(addresses.size());
        for (uint32_t address : addresses) out << address;
        out << static_cast<uint32_t>(broadcasts.size());
        for (uint32_t address : broadcasts) out << address;
        out << mtu << mode;
    }
};

// Module 111 commands 2 and 3: the update service's parameters.
struct UpdateParams {
    uint32_t values[3] = {0, 0, 0};
    std::string texts[7];

    void write(CommandStreamOut& out) const {
        for (uint32_t value : values) out << value;
        for (const std::string& text : texts) out << text;
    }
};

// A list of (token, record) pairs, as module 8 lists its objects.
template <class R>
std::string pairs(const std::vector<std::pair<Token, R>>& entries) {
    std::string out;
    CommandStreamOut stream(out);
    stream << static_cast<uint32_t>(entries.size());
    for (const auto& entry : entries) {
        entry.first.write(stream);
        entry.second.write(stream);
    }
    return out;
}

// Appends fields to a byte string: rec::fields(a, b, c) with integers at
// their own width, bools as one byte and texts with their length.
inline void put(CommandStreamOut&) {}
template <class T, class... More>
void put(CommandStreamOut& out, const T& value, const More&... more) {
    out << value;
    put(out, more...);
}
template <class... Fields>
std::string fields(const Fields&... values) {
    std::string out;
    CommandStreamOut stream(out);
    put(stream, values...);
    return out;
}

// Module 25 notification 1: a token's PIN is wanted.
inline std::string pinRequest(const Token& token, bool so, uint32_t wait = 120) {
    return bytes(token) + fields(so, wait);
}
// Module 25 notification 2: a token login ended.
inline std::string loginResult(const Token& token, bool so, bool ok) { return bytes(token) + fields(so, ok); }

}  // namespace rec
}  // namespace kt
