/* The packet-event log (see disp_log.h). Each message is sized exactly and
 * allocated once; the summary is read from the buffer's own linear data, so
 * a chain is never touched while its messages are built. */
#include "pktcore/disp_log.h"

#include "pktcore/disp_stat.h"
#include "pktcore/filt.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pcap_data.h"
#include "wire_reader.h"

#define PROTO_ICMP 1
#define PROTO_TCP 6
#define PROTO_UDP 17

static required_module_t* module_of(int inbound) { return inbound ? &disp_in_log_required : &disp_out_log_required; }

uint32_t disp_log_summary(const pcap_data_t* buf, uint8_t* out) {
    ki_memset(out, 0, DISP_LOG_SUMMARY_SIZE);
    uint32_t linear = buf ? _pcap_header_net_size(buf) : 0;
    if (linear < 20) return DISP_LOG_SUMMARY_SIZE;
    const uint8_t* ip = _pcap_header_net(buf);
    ki_memcpy(out, ip + 12, 8);    /* source, destination */
    ki_memcpy(out + 8, ip + 2, 6); /* total length, identification, flags and offset */
    uint32_t hl = ip[0] & 0x0Fu;
    uint8_t proto = ip[9];
    out[14] = (uint8_t)hl;
    out[15] = proto;
    int first = ((ip[6] & 0x1Fu) | ip[7]) == 0;
    uint32_t need = proto == PROTO_TCP ? 20 : 8;
    if (!first || (proto != PROTO_ICMP && proto != PROTO_TCP && proto != PROTO_UDP) || linear < hl * 4 + need)
        return DISP_LOG_SUMMARY_SIZE;
    const uint8_t* t = ip + hl * 4;
    out[14] |= DISP_LOG_SUMMARY_TRANSPORT;
    if (proto == PROTO_ICMP) {
        out[16] = t[0];
        out[17] = t[1];
        out[18] = t[4];
        out[19] = t[5];
    } else {
        ki_memcpy(out + 16, t, 4);
    }
    return DISP_LOG_SUMMARY_SIZE + DISP_LOG_TRANSPORT_SIZE;
}

/* ---- message writing ---- */
typedef struct {
    uint8_t* p;
} out_t;

static void put(out_t* o, const void* src, uint32_t n) {
    if (src)
        ki_memcpy(o->p, src, n);
    else
        ki_memset(o->p, 0, n);
    o->p += n;
}
static void put32(out_t* o, uint32_t v) {
    ki_store_le32(o->p, v);
    o->p += 4;
}
static void put64(out_t* o, uint64_t v) {
    put32(o, (uint32_t)v);
    put32(o, (uint32_t)(v >> 32));
}
static uint32_t text_size(const char* s) { return (s ? (uint32_t)ki_strlen(s) : 0) + 1; }
static void put_text(out_t* o, const char* s) {
    uint32_t n = text_size(s);
    if (s) ki_memcpy(o->p, s, n - 1);
    o->p[n - 1] = 0;
    o->p += n;
}

static kapi_msg_t* begin(uint32_t size, out_t* o) {
    kapi_msg_t* m = kapi_msg_alloc(size, 1);
    if (m) o->p = kapi_msg_payload(m);
    return m;
}
static void post(int inbound, uint32_t proc, kapi_msg_t* m) {
    _kern_wrap_post_to_daemon(module_of(inbound), proc, m, 0);
}

/* The SA reference: identity block and SPI as the context keeps it. */
#define SA_REF_SIZE (DISP_LOG_IDENTITY_SIZE + 4u)
static void put_sa_ref(out_t* o, const in_out_context_t* sa) {
    put(o, sa->identity, DISP_LOG_IDENTITY_SIZE);
    ki_memcpy(o->p, &sa->c.spi, 4);
    o->p += 4;
}

/* ---- the walk over a chain: packets, then each packet's buffers ---- */
typedef void (*buf_fn)(void* arg, pcap_head_t* pkt, const pcap_data_t* buf, uint32_t pos);

static void walk(pcap_head_t* pkt, buf_fn fn, void* arg) {
    uint32_t pos = 0;
    for (pcap_head_t* h = pkt; h; h = h->next)
        for (const pcap_data_t* b = pcap_capture_of_head(h)->buf; b; b = _pcap_get_next_data(b)) fn(arg, h, b, pos++);
}

