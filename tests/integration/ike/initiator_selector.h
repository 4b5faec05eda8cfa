// The selector the IKE test initiators ask a child SA for: the subnet
// 10.92.0.0/24 on one side, the single address 10.91.0.1 on the other.
#pragma once

#include "ike/ike_types.h"

inline IkeSimpleTrSel initiatorTestSelector() {
    IkeSimpleTrSel selector;
    selector.side[0].kind = IkeSingleTrSel::SUBNET;
    selector.side[0].first = 0x0A5C0000;
    selector.side[0].second = 0xFFFFFF00;
    selector.side[1].kind = IkeSingleTrSel::SINGLE;
    selector.side[1].first = selector.side[1].second = 0x0A5B0001;
    return selector;
}
