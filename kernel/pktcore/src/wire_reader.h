/* Reading and writing the channel's records field by field: integers in the
 * host order of the channel (little-endian here) at explicit places, read in
 * order by a bounded reader whose first read past the end makes every later
 * read fail. */
#ifndef PKTCORE_WIRE_READER_H
#define PKTCORE_WIRE_READER_H

#include <stddef.h>
#include <stdint.h>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/filt_sel.h"

typedef struct wire_reader {
    const uint8_t* p;
    const uint8_t* end;
    int ok;
} wire_reader_t;

static inline wire_reader_t wire_reader(const uint8_t* p, const uint8_t* end) {
    wire_reader_t r = {p, end, p <= end};
    return r;
}
static inline size_t wire_left(const wire_reader_t* r) { return r->ok ? (size_t)(r->end - r->p) : 0; }
/* Where n bytes start (the reader moves past them), or none. */
static inline const uint8_t* wire_take(wire_reader_t* r, size_t n) {
    if (!r->ok || (size_t)(r->end - r->p) < n) {
        r->ok = 0;
        return NULL;
    }
    const uint8_t* at = r->p;
    r->p += n;
    return at;
}
static inline uint32_t wire_u32(wire_reader_t* r) {
    const uint8_t* at = wire_take(r, 4);
    return at ? ki_load_le32(at) : 0;
}
static inline uint16_t wire_u16(wire_reader_t* r) {
    const uint8_t* at = wire_take(r, 2);
    return at ? ki_load_le16(at) : 0;
}
static inline uint8_t wire_u8(wire_reader_t* r) {
    const uint8_t* at = wire_take(r, 1);
    return at ? at[0] : 0;
}

/* Selector points and ranges as they stand in records: address, then service word. */
#define WIRE_RANGE_SIZE 16u
#define WIRE_PAIR_SIZE 16u

static inline void wire_load_range(const uint8_t* p, _sel_range* r) {
    r->low.addr = ki_load_le32(p);
    r->low.pp = ki_load_le32(p + 4);
    r->high.addr = ki_load_le32(p + 8);
    r->high.pp = ki_load_le32(p + 12);
}
static inline void wire_load_ranges(const uint8_t* p, _sel_range* r, uint32_t count) {
    for (uint32_t i = 0; i < count; i++) wire_load_range(p + WIRE_RANGE_SIZE * i, &r[i]);
}
static inline uint8_t* wire_store_range(uint8_t* p, const _sel_range* r) {
    ki_store_le32(p, r->low.addr);
    ki_store_le32(p + 4, r->low.pp);
    ki_store_le32(p + 8, r->high.addr);
    ki_store_le32(p + 12, r->high.pp);
    return p + WIRE_RANGE_SIZE;
}
static inline uint8_t* wire_store_pair(uint8_t* p, const _kpair_sel* s) {
    ki_store_le32(p, s->remote_addr);
    ki_store_le32(p + 4, s->remote_pp);
    ki_store_le32(p + 8, s->local_addr);
    ki_store_le32(p + 12, s->local_pp);
    return p + WIRE_PAIR_SIZE;
}
static inline void wire_load_handle(const uint8_t* p, uint32_t h[2]) {
    h[0] = ki_load_le32(p);
    h[1] = ki_load_le32(p + 4);
}
static inline uint8_t* wire_store_handle(uint8_t* p, const uint32_t h[2]) {
    ki_store_le32(p, h[0]);
    ki_store_le32(p + 4, h[1]);
    return p + 8;
}
static inline uint8_t* wire_store_u32(uint8_t* p, uint32_t v) {
    ki_store_le32(p, v);
    return p + 4;
}
static inline void wire_store_u64(uint8_t* p, uint64_t v) {
    ki_store_le32(p, (uint32_t)v);
    ki_store_le32(p + 4, (uint32_t)(v >> 32));
}

#endif
