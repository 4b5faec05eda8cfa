// Ike2Fragments: the fragment store of an IKEv2 exchange. It holds the
// received fragment messages of one protected message, one slot per
// fragment number, until all are present and the message is rebuilt. Up to
// six slots live inside the store, so a few fragments need no slot array on
// the heap.
#pragma once

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

class Ike2Fragments {
public:
    struct Slot {
        uint8_t* bytes = nullptr;  // the fragment's datagram (owned), none while empty
        uint32_t size = 0;
        uint32_t offset = 0;  // its fragment payload, from the datagram's start
    };
    static constexpr unsigned kInlineSlots = 6;

    Ike2Fragments() = default;
    ~Ike2Fragments() { release(); }
    Ike2Fragments(const Ike2Fragments&) = delete;
    Ike2Fragments& operator=(const Ike2Fragments&) = delete;

    unsigned slotCount() const { return arraySize / sizeof(uint64_t); }
    // Sizes the slot array for total slots (called while the store is empty);
    // the running total starts again.
    void prepare(unsigned total) {
        const uint16_t want = (uint16_t)(total * sizeof(uint64_t));
        if (want != arraySize) {
            Slot* next = total <= kInlineSlots ? inline_ : static_cast<Slot*>(calloc(total, sizeof(Slot)));
            if (next == nullptr) return;
            const unsigned keep = slotCount() < total ? slotCount() : total;
            if (next != slots && slots != nullptr) {
                for (unsigned i = 0; i < keep; ++i) next[i] = slots[i];
                for (unsigned i = keep; i < total; ++i) next[i] = Slot();
            }
            if (slots != nullptr && slots != inline_) free(slots);
            slots = next;
            arraySize = want;
        }
        if (slots == nullptr) slots = inline_;
        runningTotal = 0;
    }
    // Frees every held datagram and a heap slot array; the store is empty.
    void release() {
        for (unsigned i = 0; slots != nullptr && i < slotCount(); ++i) {
            free(slots[i].bytes);
            slots[i] = Slot();
        }
        if (slots != inline_) free(slots);
        slots = nullptr;
        arraySize = 0;
        count = 0;
        runningTotal = 0;
    }

    uint16_t arraySize = 0;  // bytes, 8 per slot
    uint16_t count = 0;      // fragments held
    Slot* slots = nullptr;
    Slot inline_[kInlineSlots];
    uint32_t runningTotal = 0;  // the held fragment payloads' shortened lengths
};
