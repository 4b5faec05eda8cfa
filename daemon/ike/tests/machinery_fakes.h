// Recording stand-ins of what the engine's start and stop and its bridge
// modules call outside the engine: the management side, the SA database's
// interface slot, the policy's rule and algorithm names, and the versions'
// cluster-copy factories.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

#include "ike/ike_sa.h"

class IkeRequestsInterface;

namespace ikt {

struct Neighbours {
    std::atomic<int> pmpInits{0}, pmpFinits{0};
    std::atomic<int> sadbInits{0}, sadbFinits{0};
    std::atomic<int> policyInits{0}, policyFinits{0};
    IkeRequestsInterface* sadbRequests = nullptr;
    // What the versions' factories build: none when false.
    bool buildsSa = true;
    int saBuilt = 0;
    void reset() {
        pmpInits = pmpFinits = sadbInits = sadbFinits = policyInits = policyFinits = 0;
        sadbRequests = nullptr;
        buildsSa = true;
        saBuilt = 0;
    }
};
Neighbours& neighbours();

// The rule name the policy stand-in gives; the provider name of an algorithm.
std::string ruleName(uint32_t rule);
std::string providerName(uint32_t id, int kind);

}  // namespace ikt
