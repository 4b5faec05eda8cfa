// The registry of the IKE versions' tables: one slot per major number.
#include "ike/ike_version.h"

namespace {
// Constant-initialised, so that a test's registration at static start-up
// finds it in place whatever the order of initialisation.
const IkeVersionOps* g_versions[3] = {nullptr, nullptr, nullptr};
}  // namespace

bool ikeRegisterVersion(const IkeVersionOps* ops) {
    if (ops == nullptr || ops->major < 1 || ops->major > 2) return false;
    g_versions[ops->major] = ops;
    return true;
}

void ikeUnregisterVersion(uint8_t major) {
    if (major >= 1 && major <= 2) g_versions[major] = nullptr;
}

const IkeVersionOps* ikeVersionOps(uint8_t major) { return major >= 1 && major <= 2 ? g_versions[major] : nullptr; }

bool ikeAnyVersionRegistered() { return g_versions[1] != nullptr || g_versions[2] != nullptr; }

bool ikeQcdDisabled(std::string& secret, bool create) {
    const IkeVersionOps* v2 = g_versions[2];
    return v2 == nullptr || v2->qcdDisabled == nullptr || v2->qcdDisabled(secret, create);
}
