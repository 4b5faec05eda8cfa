// The IKE SA table's hashed index of SAs by their own SPI: a flat array of
// (SPI, SA) slots with linear probing, at most half full, so that a lookup
// reads one slot (rarely two) whatever the number of SAs, where a node-based
// map chases a bucket, a node before it and the node itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

class IkeSa;

class IkeSpiIndex {
public:
    // The SA registered under spi, or null (also for spi 0, which names no SA).
    IkeSa* find(uint64_t spi) const {
        if (spi == 0 || count_ == 0) return nullptr;
        for (size_t i = home(spi);; i = (i + 1) & mask_) {
            const Slot& slot = slots_[i];
            if (slot.spi == spi) return slot.sa;
            if (slot.spi == 0) return nullptr;
        }
    }
    // Registers sa under spi; false, and nothing changed, when spi is 0 or taken.
    [[nodiscard]] bool insert(uint64_t spi, IkeSa* sa);
    // Removes spi's entry; false when there is none.
    bool erase(uint64_t spi);
    size_t size() const { return count_; }
    // Slots held (capacity), for the memory it costs.
    size_t slots() const { return slots_.size(); }

private:
    struct Slot {
        uint64_t spi;
        IkeSa* sa;
    };
    // SPIs are random, but the multiplication also spreads scripted or
    // restored ones, whose low bits may repeat, over the whole array.
    size_t home(uint64_t spi) const { return (size_t)((spi * 0x9E3779B97F4A7C15ull) >> shift_); }
    void resize(size_t capacity);

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t count_ = 0;
};
