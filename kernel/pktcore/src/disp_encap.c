/* Outbound encapsulation (see disp_encap.h). */
#include "pktcore/disp_encap.h"

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/disp_log.h"
#include "pktcore/disp_stat.h"
#include "pktcore/disp_tunnel.h"
#include "pktcore/esp_udp.h"
#include "pktcore/ip_helpers.h"
#include "pktcore/pmodule.h"
#include "pktcore/sa_ike.h"
#include "pktcore/sa_lifetime.h"

static int has(const in_out_context_t* c, uint32_t f) { return (c->c.flags & f) != 0; }
static pcap_out_rec_t* rec_of(pcap_head_t* h) { return pcap_record_of(pcap_capture_of_head(h)); }
static bundle_t* bundle_of(pcap_head_t* h) { return rec_of(h)->bundle; }

int bundle_governing_bit(bundle_t* b, const in_out_context_t* t, uint32_t bit, uint32_t marker) {
    const in_out_context_t* first = bundle_out_sa(b, 0);
    const in_out_context_t* from = t && has(t, marker) ? t : has(first, marker) ? first : t ? t : first;
    return has(from, bit);
}

/* Buffers of the chain: every data buffer of every record. */
static uint32_t chain_buffers(pcap_head_t* h) {
    uint32_t n = 0;
    for (; h; h = h->next)
        for (pcap_data_t* d = pcap_capture_of_head(h)->buf; d; d = _pcap_get_next_data(d)) n++;
    return n;
}

static void drop_counted(pcap_head_t* h, int which) {
    disp_stat_out_add(which, chain_buffers(h));
    mrv_pkt_drop(h);
}

/* Runs fn on every data buffer of the chain, each detached from the ones
 * after it while fn works on it. The buffers done before fn first refused
 * one; all of them when none was refused. */
typedef int (*piece_fn)(pcap_data_t** ref, void* arg);
static uint32_t each_piece(pcap_head_t* h, piece_fn fn, void* arg, int* failed) {
    uint32_t done = 0;
    *failed = 0;
    for (; h; h = h->next) {
        pcap_data_t** link = &pcap_capture_of_head(h)->buf;
        while (*link) {
            pcap_data_t* next = _pcap_get_next_data(*link);
            *_pcap_get_next_data_ptr(*link) = NULL;
            int ok = fn(link, arg);
            *_pcap_get_next_data_ptr(*link) = next;
            if (!ok) {
                *failed = 1;
                return done;
            }
            done++;
            link = _pcap_get_next_data_ptr(*link);
        }
    }
    return done;
}

/* ---- step 1: the tunnel header in front of S ---- */
static int optional_plain(const in_out_context_t* c) { return has(c, SA_F_OPTIONAL) && !has(c, SA_F_TUNNEL); }

/* The SA whose outer header goes in front of the packet before the SA at k runs, or none. */
static in_out_context_t* header_before(bundle_t* b, uint32_t k) {
    in_out_context_t* s = bundle_out_sa(b, k);
    if (!has(s, SA_F_LEADER)) return NULL;
    int after_optional_plain = k > 0 && optional_plain(bundle_out_sa(b, k - 1));
    if (has(s, SA_F_TUNNEL)) return has(s, SA_F_OPTIONAL) || !after_optional_plain ? s : NULL;
    if (!has(s, SA_F_OPTIONAL) || after_optional_plain) return NULL;
    /* An optional transform (compression) works on the tunnelled packet: the
     * next tunnel's header goes in front now, and that SA adds none. */
    for (uint32_t q = k + 1; q < bundle_sa_count(b); q++) {
        in_out_context_t* t = bundle_out_sa(b, q);
        if (has(t, SA_F_LEADER) && has(t, SA_F_TUNNEL)) return has(t, SA_F_OPTIONAL) ? NULL : t;
    }
    return NULL;
}

typedef struct {
    const in_out_context_t* t;
    int csum_later;
} prepend_arg_t;

static int prepend_piece(pcap_data_t** ref, void* arg) {
    prepend_arg_t* a = arg;
    return ip_prepend_one(ref, a->t, a->csum_later);
}

/* ---- step 3 and 10: the per-SA order of a non-parallel SA ---- */
static pcap_head_t* queue_link(pcap_head_t* h) { return h->disp_word; }

