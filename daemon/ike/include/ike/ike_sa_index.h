// The IKE SA table's hashed indexes: flat arrays of slots with linear
// probing, at most half full, so that a lookup reads one slot (rarely two)
// whatever the number of SAs, where a node-based map chases a bucket, a
// node before it and the node itself. Keys are spread by a multiplication:
// SPIs are random, but restored or scripted ones, addresses and identity
// references may repeat their low bits.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <vector>

class IkeSa;

namespace ikeindex {

constexpr size_t kMinSlots = 16;
// The slot where key's probe run starts in an array of 1 << (64 - shift) slots.
inline size_t home(uint64_t key, unsigned shift) { return (size_t)((key * 0x9E3779B97F4A7C15ull) >> shift); }
// Whether an entry at j whose run starts at want may stay when hole (before
// j in the run) empties: want lies cyclically in (hole, j].
inline bool staysAfterHole(size_t want, size_t hole, size_t j) {
    return hole < j ? (want > hole && want <= j) : (want > hole || want <= j);
}
inline unsigned shiftFor(size_t capacity) {
    unsigned shift = 64;
    for (size_t c = capacity; c > 1; c >>= 1) --shift;
    return shift;
}

}  // namespace ikeindex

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
    size_t home(uint64_t spi) const { return ikeindex::home(spi, shift_); }
    void resize(size_t capacity);

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t count_ = 0;
};

// SAs grouped under a key, the newest first. Each SA keeps its place in the
// groups it is in, so leaving a group takes no walk of it (a peer may hold
// thousands of SAs). A slot is free while its group is empty; groups move
// between slots by swap, which keeps those places valid.
typedef std::list<IkeSa*> IkeSaGroup;
template <typename Key>
class IkeSaGroups {
public:
    // Adds sa at the front of key's group; its place there.
    IkeSaGroup::iterator add(Key key, IkeSa* sa) {
        if ((count_ + 1) * 2 > slots_.size()) resize(slots_.empty() ? ikeindex::kMinSlots : slots_.size() * 2);
        size_t i = home(key);
        while (!slots_[i].group.empty() && slots_[i].key != key) i = (i + 1) & mask_;
        Slot& slot = slots_[i];
        if (slot.group.empty()) {
            slot.key = key;
            ++count_;
        }
        slot.group.push_front(sa);
        return slot.group.begin();
    }
    // place: what add returned for that key.
    void remove(Key key, IkeSaGroup::iterator place) {
        const size_t i = find(key);
        if (i == kNone) return;
        slots_[i].group.erase(place);
        if (slots_[i].group.empty()) vacate(i);
    }
    // The SAs under the key (an empty group when none).
    const IkeSaGroup& operator[](Key key) const {
        static const IkeSaGroup none;
        const size_t i = find(key);
        return i != kNone ? slots_[i].group : none;
    }
    // Keys that have a group; slots held.
    size_t size() const { return count_; }
    size_t slots() const { return slots_.size(); }

private:
    struct Slot {
        Key key{};
        IkeSaGroup group;
    };
    static constexpr size_t kNone = ~(size_t)0;
    size_t home(Key key) const { return ikeindex::home((uint64_t)key, shift_); }
    size_t find(Key key) const {
        if (count_ == 0) return kNone;
        for (size_t i = home(key); !slots_[i].group.empty(); i = (i + 1) & mask_)
            if (slots_[i].key == key) return i;
        return kNone;
    }
    // Frees slot hole, whose group is empty: later entries of the run that
    // may not stay beyond it move back.
    void vacate(size_t hole) {
        for (size_t j = (hole + 1) & mask_; !slots_[j].group.empty(); j = (j + 1) & mask_) {
            if (ikeindex::staysAfterHole(home(slots_[j].key), hole, j)) continue;
            slots_[hole].key = slots_[j].key;
            slots_[hole].group.swap(slots_[j].group);
            hole = j;
        }
        --count_;
        if (slots_.size() > ikeindex::kMinSlots && count_ * 8 < slots_.size()) resize(slots_.size() / 2);
    }
    void resize(size_t capacity) {
        std::vector<Slot> old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        shift_ = ikeindex::shiftFor(capacity);
        for (Slot& from : old) {
            if (from.group.empty()) continue;
            size_t i = home(from.key);
            while (!slots_[i].group.empty()) i = (i + 1) & mask_;
            slots_[i].key = from.key;
            slots_[i].group.swap(from.group);
        }
    }

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t count_ = 0;
};
