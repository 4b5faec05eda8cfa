// The records through which the rest of the system sees providers, tokens and
// mechanisms, the hooks the certificate manager fills, and the interface
// through which the host answers PIN requests.
#pragma once

#include <stdint.h>

#include <string>

#include "derkit.h"
#include "secret_wipe.h"

#define TOKENHUB_API __attribute__((visibility("default")))

namespace PKCS11 {

struct ProviderInfo {
    std::string path;
    std::string name;
    std::string cryptokiVersion;
    std::string libraryVersion;
    std::string manufacturerID;
    std::string libraryDescription;
    bool loaded = false;
    bool alreadyInitialized = false;
};

struct TokenInfo {
    uint32_t tokenId = 0;  // identity of the live token object; 0 names a token by its texts
    std::string label;
    std::string model;
    std::string manufacturerID;
    std::string serialNumber;
    std::string hardwareVersion;
    std::string firmwareVersion;
    bool userLoggedIn = false;
    bool trustCapable = false;
    bool loginRequired = false;
    bool writeProtected = false;
    bool vendorExtFlag = false;
    bool pinSaved = false;

    // The bridge form, field by field in this order, for both directions.
    template <class S>
    void sync(S& s) {
        s& tokenId& label& model& manufacturerID& serialNumber& hardwareVersion& firmwareVersion& userLoggedIn&
            trustCapable& loginRequired& writeProtected& vendorExtFlag& pinSaved;
    }
};

struct MechanismInfo {
    uint32_t alg = 0;  // pki_alg_t
    uint32_t mechanism = 0;
    uint32_t flags = 0;
    uint32_t minKeySize = 0;
    uint32_t maxKeySize = 0;
};

// A null slot is skipped. Filled by the certificate manager while it runs.
struct CallbacksTable {
    void (*OnTokenInsert)(const TokenInfo& token);
    void (*OnTokenRemove)(const TokenInfo& token);
    void (*OnTokenLogin)(const TokenInfo& token, bool so);
    void (*OnProviderInsert)(const ProviderInfo& provider, unsigned tokenCount);
};
extern TOKENHUB_API CallbacksTable Callbacks;

class TokenPasswordHandler {
public:
    virtual ~TokenPasswordHandler() = default;
    // Asks a person for the PIN, given in its wiping holder; false when nobody
    // answered or it was cancelled.
    [[nodiscard]] virtual bool EnterTokenPassword(const TokenInfo& token, bool so, secret::String& pin, bool& save) = 0;
    virtual void SendTokenLoginResult(const TokenInfo& token, bool so, bool ok) = 0;
};

}  // namespace PKCS11
