// The engine's IKE SA list filled with fake IKEv2 SAs, for the benchmarks
// that walk it over the bridge: count SAs toward 10.0.0.0 and the
// addresses after it, half of them initiators, each with its own counter.
#pragma once

#include "ike/ike_interface.h"
#include "ike_fakes.h"

namespace ikebench {

inline void fillFakeIkeSaTable(unsigned count) {
    ikeSaList.setMode(IKE_MODE_ON);
    for (unsigned i = 0; i < count; ++i) {
        auto* sa = new ikt::FakeSa(IKE_VERSION_2, (i & 1) != 0, IkeIpPort(0x0A000000 + i, 500), 0, 7);
        if (ikeSaList.addSa(sa, nullptr, nullptr) != sa) continue;
        sa->stats.messagesSent = i;
        ikeSaList.releaseSa(sa);
    }
}

}  // namespace ikebench
