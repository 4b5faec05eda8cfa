/* The dispatcher's side of the filter database: how packets that waited on
 * a filter for a bundle end. */
#include "pktcore/disp_filt.h"
#include "pktcore/disp_stat.h"
#include "pktcore/filt.h"

void _mrv_disp_out_filt_queue_action(struct filt* f, pcap_head_t* run, uint32_t reason) {
    if (reason == 8) {
        mrv_pkt_pass(run);
        return;
    }
    uint64_t packets = 0, bytes = 0;
    for (pcap_head_t* h = run; h; h = h->next) {
        packets++;
        bytes += _pcap_packet_size(pcap_capture_of_head(h)->buf);
    }
    filt_count(f, FILT_PKT_OUT, packets);
    filt_count(f, FILT_BYTES_OUT, bytes);
    filt_count(f, FILT_DROP_OUT, packets);
    disp_stat_out_add(DS_OUT_DROPPED, packets);
    if (f->log_level > 1) disp_out_log_filt_action_disabled_disp(f, run, reason);
    mrv_pkt_drop(run);
}
