// The free functions of the IPsec SA record.
#include "ike/ike_ipsec_sa.h"

#include "ike/ike_alg.h"

uint32_t algToType(int cls, uint32_t alg) {
    switch (cls) {
        case 1: return IKE_CLASS_INTEGRITY;
        case 2: return isCombined(alg) ? IKE_CLASS_COMBINED : IKE_CLASS_CIPHER;
        case 3: return IKE_CLASS_COMPRESSION;
        default: return 0;
    }
}

bool nextIPsecSa(IkeIPsecSa* sa, int& index, int& cls) {
    for (int i = index == 3 ? 0 : index + 1; i < 3; ++i) {
        // The class that marks a slot used: integrity for AH, the cipher for
        // ESP, compression for IPComp.
        const int c = i + 1;
        if (sa->slots[i].words[c] != 0) {
            index = i;
            cls = c;
            return true;
        }
    }
    index = 3;
    return false;
}

void closeIPsecCrypto(IkeIPsecSa* sa) {
    for (IkeIPsecSa::Slot& s : sa->slots)
        for (IkeCryptoHandle& h : s.crypto) cryptoClose(h);
}
