// Identity references and traffic-selector arithmetic.
#include "ike/ike_types.h"

#include "ike/ike_crypto.h"

namespace {

uint32_t le32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The address span of a selector; false for a kind that selects nothing.
bool span(const IkeSingleTrSel& s, uint32_t& lo, uint32_t& hi) {
    switch (s.kind) {
        case IkeSingleTrSel::SINGLE: lo = hi = s.first; return true;
        case IkeSingleTrSel::RANGE:
            lo = s.first;
            hi = s.second;
            return true;
        case IkeSingleTrSel::SUBNET:
            lo = s.first;
            hi = s.first | ~s.second;
            return true;
        default: return false;
    }
}

bool anyEncompasses(const IkeSingleTrSel& first, const IkeSingleTrSelArray& further, const IkeSingleTrSel& s) {
    if (first.encompass(s)) return true;
    for (unsigned i = 0; i < further.size(); ++i)
        if (further.at(i).encompass(s)) return true;
    return false;
}

}  // namespace

void IkeId::setidref() {
    uint8_t b[16] = {0};
    const uint32_t type2 = (uint32_t)type() * 2;
    if (length() <= 6) {
        b[0] = (uint8_t)type2;
        b[1] = (uint8_t)length();
        if (length() != 0) memcpy(b + 2, data(), length());
        idref_lo = le32(b) | 1;
        idref_hi = le32(b + 4);
    } else {
        (void)cryptoComputeMD5(data(), length(), b);  // fails only without memory; b stays zero, still a valid ref
        idref_lo = (le32(b) ^ type2) | 1;
        idref_hi = le32(b + 4);
    }
}

bool IkeSingleTrSel::encompass(const IkeSingleTrSel& other) const {
    uint32_t lo, hi;
    if (!span(other, lo, hi)) return false;
    switch (kind) {
        case RANGE:
            if (!(first <= lo && hi <= second)) return false;
            break;
        case SUBNET:
            if (!(first <= lo && hi <= (first | ~second))) return false;
            break;
        case SINGLE:
            if (!(lo == first && hi == first)) return false;
            break;
        default: return false;
    }
    if (protocol == 0) return true;
    if (protocol != other.protocol) return false;
    switch (protocol) {
        case 6:
        case 17:
        case 132: return other.portFrom >= portFrom && other.portTo <= portTo;
        case 1:
            return (other.portFrom >> 8) >= (portFrom >> 8) && (other.portTo >> 8) <= (portTo >> 8) &&
                   (other.portFrom & 0xFF) >= (portFrom & 0xFF) && (other.portTo & 0xFF) <= (portTo & 0xFF);
        default: return true;
    }
}

bool IkeSingleTrSel::encompass(uint32_t address) const {
    switch (kind) {
        case SINGLE: return address == first;
        case RANGE: return first <= address && address <= second;
        case SUBNET: return first <= address && address <= (first | ~second);
        default: return false;
    }
}

bool IkeTrSel::encompass(const IkeTrSel& other) const {
    for (unsigned side = 0; side < 2; ++side) {
        if (!anyEncompasses(first[side], further[side], other.first[side])) return false;
        for (unsigned i = 0; i < other.further[side].size(); ++i)
            if (!anyEncompasses(first[side], further[side], other.further[side].at(i))) return false;
    }
    return true;
}

bool IkeTrSel::encompass(const IkeSimpleTrSel& other) const {
    return anyEncompasses(first[0], further[0], other.side[0]) && anyEncompasses(first[1], further[1], other.side[1]);
}

bool IkeTrSel::encompass(uint32_t side, uint32_t address) const {
    if (side > 1) return false;
    if (first[side].encompass(address)) return true;
    for (unsigned i = 0; i < further[side].size(); ++i)
        if (further[side].at(i).encompass(address)) return true;
    return false;
}

uint32_t IkeTrSel::singleIP(uint32_t side) const {
    if (side > 1 || first[side].kind != IkeSingleTrSel::SINGLE) return 0;
    const uint32_t a = first[side].first;
    for (unsigned i = 0; i < further[side].size(); ++i) {
        const IkeSingleTrSel s = further[side].at(i);
        if (s.kind != IkeSingleTrSel::SINGLE || s.first != a) return 0;
    }
    return a;
}

void IkeTrSel::singleIP(uint32_t side, uint32_t address) {
    if (side > 1) return;
    auto make = [address](IkeSingleTrSel& s) {
        s.kind = IkeSingleTrSel::SINGLE;
        s.first = address;
        s.second = 0;
    };
    make(first[side]);
    for (unsigned i = 0; i < further[side].size(); ++i) make(further[side][i]);
}
