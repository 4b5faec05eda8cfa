// The engine's crypto binding: every cipher, hash, MAC, key derivation step,
// Diffie-Hellman group and random source of IKE goes through these
// functions onto the crypto provider. Each returns 0 for success and any
// other crypto status unchanged; the binding keeps no state and logs
// nothing itself (the provider does). SHA-1 and MD5 digests for NAT
// detection, cookies and identity references do not go through the provider.
//
// Every handle, derived key and key material belongs to the caller and is
// released with cryptoClose. A handle is used by the thread running its SA.
#pragma once

#include <stdint.h>

#include "cp/cryptofront.h"

typedef CP_HANDLE IkeCryptoHandle;

// Credential kinds of CRD_HANDLE.
enum : uint32_t { IKE_CRD_NONE = 0, IKE_CRD_PSK = 2, IKE_CRD_CERT = 3 };

// The engine's reference to a rule's credential: for a preshared key
// (kind 2) object is the key's name text, whose value the certificate
// manager reads from its token. All zero: no credential.
struct CRD_HANDLE {
    uint32_t kind = IKE_CRD_NONE;
    void* object = nullptr;
    const void* auth = nullptr;
    uint32_t alg = 0;
};

// Opens algorithm id of class cls (flags: bit 31 kernel level, bits 29, 28,
// 27 the provider's open flags) keyed with the preshared key the credential
// names; 12 when no token holds it.
[[nodiscard]] int cryptoOpen(uint32_t id, uint32_t cls, uint32_t flags, const CRD_HANDLE& credential,
                             IkeCryptoHandle& out);
// Keyed by another instance's output, a key, or taken from key material.
[[nodiscard]] int cryptoOpen(uint32_t id, uint32_t cls, uint32_t flags, IkeCryptoHandle key, IkeCryptoHandle& out);
// Keyed with bytes.
[[nodiscard]] int cryptoOpen(uint32_t id, uint32_t cls, uint32_t flags, const uint8_t* key, uint32_t length,
                             IkeCryptoHandle& out);
// Closes a non-null handle and clears the reference; never fails.
void cryptoClose(IkeCryptoHandle& handle);

// While one lives, the instances this thread opens inside the packet module
// (a child SA's keys) are held and go to the module together at finish():
// one device round trip for all. Until then their handles must not be
// used; what finish() did not send is dropped when it goes (a close of
// such an instance asks nothing of the module). One made while another
// holds the thread's opens leaves them to that one.
class IkeModuleOpens {
public:
    IkeModuleOpens();
    ~IkeModuleOpens();
    IkeModuleOpens(const IkeModuleOpens&) = delete;
    IkeModuleOpens& operator=(const IkeModuleOpens&) = delete;
    // 0, or the provider's status of the first open that failed.
    [[nodiscard]] int finish();

private:
    bool owner_ = false, done_ = false;
};
[[nodiscard]] int cryptoExportKey(IkeCryptoHandle handle, uint32_t want, uint8_t* buffer, uint32_t& outLength);

// One cipher pass through the instance's transform (encrypt) or inverse
// (decrypt) slot: encryption writes the IV it uses at iv, decryption reads it.
[[nodiscard]] int cryptoEncrypt(IkeCryptoHandle handle, const uint8_t* in, uint8_t* out, uint32_t length, uint8_t* iv);
[[nodiscard]] int cryptoDecrypt(IkeCryptoHandle handle, const uint8_t* in, uint8_t* out, uint32_t length, uint8_t* iv);
[[nodiscard]] int cryptoSetIV(IkeCryptoHandle handle, uint8_t* iv);
// One update of a hash or MAC.
[[nodiscard]] int cryptoHash(IkeCryptoHandle handle, const uint8_t* data, uint32_t length);
[[nodiscard]] int cryptoAuth(IkeCryptoHandle handle, const uint8_t* data, uint32_t length);
// Finalises a hash or MAC into out and restarts it with the same key; the
// first failing step's status. A null handle or another class gives 1.
[[nodiscard]] int cryptoFini(IkeCryptoHandle handle, uint8_t* out, uint32_t length);

// Key derivation steps of IKEv1 and IKEv2.
[[nodiscard]] int cryptoKdfMixData(IkeCryptoHandle prf, const uint8_t* data, uint32_t length);
// Mixes the other handle's key in without it leaving the provider.
[[nodiscard]] int cryptoKdfMixKey(IkeCryptoHandle prf, IkeCryptoHandle key);
// The output so far becomes the PRF's new key; the PRF restarts.
[[nodiscard]] int cryptoKdfFiniAndReplaceKey(IkeCryptoHandle prf);
// Appends the output to the key material (creating it when null) and
// restarts the PRF with its key; the first failing step's status.
[[nodiscard]] int cryptoKdfFiniAndExpandKeymat(IkeCryptoHandle prf, IkeCryptoHandle& keymat);
uint32_t cryptoKeymatLen(IkeCryptoHandle keymat);

// A Diffie-Hellman context for an engine group id with its key pair made.
[[nodiscard]] int cryptoDhOpen(uint32_t group, uint32_t flags, IkeCryptoHandle& out);
// The shared secret for the peer's public value as a new key object.
[[nodiscard]] int cryptoDhImportPubKey(IkeCryptoHandle dh, const uint8_t* value, uint32_t length, IkeCryptoHandle& key);
// The public value (length in: room, out: length).
[[nodiscard]] int cryptoDhExportPubKey(IkeCryptoHandle dh, uint8_t* buffer, uint32_t& length);

// A random source (an id outside the groups opens the algorithm unkeyed;
// 0 the provider's default generator).
[[nodiscard]] int cryptoRandomOpen(uint32_t id, IkeCryptoHandle& out);
[[nodiscard]] int cryptoGetRandomData(IkeCryptoHandle source, uint8_t* buffer, uint32_t length);

[[nodiscard]] int cryptoComputeSHA1(const uint8_t* data, uint32_t length, uint8_t out[20]);
[[nodiscard]] int cryptoComputeMD5(const uint8_t* data, uint32_t length, uint8_t out[16]);