/* ---- packet form ---- */
typedef struct {
    int inbound;
    uint32_t proc;
    const uint8_t* identity;
    const uint32_t* value;
} packet_args_t;

static void packet_one(void* arg, pcap_head_t* h, const pcap_data_t* b, uint32_t pos) {
    (void)pos;
    const packet_args_t* a = arg;
    uint8_t sum[DISP_LOG_SUMMARY_SIZE + DISP_LOG_TRANSPORT_SIZE];
    uint32_t sl = disp_log_summary(b, sum);
    uint32_t size = (a->inbound ? DISP_LOG_IDENTITY_SIZE : 0) + (a->value ? 4 : 0) + 4 + sl;
    out_t o;
    kapi_msg_t* m = begin(size, &o);
    if (!m) return;
    if (a->inbound) put(&o, a->identity, DISP_LOG_IDENTITY_SIZE);
    if (a->value) put32(&o, *a->value);
    put32(&o, h->index);
    put(&o, sum, sl);
    post(a->inbound, a->proc, m);
}

void disp_log_packet_event(int inbound, uint32_t proc, pcap_head_t* pkt, const uint8_t* identity,
                           const uint32_t* value) {
    packet_args_t a = {inbound, proc, identity, value};
    walk(pkt, packet_one, &a);
}

/* ---- bad-SA form ---- */
typedef struct {
    uint32_t proc;
    const uint8_t* identity;
    uint32_t spi;
} bad_sa_args_t;

static void bad_sa_one(void* arg, pcap_head_t* h, const pcap_data_t* b, uint32_t pos) {
    (void)pos;
    const bad_sa_args_t* a = arg;
    uint8_t sum[DISP_LOG_SUMMARY_SIZE + DISP_LOG_TRANSPORT_SIZE];
    uint32_t sl = disp_log_summary(b, sum);
    out_t o;
    kapi_msg_t* m = begin(DISP_LOG_IDENTITY_SIZE + 4 + 4 + sl, &o);
    if (!m) return;
    put(&o, a->identity, DISP_LOG_IDENTITY_SIZE);
    ki_memcpy(o.p, &a->spi, 4);
    o.p += 4;
    put32(&o, h->index);
    put(&o, sum, sl);
    post(1, a->proc, m);
}

void disp_log_bad_sa_event(uint32_t proc, pcap_head_t* pkt, const uint8_t* identity, uint32_t spi) {
    bad_sa_args_t a = {proc, identity, spi};
    walk(pkt, bad_sa_one, &a);
}

/* ---- SA packet form ---- */
typedef struct {
    int inbound;
    uint32_t proc, drop_proc;
    const in_out_context_t* sa;
    const uint32_t* values;
    uint32_t count;
    uint32_t failing; /* UINT32_MAX: every buffer gets proc */
    int companions;
} sa_packet_args_t;

static void sa_packet_message(int inbound, uint32_t proc, const in_out_context_t* sa, pcap_head_t* h,
                              const pcap_data_t* b, const uint32_t* values, uint32_t count) {
    uint8_t sum[DISP_LOG_SUMMARY_SIZE + DISP_LOG_TRANSPORT_SIZE];
    uint32_t sl = disp_log_summary(b, sum);
    out_t o;
    kapi_msg_t* m = begin(SA_REF_SIZE + 4 * count + 4 + sl + text_size(sa->name), &o);
    if (!m) return;
    put_sa_ref(&o, sa);
    for (uint32_t i = 0; i < count; i++) put32(&o, values[i]);
    put32(&o, h->index);
    put(&o, sum, sl);
    put_text(&o, sa->name);
    post(inbound, proc, m);
}

static void sa_packet_one(void* arg, pcap_head_t* h, const pcap_data_t* b, uint32_t pos) {
    const sa_packet_args_t* a = arg;
    if (a->failing == UINT32_MAX || pos == a->failing)
        sa_packet_message(a->inbound, a->proc, a->sa, h, b, a->values, a->count);
    else if (a->companions)
        sa_packet_message(a->inbound, a->drop_proc, a->sa, h, b, NULL, 0);
}

void disp_log_sa_packet_event(int inbound, uint32_t proc, const in_out_context_t* sa, pcap_head_t* pkt,
                              const uint32_t* values, uint32_t count) {
    sa_packet_args_t a = {inbound, proc, proc, sa, values, count > 2 ? 2 : count, UINT32_MAX, 0};
    walk(pkt, sa_packet_one, &a);
}