/* 1 when the caller transforms now (the SA is marked busy); 0 when the packet waits behind others. */
int disp_serial_enter(sa_serial_t* q, pcap_head_t* h) {
    int now;
    i_KDISP_LOCK_ENTER(q->lock);
    if (q->busy || q->head) {
        h->disp_word = NULL;
        if (q->tail)
            ((pcap_head_t*)q->tail)->disp_word = h;
        else
            q->head = h;
        q->tail = h;
        now = 0;
    } else {
        q->busy = 1;
        now = 1;
    }
    i_KDISP_LOCK_EXIT(q->lock);
    return now;
}

/* The oldest waiting packet (the SA stays busy for it), or none (the SA is idle again). */
pcap_head_t* disp_serial_next(sa_serial_t* q) {
    i_KDISP_LOCK_ENTER(q->lock);
    pcap_head_t* h = q->head;
    if (h) {
        q->head = queue_link(h);
        if (!q->head) q->tail = NULL;
        h->disp_word = NULL;
    } else {
        q->busy = 0;
    }
    i_KDISP_LOCK_EXIT(q->lock);
    return h;
}

/* ---- steps 4 to 9 for one packet and the SA at its mark ---- */
typedef struct {
    in_out_context_t* s;
    uint32_t udp;
    uint32_t status;
    int verdict;
    int soft_traffic, soft_seq;
    uint64_t bytes;
    int csum_later;
} encap_arg_t;

static int encap_piece(pcap_data_t** ref, void* arg) {
    encap_arg_t* a = arg;
    uint32_t size = _pcap_packet_size(*ref);
    uint32_t status = (uint32_t)a->csum_later;
    int v = a->s->c.pmodule->encapsulate(ref, a->udp, a->s, &status);
    if (v == SA_V_DONE || v == SA_V_SOFT_LIMIT || v == SA_V_SEQ_SOFT) {
        a->bytes += size;
        a->soft_traffic |= v == SA_V_SOFT_LIMIT;
        a->soft_seq |= v == SA_V_SEQ_SOFT;
        return 1;
    }
    a->verdict = v;
    a->status = status;
    return 0;
}

typedef struct {
    const in_out_context_t* s;
    sa_addr_port_t peer;
    int csum_later;
} udp_arg_t;

static int udp_piece(pcap_data_t** ref, void* arg) {
    udp_arg_t* a = arg;
    uint8_t* iph = _pcap_header_cow(ref);
    if (!iph) return 0;
    esp_udp_encap(a->s, iph, a->peer.addr, a->peer.port, a->csum_later);
    return 1;
}

static int clear_csum_piece(pcap_data_t** ref, void* arg) {
    (void)arg;
    uint8_t* iph = _pcap_header_cow(ref);
    if (!iph) return 0;
    iph[10] = iph[11] = 0;
    return 1;
}

static void apply_next(pcap_head_t* h);

/* Whether the packet is fragmented before the SA at k (the next one to run)
 * or at the end. Before an SA the cut goes where a tunnel header is about to
 * go on: a tunnel behind an optional transform (compression) had its header
 * put on in front of that transform, and cutting there again would cut the
 * outer datagram, whose pieces the tunnel SA would then protect one by one. */
static int fragment_here(bundle_t* b, uint32_t k) {
    if (k >= bundle_sa_count(b)) return 1;
    in_out_context_t* t = header_before(b, k);
    return t && !bundle_governing_bit(b, t, SA_F_FRAG_AFTER, SA_F_FRAG_AFTER_BINDS);
}

/* Where the packet is cut before the SA at k: the bundle's fragmentation
 * size in front of a tunnel that must not be fragmented after; behind the
 * last SA the path MTU (the fragmentation size of a bundle whose tunnel is
 * its first SA is the fit limit, which a packet grown by the SAs exceeds
 * although it fits the path). */
static uint32_t fragmentation_size(bundle_t* b, pcap_head_t* h, uint32_t k) {
    uint32_t mtu = bundle_determine_mtu(b, h);
    if (k >= bundle_sa_count(b)) return mtu;
    uint64_t w = (uint64_t)KI_ATOMIC64_CELL_GET(&b->sas.limits);
    if (!w) w = _bundle_determine_updated_limits(b, mtu, 5);
    return (uint32_t)(w >> 32 & 0xFFFFu);
}

