// The compact proposal container and the responder lifetimes.
#include "ike/ike_proposal.h"

#include <stdlib.h>
#include <string.h>

int IkeSaSingleProposal::slotOf(uint32_t protocol) {
    switch (protocol) {
        case 1:
        case 256: return 0;
        case 2: return 1;
        case 4: return 2;
        default: return -1;
    }
}

int IkeSaSingleProposal::record(int slot, uint32_t set) const {
    if (slot < 0 || set >= counts_[slot]) return -1;
    int r = (int)set;
    for (int s = 0; s < slot; ++s) r += counts_[s];
    return r;
}

uint32_t IkeSaSingleProposal::numParamSets(uint32_t protocol) const {
    const int slot = slotOf(protocol);
    return slot < 0 ? 0 : counts_[slot];
}

void IkeSaSingleProposal::endParamSet(uint32_t protocol) { open_ = (uint16_t)protocol; }

bool IkeSaSingleProposal::growIndex() {
    const uint32_t bytes = indexBytes_ + kKinds * 2u;
    if (bytes > 0xFFFF) return false;
    if (bytes > sizeof indexInline_) {
        uint16_t* grown = static_cast<uint16_t*>(malloc(bytes));
        if (grown == nullptr) return false;
        memcpy(grown, index_, indexBytes_);
        if (index_ != indexInline_) free(index_);
        index_ = grown;
    }
    indexBytes_ = (uint16_t)bytes;
    return true;
}

bool IkeSaSingleProposal::growValues() {
    const uint32_t bytes = valueCapacity_ + 128u;
    if (bytes > 0xFFFF) return false;
    uint32_t* grown = static_cast<uint32_t*>(malloc(bytes));
    if (grown == nullptr) return false;
    memcpy(grown, values_, valueCapacity_);
    if (values_ != valuesInline_) free(values_);
    values_ = grown;
    valueCapacity_ = (uint16_t)bytes;
    return true;
}

bool IkeSaSingleProposal::addParam(uint32_t protocol, uint32_t kind, uint32_t value, bool exclusive) {
    const int slot = slotOf(protocol);
    if (slot < 0 || kind >= kKinds) return false;
    int rec;
    if (counts_[slot] != 0 && open_ != protocol) {
        rec = record(slot, counts_[slot] - 1u);
    } else {
        // A new empty set at its place in protocol order.
        int at = 0;
        for (int s = 0; s <= slot; ++s) at += counts_[s];
        const unsigned records = (indexBytes_ - 2u) / (kKinds * 2u);
        if (!growIndex()) return false;
        const uint16_t base = index_[at * kKinds];
        memmove(&index_[(at + 1) * kKinds], &index_[at * kKinds], ((records - at) * kKinds + 1) * sizeof(uint16_t));
        for (unsigned k = 0; k < kKinds; ++k) index_[at * kKinds + k] = base;
        ++counts_[slot];
        rec = at;
    }
    protocols_ |= (uint16_t)protocol;
    open_ = 0;
    const uint16_t from = start(rec, kind), to = index_[rec * kKinds + kind + 1];
    if (exclusive && to > from) return false;
    for (uint16_t i = from; i < to; ++i)
        if (values_[i] == value) return true;
    const unsigned records = (indexBytes_ - 2u) / (kKinds * 2u);
    const uint16_t used = index_[records * kKinds];
    if ((used + 1u) * 4u > valueCapacity_ && !growValues()) return false;
    memmove(&values_[to + 1], &values_[to], (used - to) * sizeof(uint32_t));
    values_[to] = value;
    // Starts behind the insertion move up by one (this record's later kinds and every later record).
    for (unsigned i = rec * kKinds + kind + 1; i <= records * kKinds; ++i) ++index_[i];
    return true;
}

uint32_t IkeSaSingleProposal::getParam(uint32_t protocol, uint32_t kind, uint32_t set, uint32_t n, bool* more) const {
    const int rec = record(slotOf(protocol), set);
    if (rec < 0 || kind >= kKinds) return 0;
    const uint16_t from = index_[rec * kKinds + kind], to = index_[rec * kKinds + kind + 1];
    if (more != nullptr) *more = from + n + 1 < to;
    return from + n < to ? values_[from + n] : 0;
}

bool IkeSaSingleProposal::lastParam(uint32_t protocol, uint32_t kind, uint32_t set, uint32_t n) const {
    const int rec = record(slotOf(protocol), set);
    if (rec < 0 || kind >= kKinds) return true;
    const uint16_t from = index_[rec * kKinds + kind], to = index_[rec * kKinds + kind + 1];
    return from + n + 1 >= to;
}

bool IkeSaSingleProposal::cmpAndMove(IkeSaSingleProposal& other, uint32_t mask) {
    if (protocols_ == 0) return true;
    bool differ = (protocols_ & mask) != (other.protocols_ & mask);
    for (uint32_t bit = 1; !differ && bit <= 256; bit <<= 1) {
        if (!(protocols_ & mask & bit)) continue;
        const int slot = slotOf(bit);
        if (slot < 0) continue;
        if (counts_[slot] != other.counts_[slot]) {
            differ = true;
            break;
        }
        for (uint32_t set = 0; set < counts_[slot] && !differ; ++set) {
            const int a = record(slot, set), b = other.record(slot, set);
            if (a < 0 || b < 0) {
                differ = true;
                break;
            }
            // The 10 starts and the next record's first start, then the values.
            for (unsigned k = 0; k <= kKinds && !differ; ++k)
                differ = index_[a * kKinds + k] != other.index_[b * kKinds + k];
            for (uint16_t i = index_[a * kKinds]; !differ && i < index_[a * kKinds + kKinds]; ++i)
                differ = values_[i] != other.values_[i];
        }
    }
    if (!differ) {
        release();
        return false;
    }
    other.release();
    other.protocols_ = protocols_;
    memcpy(other.counts_, counts_, sizeof counts_);
    other.open_ = open_;
    other.dhGroup = dhGroup;
    if (index_ == indexInline_) {
        memcpy(other.indexInline_, indexInline_, sizeof indexInline_);
        other.index_ = other.indexInline_;
    } else {
        other.index_ = index_;
    }
    other.indexBytes_ = indexBytes_;
    if (values_ == valuesInline_) {
        memcpy(other.valuesInline_, valuesInline_, sizeof valuesInline_);
        other.values_ = other.valuesInline_;
    } else {
        other.values_ = values_;
    }
    other.valueCapacity_ = valueCapacity_;
    index_ = indexInline_;
    values_ = valuesInline_;
    release();
    return true;
}

void IkeSaSingleProposal::release() {
    if (index_ != indexInline_) free(index_);
    if (values_ != valuesInline_) free(values_);
    index_ = indexInline_;
    values_ = valuesInline_;
    memset(indexInline_, 0, sizeof indexInline_);
    indexBytes_ = 2;
    valueCapacity_ = 128;
    protocols_ = 0;
    counts_[0] = counts_[1] = counts_[2] = 0;
    open_ = 0;
}

bool IkeSaParams::respLifetime() {
    bool changed = false;
    if (respLifeSeconds != 0 && (transform[6] == 0 || transform[6] > respLifeSeconds)) {
        transform[6] = respLifeSeconds;
        changed = true;
    }
    if (respLifeKbytes != 0 && (lifeKbytes() == 0 || lifeKbytes() > respLifeKbytes)) {
        transform[7] = (uint32_t)respLifeKbytes;
        transform[8] = (uint32_t)(respLifeKbytes >> 32);
        changed = true;
    }
    return changed;
}
