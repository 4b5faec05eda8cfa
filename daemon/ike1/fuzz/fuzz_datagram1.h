// A received datagram from 10.0.0.2 to 10.0.0.1 over the caller's bytes,
// for the IKEv1 fuzz targets.
#pragma once

#include <stddef.h>

#include "ike/ike_in_message.h"

namespace {
struct Datagram : IkeInMessage {
    Datagram(const uint8_t* d, size_t n)
        : IkeInMessage(IkeIpPort(0x0A000002, 500), IkeIpPort(0x0A000001, 500), d, (uint32_t)n) {}
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}
};
}  // namespace
