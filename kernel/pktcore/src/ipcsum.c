/* Internet checksum sums (RFC 1071) and incremental updates (RFC 1624). */
#include "pktcore/ipcsum.h"

#include "ki/ki_byteorder.h"

uint32_t __cksum_partial(const void* start, uint32_t len) {
    const uint8_t* p = start;
    uint64_t sum = 0;
    for (; len >= 32; len -= 32, p += 32)
        for (int i = 0; i < 32; i += 2) sum += ki_load_le16(p + i);
    for (; len >= 8; len -= 8, p += 8)
        sum += (uint64_t)ki_load_le16(p) + ki_load_le16(p + 2) + ki_load_le16(p + 4) + ki_load_le16(p + 6);
    for (; len >= 2; len -= 2, p += 2) sum += ki_load_le16(p);
    if (len) sum += p[0]; /* the low-addressed byte of a zero-padded word */
    while (sum >> 32) sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    return (uint32_t)sum;
}

static uint16_t fold64(uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)sum;
}

uint16_t ipcsum_fold(uint32_t sum) { return fold64(sum); }

uint16_t ipcsum_at_offset(uint32_t sum, uint32_t offset) {
    uint16_t folded = ipcsum_fold(sum);
    return offset & 1 ? (uint16_t)(folded << 8 | folded >> 8) : folded;
}

uint16_t ipcsum_complete(const void* start, uint32_t len, uint32_t extra) {
    return (uint16_t)~fold64((uint64_t)__cksum_partial(start, len) + extra);
}

uint32_t ipcsum_pseudo(const uint8_t* ip, uint8_t protocol, uint32_t transport_len) {
    uint8_t tail[4];
    tail[0] = 0;
    tail[1] = protocol;
    ki_store_be16(tail + 2, transport_len);
    return __cksum_partial(ip + 12, 8) + __cksum_partial(tail, 4);
}

void ipcsum_replace2(uint8_t* check, uint16_t old_word, uint16_t new_word) {
    uint16_t hc = ki_load_le16(check);
    uint32_t sum = (uint32_t)(uint16_t)~hc + (uint16_t)~old_word + new_word;
    ki_store_le16(check, (uint16_t)~ipcsum_fold(sum));
}

void ipcsum_set_be16(uint8_t* field, uint16_t value, uint8_t* check, int deferred) {
    uint16_t old = ki_load_le16(field);
    ki_store_be16(field, value);
    if (!deferred) ipcsum_replace2(check, old, ki_load_le16(field));
}
