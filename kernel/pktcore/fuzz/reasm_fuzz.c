/* IPv4 fragments as they arrive from the network, filed into two
 * reassemblers (no leading bytes needed, and the 20 that ESP in UDP needs)
 * and finished the ways the dispatcher finishes them. Input: records of a
 * control byte, a 16-bit length and that many packet bytes; the control
 * byte's low bits choose what the caller does with a filed fragment
 * (park, take back, switch to pseudo or full mode) and bit 7 ticks the timer.
 * Afterwards every queue is gone and the budgets are whole again. */
#include <stddef.h>
#include <stdint.h>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/pcap.h"
#include "pktcore/reasm.h"
#include "pktcore/subsystems.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
int pcap_create_caches(int arp);

#define LIMIT 200000u

static void drop_data(pcap_data_t* chain) { _pcap_free_chain(chain); }

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    return pcap_create_caches(0) ? 0 : -1;
}

static pcap_head_t* record_of_bytes(const uint8_t* p, uint32_t n, uint8_t flags) {
    pcap_data_t* b = ki_alloc_skb(64 + n + 16, 1);
    if (!b) return NULL;
    ki_skb_reserve(b, 64);
    ki_memcpy(ki_skb_put(b, n), p, n);
    ki_skb_reset_network_header(b);
    void* rec = pcap_alloc_record(flags);
    if (!rec) {
        ki_kfree_skb(b);
        return NULL;
    }
    pcap_capture_t* cap = pcap_wrap_init_packet(rec, flags, b, PCAP_ACTION_CAPTURE);
    cap->in_dev = NULL;
    cap->okfn = NULL;
    return pcap_head_of_capture(cap);
}

static void finish(reassembler_t* r, pcap_head_t* pkt, int code, void* rec, reasm_frag_t* e, uint8_t how) {
    pcap_head_t* out = NULL;
    switch (code) {
        case REASM_GATHERING:
        case REASM_LEADING:
            if ((how & 3) == 1) {
                reasm_pending_detach_fragment_release_queue(r, rec, e);
            } else if ((how & 3) == 2 && code == REASM_LEADING) {
                pcap_head_t* chain = reasm_partial_switch_to_pseudo_mode(r, rec);
                reasm_release_queue(r, rec);
                mrv_pkt_drop(chain);
                return;
            } else if ((how & 3) == 3 && code == REASM_LEADING) {
                reasm_frag_t* first = reasm_partial_switch_to_reasm_mode(rec);
                out = reasm_full_attach_data_release_queue(r, rec, e, first, 0);
                if (out) mrv_pkt_drop(out);
                return;
            } else {
                out = reasm_pending_attach_fragment_release_queue(r, rec, e);
                if (out) mrv_pkt_drop(out);
                return;
            }
            break;
        case REASM_COMPLETE:
            if (how & 1) {
                if (reasm_before_try_chain_fragments(r, rec, e)) {
                    reasm_release_queue(r, rec);
                    uint32_t total = _pcap_packet_size(pcap_capture_of_head(pkt)->buf);
                    pcap_data_t* one = pcap_glue_frags(pcap_capture_of_head(pkt)->buf, total, 0, 0);
                    if (one) pcap_capture_of_head(pkt)->buf = one;
                }
            } else {
                out = reasm_pending_attach_fragment_release_queue(r, rec, e);
                if (out) mrv_pkt_drop(out);
                return;
            }
            break;
        case REASM_PSEUDO: reasm_release_queue(r, rec); break;
        case REASM_FULL_WAIT:
        case REASM_FULL_DONE:
            if (how & 4) {
                _reasm_full_drop_and_release_queue(r, rec, e);
            } else {
                out = reasm_full_attach_data_release_queue(r, rec, e, NULL, code == REASM_FULL_DONE);
                if (out) mrv_pkt_drop(out);
                return;
            }
            break;
        case REASM_JOINED:
        default: break;
    }
    mrv_pkt_drop(pkt);
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    reassembler_t r[2];
    if (!_reassembler_init(&r[0], LIMIT, 0, 3, 0, 56, NULL, drop_data)) return 0;
    if (!_reassembler_init(&r[1], LIMIT, 0, 3, 20, 32, NULL, drop_data)) {
        reassembler_fini(&r[0]);
        return 0;
    }
    size_t at = 0;
    while (at + 3 <= size) {
        uint8_t how = data[at];
        uint32_t n = ki_load_le16(data + at + 1);
        at += 3;
        if (n > size - at) n = (uint32_t)(size - at);
        if (how & 0x80) reasm_timer_tick(&r[how & 0x40 ? 1 : 0]);
        if (n >= 20 && (data[at] >> 4) == 4 && (uint32_t)(data[at] & 0x0F) * 4 <= n) {
            reassembler_t* which = &r[(how >> 3) & 1];
            pcap_head_t* pkt = record_of_bytes(data + at, n, how & 0x20 ? 0 : PCAP_F_INBOUND);
            if (pkt) {
                void* rec = NULL;
                reasm_frag_t* e = NULL;
                const uint8_t* iph = _pcap_header_net(pcap_capture_of_head(pkt)->buf);
                int code = __reasm_packet(which, iph, &pkt, &rec, &e);
                finish(which, pkt, code, rec, e, how);
            }
        }
        at += n;
    }
    for (int i = 0; i < 2; i++) {
        reassembler_fini(&r[i]);
        if (KI_ATOMIC_GET(&r[i].budget) != (int32_t)LIMIT) __builtin_trap(); /* memory accounted back */
    }
    return 0;
}
