// The hashed SPI index: insertion with growth, deletion by backward shift
// (no tombstones, so a miss ends at the first empty slot), and shrinking
// once a burst of SAs has gone. The groups do the same in their header.
#include "ike/ike_sa_index.h"

using ikeindex::kMinSlots;

bool IkeSpiIndex::insert(uint64_t spi, IkeSa* sa) {
    if (spi == 0) return false;
    if ((count_ + 1) * 2 > slots_.size()) resize(slots_.empty() ? kMinSlots : slots_.size() * 2);
    size_t i = home(spi);
    for (; slots_[i].spi != 0; i = (i + 1) & mask_)
        if (slots_[i].spi == spi) return false;
    slots_[i] = {spi, sa};
    ++count_;
    return true;
}

bool IkeSpiIndex::erase(uint64_t spi) {
    if (spi == 0 || count_ == 0) return false;
    size_t hole = home(spi);
    for (; slots_[hole].spi != spi; hole = (hole + 1) & mask_)
        if (slots_[hole].spi == 0) return false;
    // Entries after the hole that may not stay beyond it move into it.
    for (size_t j = (hole + 1) & mask_; slots_[j].spi != 0; j = (j + 1) & mask_) {
        if (ikeindex::staysAfterHole(home(slots_[j].spi), hole, j)) continue;
        slots_[hole] = slots_[j];
        hole = j;
    }
    slots_[hole] = {0, nullptr};
    --count_;
    if (slots_.size() > kMinSlots && count_ * 8 < slots_.size()) resize(slots_.size() / 2);
    return true;
}

void IkeSpiIndex::resize(size_t capacity) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(capacity, Slot{0, nullptr});
    mask_ = capacity - 1;
    shift_ = ikeindex::shiftFor(capacity);
    for (const Slot& slot : old) {
        if (slot.spi == 0) continue;
        size_t i = home(slot.spi);
        while (slots_[i].spi != 0) i = (i + 1) & mask_;
        slots_[i] = slot;
    }
}