/* The SA at the mark transforms the packet (the caller owns the SA's turn). */
static void transform(pcap_head_t* h, in_out_context_t* s) {
    bundle_t* b = bundle_of(h);
    encap_arg_t a = {s, sa_udp_len(s->c.flags), 0, SA_V_DONE, 0, 0, 0, (h->flags & PCAP_F_OUT_CSUM_LATER) != 0};
    int failed;
    uint32_t pieces = each_piece(h, encap_piece, &a, &failed);
    if (!failed && a.udp) {
        udp_arg_t u = {s, sa_out_peer(s), a.csum_later};
        each_piece(h, udp_piece, &u, &failed);
        if (failed) a.verdict = SA_V_NO_MEMORY;
    }
    if (a.soft_traffic && !s->d.out.reported && _mrv_in_out_sa_trf_or_seq_soft_exceeded(s, 1) && s->log)
        disp_out_log_soft_traffic(s);
    if (a.soft_seq && !s->d.out.reported && _mrv_in_out_sa_trf_or_seq_soft_exceeded(s, 0) && s->log)
        disp_out_log_soft_seq_number(s);
    if (failed) {
        if (a.verdict == SA_V_HARD_LIMIT) {
            mrv_out_sa_traffic_hard_exceeded(s);
            if (s->log) disp_out_log_traffic_exceeded(s, h, pieces, s->limits ? s->limits->hard : 0);
        } else {
            if (a.verdict == SA_V_SEQ_EXHAUSTED) mrv_out_sa_sequence_numer_overflow(s);
            if (s->log) disp_out_log_ipsec_failure(s, h, pieces, a.status);
        }
        uint32_t buffers = chain_buffers(h);
        _ki_atomic64_add(s->d.out.stats[2], buffers);
        disp_stat_out_add(DS_OUT_DROPPED, buffers);
        mrv_pkt_drop(h);
        return;
    }
    _ki_atomic64_add(s->d.out.stats[SA_OUT_STAT_PACKETS], pieces);
    _ki_atomic64_add(s->d.out.stats[1], (int64_t)a.bytes);
    h->mark++;
    if (a.csum_later) each_piece(h, clear_csum_piece, NULL, &failed);
    if (!(h->flags & PCAP_F_OUT_PREPARED) && fragment_here(b, h->mark)) {
        uint32_t before = chain_buffers(h);
        for (pcap_head_t* r = h; r; r = r->next) {
            pcap_data_t** ref = &pcap_capture_of_head(r)->buf;
            uint32_t mtu = fragmentation_size(b, h, h->mark);
            if (fragm_packet(ref, _pcap_packet_size(*ref), mtu, a.csum_later) != 0) {
                in_out_context_t* at =
                    bundle_out_sa(b, h->mark < bundle_sa_count(b) ? h->mark : bundle_sa_count(b) - 1);
                if (at->log) disp_log_sa_packet_event(0, DLO_SA_SEGM_FRAGM_FAILED, at, h, &mtu, 1);
                disp_stat_out_add(DS_OUT_ERRORS, 1);
                mrv_pkt_drop(h);
                return;
            }
        }
        disp_stat_out_add(DS_OUT_FRAGS_CREATED, chain_buffers(h) - before);
        for (pcap_head_t* r = h; r; r = r->next) r->flags |= PCAP_F_OUT_PREPARED;
    }
    apply_next(h);
}

/* Applies the SA at the mark, or passes the packet once all are applied. */
static void apply_next(pcap_head_t* h) {
    bundle_t* b = bundle_of(h);
    uint32_t k = h->mark;
    if (k >= bundle_sa_count(b)) {
        disp_stat_out_add(DS_OUT_ENCAPSULATED, chain_buffers(h));
        mrv_pkt_pass(h);
        return;
    }
    in_out_context_t* s = bundle_out_sa(b, k);
    in_out_context_t* t = header_before(b, k);
    if (t) {
        prepend_arg_t p = {t, (h->flags & PCAP_F_OUT_CSUM_LATER) != 0};
        int failed;
        uint32_t done = each_piece(h, prepend_piece, &p, &failed);
        if (failed) {
            if (s->log) disp_out_log_prepend_fail(s, h, done);
            drop_counted(h, DS_OUT_ERRORS);
            return;
        }
    }
    if (has(s, SA_F_LEADER) || sa_udp_len(s->c.flags)) {
        KI_ATOMIC_SET(&s->last_traffic, (int32_t)ki_kgetseconds());
        if (has(s, SA_F_LEADER) && s->dpd) _mrv_dpd_process_out(s);
    }
    if (sa_is_parallel(s) || !s->serial) {
        transform(h, s);
        return;
    }
    if (!disp_serial_enter(s->serial, h)) return; /* the thread working on s finishes it */
    /* The packet may be gone once transformed: s is held for the epilogue. */
    KI_ATOMIC_INC(&s->c.refs);
    for (pcap_head_t* p = h; p; p = disp_serial_next(s->serial)) transform(p, s);
    mrv_sa_release(&s->c);
}

void _disp_out_encapsulate(pcap_head_t* head) { apply_next(head); }
