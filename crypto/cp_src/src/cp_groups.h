// Published parameters of the IKE Diffie-Hellman groups, as key attributes.
#pragma once

#include <cstdint>
#include <vector>

#include "pktcore/cp_types.h"

namespace cpfront {

// The attributes for a MODP (96-103) or ECP (114-118) group: prime and
// generator, or P, A, B, Gx, Gy, N each of the group's field length (ECP-521
// padded to 68 bytes). The attributes point into bytes. False for other ids.
[[nodiscard]] bool groupAttributes(uint32_t group, std::vector<uint8_t>& bytes, std::vector<CP_ATTRIBUTE>& attrs);
bool isModpGroup(uint32_t group);
bool isEcpGroup(uint32_t group);

}  // namespace cpfront
