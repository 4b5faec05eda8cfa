// The IKE SA table's hashed indexes: flat arrays of slots with linear
// probing, at most half full, so that a lookup reads one slot (rarely two)
// whatever the number of SAs, where a node-based map chases a bucket, a
// node before it and the node itself.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <new>
#include <vector>

#include "ike/ike_sa_arena.h"

class IkeSa;

namespace ikeindex {

constexpr size_t kMinSlots = 16;
constexpr size_t kNone = ~(size_t)0;

// Storage of a slot array: one of 2 MiB or more is aligned to and advised
// onto huge pages, so that a table of 100,000 SAs takes two TLB entries
// rather than a thousand and the SAs a gateway is busy with keep theirs.
// Smaller arrays come from the heap as usual.
template <typename T>
struct SlotStorage {
    typedef T value_type;
    SlotStorage() = default;
    template <typename U>
    SlotStorage(const SlotStorage<U>&) {}
    T* allocate(size_t n) {
        const size_t bytes = n * sizeof(T);
        if (bytes < ikearena::kHugePage) return static_cast<T*>(::operator new(bytes));
        void* p = ikearena::hugeAllocate(bytes);
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t n) {
        if (n * sizeof(T) < ikearena::kHugePage)
            ::operator delete(p);
        else
            ikearena::hugeFree(p);
    }
    template <typename U>
    bool operator==(const SlotStorage<U>&) const {
        return true;
    }
    template <typename U>
    bool operator!=(const SlotStorage<U>&) const {
        return false;
    }
};

// One flat array of slots with linear probing, for both indexes: growth at
// half full, deletion by backward shift (no tombstones, so a miss ends at
// the first empty slot), shrinking once a burst has gone. A Slot is empty
// when default-made and tells used(), key() (the key it is found by) and
// take(from) (moves from's entry into this empty slot, leaving from empty).
template <typename Slot>
class FlatSlots {
public:
    // The slot that holds key, or kNone.
    size_t find(uint64_t key) const {
        if (count_ == 0) return kNone;
        for (size_t i = home(key); slots_[i].used(); i = (i + 1) & mask_)
            if (slots_[i].key() == key) return i;
        return kNone;
    }
    // The slot of key, grown first when a new one would pass half full:
    // its own (fresh false), or the empty one where it goes (fresh true),
    // which the caller fills and then counts with added().
    size_t place(uint64_t key, bool& fresh) {
        if ((count_ + 1) * 2 > slots_.size()) resize(slots_.empty() ? kMinSlots : slots_.size() * 2);
        size_t i = home(key);
        for (; slots_[i].used(); i = (i + 1) & mask_)
            if (slots_[i].key() == key) {
                fresh = false;
                return i;
            }
        fresh = true;
        return i;
    }
    void added() { ++count_; }
    // Starts fetching the line where key's probe begins, for a find soon after.
    void prefetch(uint64_t key) const {
        // Guarded by the array itself: GCC drops a prefetch guarded by the count.
        if (const Slot* at = slots_.data()) __builtin_prefetch(at + home(key));
    }
    // Frees slot hole, which the caller emptied: later entries of its run
    // that may not stay beyond it move back.
    void vacate(size_t hole) {
        for (size_t j = (hole + 1) & mask_; slots_[j].used(); j = (j + 1) & mask_) {
            if (staysAfterHole(home(slots_[j].key()), hole, j)) continue;
            slots_[hole].take(slots_[j]);
            hole = j;
        }
        --count_;
        if (slots_.size() > kMinSlots && count_ * 8 < slots_.size()) resize(slots_.size() / 2);
    }
    Slot& operator[](size_t i) { return slots_[i]; }
    const Slot& operator[](size_t i) const { return slots_[i]; }
    // Entries held; slots held (capacity), for the memory it costs.
    size_t size() const { return count_; }
    size_t slots() const { return slots_.size(); }

private:
    // Keys are spread by a multiplication: SPIs are random, but restored or
    // scripted ones, addresses and identity references may repeat their low bits.
    size_t home(uint64_t key) const { return (size_t)((key * 0x9E3779B97F4A7C15ull) >> shift_); }
    // Whether an entry at j whose run starts at want may stay when hole
    // (before j in the run) empties: want lies cyclically in (hole, j].
    static bool staysAfterHole(size_t want, size_t hole, size_t j) {
        return hole < j ? (want > hole && want <= j) : (want > hole || want <= j);
    }
    void resize(size_t capacity) {
        Slots old(capacity);
        old.swap(slots_);
        mask_ = capacity - 1;
        shift_ = 64;
        for (size_t c = capacity; c > 1; c >>= 1) --shift_;
        for (Slot& from : old) {
            if (!from.used()) continue;
            size_t i = home(from.key());
            while (slots_[i].used()) i = (i + 1) & mask_;
            slots_[i].take(from);
        }
    }