void disp_log_sa_partial_drop(uint32_t proc, uint32_t drop_proc, const in_out_context_t* sa, pcap_head_t* pkt,
                              uint32_t failing, const uint32_t* values, uint32_t count) {
    sa_packet_args_t a = {0, proc, drop_proc, sa, values, count > 2 ? 2 : count, failing, sa->log >= 2};
    walk(pkt, sa_packet_one, &a);
}

/* ---- SA notices ---- */
static void sa_notice(int inbound, uint32_t proc, const in_out_context_t* sa, const uint8_t* extra, uint32_t n) {
    out_t o;
    kapi_msg_t* m = begin(SA_REF_SIZE + n + text_size(sa->name), &o);
    if (!m) return;
    put_sa_ref(&o, sa);
    put(&o, extra, n);
    put_text(&o, sa->name);
    post(inbound, proc, m);
}

static void sa_limit_notice(int inbound, uint32_t proc, const in_out_context_t* sa) {
    uint8_t soft[8];
    uint64_t v = sa->limits ? sa->limits->soft : 0;
    ki_store_le32(soft, (uint32_t)v);
    ki_store_le32(soft + 4, (uint32_t)(v >> 32));
    sa_notice(inbound, proc, sa, soft, sizeof soft);
}

void disp_in_log_soft_traffic(const in_out_context_t* sa) { sa_limit_notice(1, DLI_SOFT_TRAFFIC, sa); }
void disp_out_log_soft_traffic(const in_out_context_t* sa) { sa_limit_notice(0, DLO_SOFT_TRAFFIC, sa); }
void disp_out_log_soft_seq_number(const in_out_context_t* sa) { sa_notice(0, DLO_SOFT_SEQ_NUMBER, sa, NULL, 0); }

void disp_out_log_new_mtu_sa(const in_out_context_t* sa, uint32_t mtu, uint32_t addr28, uint32_t addr32) {
    uint8_t x[12];
    ki_store_le32(x, mtu);
    ki_memcpy(x + 4, &addr28, 4);
    ki_memcpy(x + 8, &addr32, 4);
    sa_notice(0, DLO_NEW_MTU_SA, sa, x, sizeof x);
}

void disp_in_log_inv_tunnel_outer(const in_out_context_t* sa, uint32_t dst, uint32_t src, uint16_t iface,
                                  uint32_t error) {
    uint8_t x[16];
    ki_store_le32(x, iface);
    ki_memcpy(x + 4, &dst, 4);
    ki_memcpy(x + 8, &src, 4);
    ki_store_le32(x + 12, error);
    sa_notice(1, DLI_INV_TUNNEL_OUTER, sa, x, sizeof x);
}

/* ---- fragment, ARP and filter deletion forms ---- */
void disp_fragments_expired(int inbound, pcap_data_t* chain) {
    uint64_t n = 0;
    for (pcap_data_t* b = chain; b; b = _pcap_get_next_data(b)) {
        if (ksystem_log_level > 1) disp_log_fragment_event(inbound, b);
        n++;
    }
    _pcap_free_chain(chain);
    if (inbound)
        disp_stat_in_add(DS_IN_DROPPED, n);
    else
        disp_stat_out_add(DS_OUT_DROPPED, n);
}

void disp_log_fragment_event(int inbound, const pcap_data_t* buf) {
    uint8_t sum[DISP_LOG_SUMMARY_SIZE + DISP_LOG_TRANSPORT_SIZE];
    uint32_t sl = disp_log_summary(buf, sum);
    out_t o;
    kapi_msg_t* m = begin(sl, &o);
    if (!m) return;
    put(&o, sum, sl);
    post(inbound, inbound ? DLI_REASM_EXPIRED_DROP : DLO_REASM_EXPIRED_DROP, m);
}

uint32_t disp_log_arp_form(const pcap_data_t* frame, uint8_t* out) {
    uint32_t linear = frame ? _pcap_header_net_size(frame) : 0;
    const uint8_t* a = linear ? _pcap_header_net(frame) : NULL;
    if (linear >= 28 && a[0] == 0 && a[1] == 1 && a[2] == 0x08 && a[3] == 0 && a[4] == 6 && a[5] == 4) {
        ki_memcpy(out, a + 6, 2); /* operation */
        ki_memcpy(out + 2, a + 8, 20);
        return 22;
    }
    if (linear >= 8)
        ki_memcpy(out, a, 8);
    else
        ki_memset(out, 0, 8);
    return 8;
}

