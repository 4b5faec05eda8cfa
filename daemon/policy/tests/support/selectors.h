// Engine selectors written in one line in the policy tests.
#pragma once

#include <stdint.h>

#include "ike/ike_types.h"

namespace pt {

// kind 1 one address, 2 range first..second, 3 subnet; protocol 0 any.
inline IkeSingleTrSel sel(uint8_t kind, uint8_t protocol, uint32_t first, uint32_t second, uint16_t from = 0,
                          uint16_t to = 0) {
    IkeSingleTrSel s;
    s.kind = kind;
    s.protocol = protocol;
    s.first = first;
    s.second = second;
    s.portFrom = from;
    s.portTo = to;
    return s;
}

}  // namespace pt