    typedef std::vector<Slot, SlotStorage<Slot>> Slots;
    Slots slots_;
    size_t mask_ = 0;
    unsigned shift_ = 64;
    size_t count_ = 0;
};

}  // namespace ikeindex

class IkeSpiIndex {
public:
    // The SA registered under spi, or null (also for spi 0, which names no SA).
    IkeSa* find(uint64_t spi) const {
        const size_t i = spi != 0 ? table_.find(spi) : ikeindex::kNone;
        return i != ikeindex::kNone ? table_[i].sa : nullptr;
    }
    // Registers sa under spi; false, and nothing changed, when spi is 0 or taken.
    [[nodiscard]] bool insert(uint64_t spi, IkeSa* sa) {
        if (spi == 0) return false;
        bool fresh;
        const size_t i = table_.place(spi, fresh);
        if (!fresh) return false;
        table_[i] = {spi, sa};
        table_.added();
        return true;
    }
    // Removes spi's entry; false when there is none.
    bool erase(uint64_t spi) {
        const size_t i = spi != 0 ? table_.find(spi) : ikeindex::kNone;
        if (i == ikeindex::kNone) return false;
        table_[i] = Slot{};
        table_.vacate(i);
        return true;
    }
    // Starts fetching spi's slot (see FlatSlots::prefetch).
    void prefetch(uint64_t spi) const { table_.prefetch(spi); }
    size_t size() const { return table_.size(); }
    size_t slots() const { return table_.slots(); }

private:
    struct Slot {
        uint64_t spi = 0;
        IkeSa* sa = nullptr;
        bool used() const { return spi != 0; }
        uint64_t key() const { return spi; }
        void take(Slot& from) {
            *this = from;
            from = Slot{};
        }
    };
    ikeindex::FlatSlots<Slot> table_;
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
        bool fresh;
        Slot& slot = table_[table_.place((uint64_t)key, fresh)];
        if (fresh) {
            slot.k = key;
            table_.added();
        }
        slot.group.push_front(sa);
        return slot.group.begin();
    }
    // place: what add returned for that key.
    void remove(Key key, IkeSaGroup::iterator place) {
        const size_t i = table_.find((uint64_t)key);
        if (i == ikeindex::kNone) return;
        table_[i].group.erase(place);
        if (table_[i].group.empty()) table_.vacate(i);
    }
    // The SAs under the key (an empty group when none).
    const IkeSaGroup& operator[](Key key) const {
        static const IkeSaGroup none;
        const size_t i = table_.find((uint64_t)key);
        return i != ikeindex::kNone ? table_[i].group : none;
    }
    // Keys that have a group; slots held.
    size_t size() const { return table_.size(); }
    size_t slots() const { return table_.slots(); }

private:
    struct Slot {
        Key k{};
        IkeSaGroup group;
        bool used() const { return !group.empty(); }
        uint64_t key() const { return (uint64_t)k; }
        void take(Slot& from) {
            k = from.k;
            group.swap(from.group);
        }
    };
    ikeindex::FlatSlots<Slot> table_;
};