void disp_log_arp_event(uint32_t proc, const pcap_data_t* frame) {
    uint8_t form[22];
    uint32_t n = disp_log_arp_form(frame, form);
    out_t o;
    kapi_msg_t* m = begin(n, &o);
    if (!m) return;
    put(&o, form, n);
    post(1, proc, m);
}

void disp_log_del_dynfilter_event(int inbound, int64_t handle, const uint64_t counters[4]) {
    out_t o;
    kapi_msg_t* m = kapi_msg_alloc(40, 2);
    if (!m) return;
    o.p = kapi_msg_payload(m);
    put64(&o, (uint64_t)handle);
    for (int i = 0; i < 4; i++) put64(&o, counters[i]);
    post(inbound, inbound ? DLI_FW_DEL_DYNFILTER : DLO_FW_DEL_DYNFILTER, m);
}

/* ---- named events ---- */
void disp_in_log_bad_header(pcap_head_t* pkt, const uint8_t* identity, uint32_t code) {
    disp_log_packet_event(1, DLI_BAD_HEADER, pkt, identity, &code);
}
void disp_in_log_too_many_contexts(pcap_head_t* pkt, const uint8_t* identity, uint32_t count) {
    disp_log_packet_event(1, DLI_TOO_MANY_CONTEXTS, pkt, identity, &count);
}
void disp_out_log_bad_header(pcap_head_t* pkt, uint32_t code) {
    disp_log_packet_event(0, DLO_BAD_HEADER, pkt, NULL, &code);
}
void disp_in_log_ipsec_failure(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t error) {
    disp_log_sa_packet_event(1, DLI_IPSEC_FAILURE, sa, pkt, &error, 1);
}
/* Called with the decapsulation's status block (the packet's number, the
 * window's top); the daemon reads the last accepted number first. */
void disp_in_log_ipsec_replay_failure(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t seq, uint32_t top) {
    const uint32_t v[2] = {top, seq};
    disp_log_sa_packet_event(1, DLI_IPSEC_REPLAY_FAILURE, sa, pkt, v, 2);
}
void disp_in_log_traffic_exceeded(const in_out_context_t* sa, pcap_head_t* pkt, uint64_t hard) {
    const uint32_t v[2] = {(uint32_t)hard, (uint32_t)(hard >> 32)};
    disp_log_sa_packet_event(1, DLI_TRAFFIC_EXCEEDED, sa, pkt, v, 2);
}
void disp_out_log_prepend_fail(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t failing) {
    disp_log_sa_partial_drop(DLO_PREPEND_FAIL, DLO_PREPEND_FAIL_DROP, sa, pkt, failing, NULL, 0);
}
void disp_out_log_ipsec_failure(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t failing, uint32_t error) {
    disp_log_sa_partial_drop(DLO_IPSEC_FAILURE, DLO_IPSEC_FAILURE_DROP, sa, pkt, failing, &error, 1);
}
void disp_out_log_traffic_exceeded(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t failing, uint64_t hard) {
    const uint32_t v[2] = {(uint32_t)hard, (uint32_t)(hard >> 32)};
    disp_log_sa_partial_drop(DLO_TRAFFIC_EXCEEDED, DLO_IPSEC_FAILURE_DROP, sa, pkt, failing, v, 2);
}

void disp_out_log_sa_reduce_mtu(const in_out_context_t* sa, pcap_head_t* pkt, pcap_head_t* failing_pkt,
                                const pcap_data_t* buf, uint32_t mtu, uint32_t value) {
    if (!mtu) {
        disp_log_sa_packet_event(0, DLO_SA_CANT_REDUCE_MTU, sa, pkt, &value, 1);
        return;
    }
    uint32_t pos = 0;
    if (!buf) {
        for (pcap_head_t* h = pkt; h && h != failing_pkt; h = h->next) pos++;
    } else {
        for (const pcap_data_t* b = pcap_capture_of_head(pkt)->buf; b && b != buf; b = _pcap_get_next_data(b)) pos++;
    }
    disp_log_sa_partial_drop(DLO_SA_REDUCE_MTU, DLO_SA_REDUCE_MTU_DROP, sa, pkt, pos, &mtu, 1);
}

