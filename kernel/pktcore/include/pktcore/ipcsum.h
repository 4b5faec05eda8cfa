/* Internet checksums (RFC 1071) and their incremental update (RFC 1624), one
 * module for every header and payload the packet module sums. Sums are taken
 * over 16-bit words in memory byte order, so a folded and complemented sum is
 * stored back with ki_store_le16 (or compared with ki_load_le16). */
#ifndef PKTCORE_IPCSUM_H
#define PKTCORE_IPCSUM_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The unfolded one's-complement sum of the len bytes at start, as 16-bit
 * words in memory order; a final odd byte is the low-addressed byte of a
 * zero-padded word. Unrolled: it runs over every segment and payload. */
uint32_t __cksum_partial(const void* start, uint32_t len);
/* Folds a sum into 16 bits (carries added back; not complemented). */
uint16_t ipcsum_fold(uint32_t sum);
/* The folded sum of a range that starts at the given offset of a longer one:
 * a range starting at an odd offset has its bytes in the other lanes. */
uint16_t ipcsum_at_offset(uint32_t sum, uint32_t offset);
/* The checksum to store for the len bytes at start: the complement of their
 * folded sum plus extra (a pseudo-header sum, or 0). */
uint16_t ipcsum_complete(const void* start, uint32_t len, uint32_t extra);
/* The pseudo-header sum of TCP or UDP over IPv4 for the header at ip (its
 * addresses), the protocol and the transport length. */
uint32_t ipcsum_pseudo(const uint8_t* ip, uint8_t protocol, uint32_t transport_len);
/* RFC 1624: the checksum field at check (memory order) after one 16-bit word
 * of the summed data changed from old_word to new_word (both memory order). */
void ipcsum_replace2(uint8_t* check, uint16_t old_word, uint16_t new_word);
/* Sets the big-endian 16-bit field at field to value and keeps the checksum
 * at check right, unless the checksum is deferred (computed later). */
void ipcsum_set_be16(uint8_t* field, uint16_t value, uint8_t* check, int deferred);

#ifdef __cplusplus
}
#endif

#endif
