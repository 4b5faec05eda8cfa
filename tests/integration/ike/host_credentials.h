// The fixed rule's RSA credentials for the IKE test host: openssl makes a CA
// and the certificates; the own key goes onto a SoftHSM2 token of a private
// token directory (SOFTHSM2_CONF), and the certificates into the
// certificate store through the token manager, so signatures are made on
// the token and the key never leaves it. The peer's signatures are checked
// with its certificate, which must come from the same CA.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tokenhub_records.h"

namespace CM {
class X509Cert;
}

namespace khost {

class FixedCredentials {
public:
    // Call close() before the program ends: the store and the token manager
    // are process-wide and may be gone when a static would be destroyed.
    FixedCredentials() = default;
    FixedCredentials(const FixedCredentials&) = delete;
    FixedCredentials& operator=(const FixedCredentials&) = delete;

    // Makes, in the fresh directory dir, the token (a PIN of its own), the
    // CA and the own certificate for the DNS name (also its subject's CN)
    // with its key on the token, and loads both certificates into the store
    // (the CA as trusted). false with the failing step in why.
    bool open(const std::string& dir, const std::string& name, std::string& why);
    // Takes the token manager and the store down again.
    void close();
    bool opened() const { return own_ != nullptr; }

    // A further certificate of the CA for a peer, its key left in a file:
    // the paths of the PEM certificate and PKCS#8 key; false when openssl failed.
    bool issue(const std::string& name, std::string& certificate, std::string& key);

    const std::string& certificate() const { return ownDer_; }  // DER
    const std::string& authority() const { return caDer_; }     // DER
    const std::string& authorityPem() const { return caPem_; }

    // The signature of the octets with the own key (hash: a pki_alg_t hash,
    // RSA PKCS#1 v1.5 over its DigestInfo), made on the token.
    bool sign(uint32_t hash, const std::string& octets, std::string& signature) const;
    // The token manager's digest mechanisms (pki_alg_t), in its order: the
    // own SIGNATURE_HASH_ALGORITHMS list.
    std::vector<uint32_t> digests() const;
    // Whether a certificate (DER) from the CA signed the octets.
    bool verify(const std::string& peerDer, uint32_t hash, const std::string& octets,
                const std::string& signature) const;

private:
    bool makeCertificate(const std::string& name, bool ca, std::string& why);
    std::string dir_, pin_, caDer_, caPem_, ownDer_;
    PKCS11::TokenInfo token_;
    const CM::X509Cert* own_ = nullptr;
};

FixedCredentials& credentials();

}  // namespace khost