void disp_out_log_sa_too_big_pkt(const in_out_context_t* sa, pcap_head_t* pkt, uint32_t max, uint32_t value) {
    if (max)
        disp_log_sa_packet_event(0, DLO_SA_TOO_BIG_PKT, sa, pkt, &max, 1);
    else
        disp_log_sa_packet_event(0, DLO_SA_CANT_REDUCE_MTU, sa, pkt, &value, 1);
}

/* ---- filter forms ---- */
/* The filter identity block: the SA identity (or zeros) with the filter's handle at 8-15. */
static void put_filter_identity(out_t* o, const uint8_t* identity, const filt_t* f) {
    put(o, identity, DISP_LOG_IDENTITY_SIZE);
    wire_store_handle(o->p - 12, f->handle);
}
/* A dynamic filter is named by the static filter at the top of its parent chain. */
static const char* filter_name(filt_t* f) { return filt_root(f)->name; }

/* Every filter form: identity; value or SPI; interface; summary; flags;
 * action code; name; firewall-procedure name; message text (each optional
 * part present as the form has it). */
typedef struct {
    int inbound;
    uint32_t proc;
    filt_t* f;
    const uint8_t* identity;
    const uint32_t* value; /* filter packet form */
    const uint32_t* spi;   /* filter apply form, as the SA context keeps it */
    int has_action;
    uint8_t action;
    int fw; /* the firewall-procedure name follows (a lone NUL for none) */
    const char* fw_proc;
    const char* text; /* firewall message form */
    unsigned context;
} filt_form_t;

static void filt_form_one(void* arg, pcap_head_t* h, const pcap_data_t* b, uint32_t pos) {
    (void)pos;
    const filt_form_t* a = arg;
    uint8_t sum[DISP_LOG_SUMMARY_SIZE + DISP_LOG_TRANSPORT_SIZE];
    uint32_t sl = disp_log_summary(b, sum);
    const char* name = filter_name(a->f);
    uint32_t size = DISP_LOG_IDENTITY_SIZE + (a->value ? 4 : 0) + (a->spi ? 4 : 0) + 4 + sl + 2 +
                    (a->has_action ? 1 : 0) + text_size(name) + (a->fw ? text_size(a->fw_proc) : 0) +
                    (a->text ? text_size(a->text) : 0);
    kapi_msg_t* m = kapi_msg_alloc(size, a->context);
    if (!m) return;
    out_t o = {kapi_msg_payload(m)};
    put_filter_identity(&o, a->identity, a->f);
    if (a->value) put32(&o, *a->value);
    if (a->spi) put(&o, a->spi, 4);
    put32(&o, h->index);
    put(&o, sum, sl);
    ki_store_le16(o.p, (uint16_t)a->f->flags);
    o.p += 2;
    if (a->has_action) *o.p++ = a->action;
    put_text(&o, name);
    if (a->fw) put_text(&o, a->fw_proc);
    if (a->text) put_text(&o, a->text);
    post(a->inbound, a->proc, m);
}

void disp_log_filt_action_event(int inbound, filt_t* f, pcap_head_t* pkt, const uint8_t* identity, uint8_t action,
                                int fw, const char* fw_proc, unsigned context) {
    filt_form_t a = {0};
    a.inbound = inbound;
    a.proc = inbound ? (fw ? DLI_FW_ACTION : DLI_FILT_ACTION) : (fw ? DLO_FW_ACTION : DLO_FILT_ACTION);
    a.f = f;
    a.identity = inbound ? identity : NULL;
    a.has_action = 1;
    a.action = action;
    a.fw = fw;
    a.fw_proc = fw_proc;
    a.context = context;
    walk(pkt, filt_form_one, &a);
}

void disp_log_filt_packet_event(int inbound, uint32_t proc, filt_t* f, pcap_head_t* pkt, const uint8_t* identity,
                                const uint32_t* value) {
    filt_form_t a = {0};
    a.inbound = inbound;
    a.proc = proc;
    a.f = f;
    a.identity = identity;
    a.value = value;
    a.context = 1;
    walk(pkt, filt_form_one, &a);
}

void disp_log_filt_apply_event(int inbound, uint32_t proc, filt_t* f, pcap_head_t* pkt, const uint8_t* identity,
                               uint32_t spi, int fw, const char* fw_proc) {
    filt_form_t a = {0};
    a.inbound = inbound;
    a.proc = proc;
    a.f = f;
    a.identity = identity;
    a.spi = &spi;
    a.fw = fw;
    a.fw_proc = fw_proc;
    a.context = 1;
    walk(pkt, filt_form_one, &a);
}

