/* Packet headers and ARP frames as they arrive, read by the packet-event
 * log's summary and ARP form. Input: one byte of linear length to keep
 * (the rest of the buffer's bytes stay beyond the linear part's end), then
 * the frame. The forms never read past the linear data. */
#include <stddef.h>
#include <stdint.h>

#include "ki/ki.h"
#include "pktcore/disp_log.h"
#include "pktcore/pcap_data.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > 4096) return 0;
    uint32_t n = (uint32_t)size - 1;
    uint32_t keep = data[0] < n ? data[0] : n;
    /* Exactly the kept bytes: the sanitizer sees any read beyond them. */
    pcap_data_t* b = ki_alloc_skb(keep, 1);
    if (!b) return 0;
    ki_memcpy(ki_skb_put(b, keep), data + 1, keep);
    ki_skb_reset_network_header(b);
    uint8_t out[22];
    uint32_t len = disp_log_summary(b, out);
    if (len != 16 && len != 20) __builtin_trap();
    if ((len == 20) != ((out[14] & 0x80) != 0)) __builtin_trap();
    len = disp_log_arp_form(b, out);
    if (len != 22 && len != 8) __builtin_trap();
    _pcap_free_chain(b);
    return 0;
}
