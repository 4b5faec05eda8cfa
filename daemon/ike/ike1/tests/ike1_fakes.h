// Recording doubles of the neighbours the IKEv1 units declare.
#pragma once

#include <utility>
#include <vector>

#include "ike/ike1_neighbours.h"

struct Ike1Host {
    unsigned multicore = 0;  // protocol bits the policy runs on several cores
    std::vector<std::pair<unsigned, unsigned>> multicoreAsked;  // (negotiated set, protocol)
    // Also resets the engine's fake host.
    void reset();
};
Ike1Host& ike1Host();