void disp_log_fw_msg_event(int inbound, int level, filt_t* f, pcap_head_t* pkt, const uint8_t* identity,
                           const char* fw_proc, const char* text, unsigned context) {
    static const uint32_t in_procs[] = {DLI_FW_INFO_MSG, DLI_FW_WARN_MSG, DLI_FW_ERR_MSG};
    static const uint32_t out_procs[] = {DLO_FW_INFO_MSG, DLO_FW_WARN_MSG, DLO_FW_ERR_MSG};
    int k = level >= 3 ? 2 : level == 2 ? 1 : 0;
    filt_form_t a = {0};
    a.inbound = inbound;
    a.proc = inbound ? in_procs[k] : out_procs[k];
    a.f = f;
    a.identity = inbound ? identity : NULL;
    a.fw = 1;
    a.fw_proc = fw_proc;
    a.text = text ? text : "";
    a.context = context;
    walk(pkt, filt_form_one, &a);
}

void disp_out_log_filt_reduce_mtu(filt_t* f, pcap_head_t* pkt, uint32_t mtu, uint32_t value) {
    if (mtu)
        disp_log_filt_packet_event(0, DLO_FILT_REDUCE_MTU, f, pkt, NULL, &mtu);
    else
        disp_log_filt_packet_event(0, DLO_FILT_CANT_REDUCE_MTU, f, pkt, NULL, &value);
}

/* ---- dynamic filter form ---- */
typedef struct {
    int inbound;
    uint32_t proc;
    filt_t* dyn;  /* none for a failed creation */
    filt_t* rule; /* the static filter the procedure belongs to */
    const uint8_t* identity;
    const char* fw_proc;
    uint32_t ttl;
    const _sel_range* sel;  /* remote, local */
    const _sel_range* sel2; /* none: one selector */
} dyn_form_t;

static void dyn_form_one(void* arg, pcap_head_t* h, const pcap_data_t* b, uint32_t pos) {
    (void)pos;
    const dyn_form_t* a = arg;
    uint8_t sum[DISP_LOG_SUMMARY_SIZE + DISP_LOG_TRANSPORT_SIZE];
    uint32_t sl = disp_log_summary(b, sum);
    const char* name = filter_name(a->rule);
    uint32_t size =
        32 + (a->sel2 ? 32 : 0) + DISP_LOG_IDENTITY_SIZE + 8 + 4 + 4 + sl + 2 + text_size(name) + text_size(a->fw_proc);
    out_t o;
    kapi_msg_t* m = begin(size, &o);
    if (!m) return;
    o.p = wire_store_range(wire_store_range(o.p, &a->sel[0]), &a->sel[1]);
    if (a->sel2) o.p = wire_store_range(wire_store_range(o.p, &a->sel2[0]), &a->sel2[1]);
    put_filter_identity(&o, a->identity, a->rule);
    static const uint32_t none[2] = {0, 0};
    o.p = wire_store_handle(o.p, a->dyn ? a->dyn->handle : none);
    put32(&o, a->ttl);
    put32(&o, h->index);
    put(&o, sum, sl);
    ki_store_le16(o.p, (uint16_t)a->rule->flags);
    o.p += 2;
    put_text(&o, name);
    put_text(&o, a->fw_proc);
    post(a->inbound, a->proc, m);
}

void disp_log_dynfilter_event(int inbound, filt_t* dyn, filt_t* rule, pcap_head_t* pkt, const uint8_t* identity,
                              const char* fw_proc, uint32_t ttl, const _sel_range sel[2], const _sel_range* sel2) {
    dyn_form_t a = {inbound, 0, dyn, rule, inbound ? identity : NULL, fw_proc, ttl, sel, sel2};
    if (!dyn)
        a.proc = inbound ? DLI_FW_DFILT_CREATE_FAIL : DLO_FW_DFILT_CREATE_FAIL;
    else if (sel2)
        a.proc = inbound ? DLI_FW_NEW_ASYMM_DYNFILTER : DLO_FW_NEW_ASYMM_DYNFILTER;
    else
        a.proc = inbound ? DLI_FW_NEW_SYMM_DYNFILTER : DLO_FW_NEW_SYMM_DYNFILTER;
    walk(pkt, dyn_form_one, &a);
}
