/* The packet buffer over socket buffers (see pcap_data.h). Data is copied
 * only when needed: a clone when only metadata is shared, an expansion in
 * place when only room is short, a whole copy for paged data that needs room,
 * a write beyond the linear part, or a chain that must become linear. */
#include "pktcore/pcap_data.h"

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "pktcore/ipcsum.h"

/* ---- helpers ---- */
static uint32_t max_u32(uint32_t a, uint32_t b) { return a > b ? a : b; }

/* The IPv4 header length of a further buffer of a chain. */
static uint32_t frag_ip_hlen(const pcap_data_t* b) {
    uint8_t v = 0;
    ki_skb_copy_bits(b, 0, &v, 1);
    return (uint32_t)(v & 0x0F) * 4u;
}

/* Bytes a buffer adds to the packet. */
static uint32_t part_size(const pcap_data_t* b, int first) {
    if (first) return b->len;
    uint32_t h = frag_ip_hlen(b);
    return b->len > h ? b->len - h : 0;
}

static uint32_t link_room(const pcap_data_t* b) {
    if (!b->dst || !b->dst->dev || !b->dst->dev->has_header_ops) return 0;
    const ki_net_device_t* d = b->dst->dev;
    return (((uint32_t)d->hard_header_len + d->needed_headroom) & ~15u) + 16u;
}

static int32_t usable_headroom(const pcap_data_t* b) {
    return (int32_t)ki_skb_headroom(b) - (int32_t)max_u32(b->mac_len, link_room(b));
}

/* The new buffer takes the old one's place in the chain; the old is released. */
static void replace(pcap_data_t** link, pcap_data_t* fresh) {
    pcap_data_t* old = *link;
    fresh->next = old->next;
    old->next = NULL;
    *link = fresh;
    ki_kfree_skb(old);
}

/* Copies and clones may sleep on the workers (and yield first, as the
 * kernel's allocations may); in hook context (the Ethernet-over-IP pair and
 * the segmenter it calls) they must not. */
static int may_sleep(void) {
    if (ki_in_softirq()) return 0;
    ki_schedule();
    return 1;
}

static pcap_data_t* clone_of(pcap_data_t* b) { return ki_skb_clone(b, may_sleep()); }

/* Unshared (a clone replaces a shared buffer); 0 when the clone failed. */
static int unshare(pcap_data_t** link) {
    if (!ki_skb_shared(*link)) return 1;
    pcap_data_t* c = clone_of(*link);
    if (!c) return 0;
    replace(link, c);
    return 1;
}

/* Unshared with private data. */
static int make_private(pcap_data_t** link) {
    if (ki_skb_shared(*link)) {
        pcap_data_t* c = clone_of(*link);
        if (!c) return 0;
        if (ki_pskb_expand_head(c, 0, 0, may_sleep())) {
            ki_kfree_skb(c);
            return 0;
        }
        replace(link, c);
        return 1;
    }
    return !ki_skb_cloned(*link) || ki_pskb_expand_head(*link, 0, 0, may_sleep()) == 0;
}

static void move_headers(pcap_data_t* b, int32_t delta) {
    b->data += delta;
    if (b->mac_header >= 0) b->mac_header += delta;
    if (b->network_header >= 0) b->network_header += delta;
    if (b->transport_header >= 0) b->transport_header += delta;
    b->csum_start += (uint32_t)delta;
}

/* ---- accessors ---- */
pcap_data_t* _pcap_get_next_data(const pcap_data_t* b) { return b->next; }
pcap_data_t** _pcap_get_next_data_ptr(pcap_data_t* b) { return &b->next; }
int _pcap_next_ptr_is_writable(const pcap_data_t* b) { return b->next != NULL || !ki_skb_shared(b); }
uint8_t* _pcap_header_mac(const pcap_data_t* b) { return b->mac_len ? b->data - b->mac_len : b->data; }
uint8_t* _pcap_header_ethernet(const pcap_data_t* b) { return b->mac_len ? b->data - b->mac_len : NULL; }
uint8_t* _pcap_header_net(const pcap_data_t* b) { return b->data; }
uint8_t* _pcap_header_tail(const pcap_data_t* b) { return b->head + b->tail; }
uint8_t* pcap_header_net(const pcap_data_t* b) { return _pcap_header_net(b); }
uint8_t* pcap_header_tail(const pcap_data_t* b) { return _pcap_header_tail(b); }
int32_t _pcap_header_head_reserved(const pcap_data_t* b) { return usable_headroom(b); }
uint32_t _pcap_header_mac_size(const pcap_data_t* b) { return b->mac_len; }
uint32_t _pcap_header_net_size(const pcap_data_t* b) { return ki_skb_headlen(b); }
uint32_t _pcap_header_tail_reserved(const pcap_data_t* b) { return ki_skb_end_room(b); }
uint32_t _pcap_fragment_size(const pcap_data_t* b) { return b->len; }
uint32_t _pcap_data_allocated_size(const pcap_data_t* b) { return b->truesize; }

uint32_t _pcap_packet_size(const pcap_data_t* p) {
    uint32_t n = 0;
    for (const pcap_data_t* b = p; b; b = b->next) n += part_size(b, b == p);
    return n;
}

int _pcap_header_is_writable(const pcap_data_t* b) { return !ki_skb_shared(b) && !ki_skb_cloned(b); }
uint8_t* _pcap_header_net_writable(pcap_data_t* b) { return b->data; }
uint8_t* _pcap_header_ethernet_writable(pcap_data_t* b) { return _pcap_header_ethernet(b); }
uint8_t* _pcap_header_mac_writable(pcap_data_t* b) { return _pcap_header_mac(b); }

uint16_t _pcap_ip_checksum(const void* iph, uint32_t words) { return ipcsum_complete(iph, words * 4u, 0); }

/* ---- chain operations ---- */
pcap_data_t* _pcap_set_next_data(pcap_data_t** link, pcap_data_t* next) {
    if (!unshare(link)) return NULL;
    (*link)->next = next;
    return *link;
}

void _pcap_free_data(pcap_data_t** ref) {
    pcap_data_t* b = *ref;
    *ref = b->next;
    b->next = NULL;
    ki_kfree_skb(b);
}

void _pcap_free_chain(pcap_data_t* chain) {
    while (chain) _pcap_free_data(&chain);
}

uint8_t* _pcap_header_cow(pcap_data_t** ref) {
    pcap_data_t* b = *ref;
    if (ki_skb_shared(b)) {
        pcap_data_t* c = ki_skb_copy(b, may_sleep());
        if (!c) return NULL;
        replace(ref, c);
        return (*ref)->data;
    }
    if (ki_skb_cloned(b) && ki_pskb_expand_head(b, 0, 0, may_sleep())) return NULL;
    return b->data;
}

/* Walks the packet's parts: calls fn for each piece of [offset, offset+len)
 * with the buffer's link, the offset inside that buffer and the length. */
typedef int (*part_fn)(pcap_data_t** link, uint32_t local, uint32_t n, uint32_t done, void* arg);

static int walk(pcap_data_t** first, uint32_t offset, uint32_t len, part_fn fn, void* arg) {
    uint32_t pos = 0, done = 0;
    for (pcap_data_t** link = first; *link && done < len; link = &(*link)->next) {
        int is_first = link == first;
        uint32_t skip = is_first ? 0 : frag_ip_hlen(*link);
        uint32_t size = part_size(*link, is_first);
        if (offset + done < pos + size) {
            uint32_t local = offset + done - pos;
            uint32_t n = size - local < len - done ? size - local : len - done;
            if (!fn(link, skip + local, n, done, arg)) return 0;
            done += n;
        }
        pos += size;
    }
    return done == len;
}

struct copy_ctx {
    uint8_t* to;
};
static int copy_part(pcap_data_t** link, uint32_t local, uint32_t n, uint32_t done, void* arg) {
    struct copy_ctx* c = arg;
    return ki_skb_copy_bits(*link, local, c->to + done, n) == 0;
}

void _pcap_copy_bits(const pcap_data_t* p, int32_t offset, void* to, uint32_t len) {
    uint8_t* out = to;
    if (offset < 0) {
        /* Into the MAC header in front of the first buffer's data. */
        uint32_t n = (uint32_t)-offset < len ? (uint32_t)-offset : len;
        ki_memcpy(out, p->data + offset, n);
        out += n;
        len -= n;
        offset = 0;
    }
    struct copy_ctx c = {out};
    pcap_data_t* first = (pcap_data_t*)p;
    walk(&first, (uint32_t)offset, len, copy_part, &c);
}

struct store_ctx {
    const uint8_t* from;
    uint8_t* last;
};
static int store_part(pcap_data_t** link, uint32_t local, uint32_t n, uint32_t done, void* arg) {
    struct store_ctx* c = arg;
    pcap_data_t* b = *link;
    if (ki_skb_headlen(b) < local + n) {
        /* The range reaches into paged data: a full private linear copy. */
        pcap_data_t* copy = ki_skb_copy(b, may_sleep());
        if (!copy) return 0;
        replace(link, copy);
    } else if (!make_private(link)) {
        return 0;
    }
    ki_memcpy((*link)->data + local, c->from + done, n);
    c->last = (*link)->data;
    return 1;
}

static uint8_t* store(pcap_data_t** link, int32_t offset, const void* from, uint32_t len) {
    const uint8_t* in = from;
    struct store_ctx c = {in, (*link)->data};
    if (offset < 0) {
        if (!make_private(link)) return NULL;
        uint32_t n = (uint32_t)-offset < len ? (uint32_t)-offset : len;
        ki_memcpy((*link)->data + offset, in, n);
        c.from = in + n;
        c.last = (*link)->data;
        len -= n;
        offset = 0;
    }
    if (len && !walk(link, (uint32_t)offset, len, store_part, &c)) return NULL;
    return c.last;
}

uint8_t* _pcap_store_bits(pcap_data_t** link, int32_t offset, const void* from, uint32_t len) {
    return store(link, offset, from, len);
}
uint8_t* _pcap_store_bits_writable(pcap_data_t** link, int32_t offset, const void* from, uint32_t len) {
    return store(link, offset, from, len);
}

/* The sum of the byte stream across the parts; a part that starts at an odd
 * position of the range has its bytes in the other lanes. */
struct sum_ctx {
    uint64_t sum;
    uint32_t at; /* position in the range */
};
static void sum_chunk(const uint8_t* bytes, uint32_t n, void* arg) {
    struct sum_ctx* c = arg;
    c->sum += ipcsum_at_offset(__cksum_partial(bytes, n), c->at);
    c->at += n;
}
static int sum_part(pcap_data_t** link, uint32_t local, uint32_t n, uint32_t done, void* arg) {
    (void)done;
    return ki_skb_walk(*link, local, n, sum_chunk, arg) == 0;
}

uint32_t _pcap_checksum_bits(const pcap_data_t* p, int32_t offset, uint32_t len) {
    struct sum_ctx c = {0, 0};
    pcap_data_t* first = (pcap_data_t*)p;
    walk(&first, (uint32_t)offset, len, sum_part, &c);
    while (c.sum >> 32) c.sum = (c.sum & 0xFFFFFFFFu) + (c.sum >> 32);
    uint32_t s = (uint32_t)c.sum;
    return (s & 0xFFFF) + (s >> 16);
}

pcap_data_t* _pcap_trim_packet(pcap_data_t** ref, uint32_t size) {
    uint32_t pos = 0;
    for (pcap_data_t** link = ref; *link; link = &(*link)->next) {
        int is_first = link == ref;
        uint32_t part = part_size(*link, is_first);
        if (size <= pos + part) {
            uint32_t keep = (is_first ? 0 : frag_ip_hlen(*link)) + (size - pos);
            while ((*link)->next) _pcap_free_data(&(*link)->next);
            if (!unshare(link)) return NULL;
            if (ki_pskb_trim(*link, keep)) return NULL;
            return *link;
        }
        pos += part;
    }
    return NULL;
}

pcap_data_t* pcap_glue_frags(pcap_data_t* p, uint32_t total, uint32_t head, uint32_t tail) {
    uint32_t size = _pcap_packet_size(p);
    pcap_data_t* g = ki_alloc_skb(ki_skb_headroom(p) + head + size + tail, may_sleep());
    if (!g) return NULL;
    ki_skb_reserve(g, ki_skb_headroom(p) + head);
    ki_memcpy(g->data - ki_skb_headroom(p), p->head, ki_skb_headroom(p));
    ki_skb_put(g, size);
    ki_skb_copy_header(g, p);
    _pcap_copy_bits(p, 0, g->data, size);
    uint8_t* ip = g->data;
    if (size >= 20) {
        ipcsum_set_be16(ip + 2, (uint16_t)total, ip + 10, 0);
        /* Keep the reserved and DF bits, clear MF and the offset. */
        ipcsum_set_be16(ip + 6, (uint16_t)(ki_load_be16(ip + 6) & 0xC000u), ip + 10, 0);
    }
    while (p) {
        pcap_data_t* next = p->next;
        p->next = NULL;
        ki_kfree_skb(p);
        p = next;
    }
    return g;
}

uint8_t* _pcap_try_linearize_header(pcap_data_t** ref, uint32_t n) {
    pcap_data_t* b = *ref;
    if (b->len < n) {
        uint32_t size = _pcap_packet_size(b);
        if (!b->next || size < n) return NULL;
        pcap_data_t* g = pcap_glue_frags(b, size, 0, 0);
        if (!g) return NULL;
        *ref = g;
        b = g;
    }
    if (ki_skb_headlen(b) < n) {
        if (ki_skb_shared(b)) {
            pcap_data_t* c = clone_of(b);
            if (!c) return NULL;
            if (!ki_pskb_pull_tail(c, n - ki_skb_headlen(c))) {
                ki_kfree_skb(c);
                return NULL;
            }
            replace(ref, c);
            b = c;
        } else if (!ki_pskb_pull_tail(b, n - ki_skb_headlen(b))) {
            return NULL;
        }
    }
    return b->data;
}

uint8_t* _pcap_try_linearize_header_writable(pcap_data_t** ref, uint32_t n) {
    return _pcap_try_linearize_header(ref, n);
}

/* Steps 2-5 of linearising, on the first buffer alone. */
static uint8_t* expand_single(pcap_data_t** ref, uint32_t a, int32_t b, int32_t c) {
    pcap_data_t* s = *ref;
    uint32_t bpos = b > 0 ? (uint32_t)b : 0, cpos = c > 0 ? (uint32_t)c : 0;
    if (s->data_len && (b > 0 || c > 0)) {
        pcap_data_t* copy = ki_skb_copy_expand(s, ki_skb_headroom(s) + bpos, cpos, may_sleep());
        if (!copy) return NULL;
        replace(ref, copy);
    } else if (s->data_len || !_pcap_header_is_writable(s)) {
        if (!make_private(ref) || ki_skb_linearize(*ref)) return NULL;
        if (b > 0 || c > 0) return expand_single(ref, a, b, c);
    } else {
        int32_t head_short = b - (usable_headroom(s) & ~3);
        int32_t tail_short = c - (int32_t)ki_skb_end_room(s);
        if (!unshare(ref)) return NULL;
        s = *ref;
        if (head_short > 0 || tail_short > 0 || ki_skb_cloned(s)) {
            if (ki_pskb_expand_head(s, head_short > 0 ? (uint32_t)head_short : 0,
                                    tail_short > 0 ? (uint32_t)tail_short : 0, may_sleep()))
                return NULL;
        }
    }
    s = *ref;
    if (b != 0) {
        /* The first a bytes and the MAC header move; the gap opens behind them. */
        ki_memmove(s->data - s->mac_len - b, s->data - s->mac_len, s->mac_len + a);
        move_headers(s, -b);
    }
    s->len += (uint32_t)(b + c);
    s->tail += (uint32_t)c;
    return s->data;
}

uint8_t* _pcap_linearize_packet(pcap_data_t** ref, uint32_t a, int32_t b, int32_t c) {
    if ((*ref)->next) {
        pcap_data_t* g =
            pcap_glue_frags(*ref, _pcap_packet_size(*ref), b > 0 ? (uint32_t)b : 0, c > 0 ? (uint32_t)c : 0);
        if (!g) return NULL;
        *ref = g;
    }
    return expand_single(ref, a, b, c);
}

uint8_t* _pcap_expand_header_net(pcap_data_t** ref, uint32_t a, int32_t b, int32_t c) {
    return expand_single(ref, a, b, c);
}

uint8_t* _pcap_pull_header_net_writable(pcap_data_t* s, uint32_t a, uint32_t bytes, uint32_t c) {
    ki_memmove(s->data - s->mac_len + bytes, s->data - s->mac_len, s->mac_len + a);
    move_headers(s, (int32_t)bytes);
    s->len -= bytes + c;
    s->tail -= c;
    return s->data;
}

uint8_t* _pcap_expand_header_net_tail(pcap_data_t** ref, uint32_t n) { return expand_single(ref, 0, 0, (int32_t)n); }

pcap_data_t* _pcap_pull_header_net_tail_writable(pcap_data_t* s, uint32_t n) {
    s->len -= n;
    s->tail -= n;
    return s;
}

uint8_t* __pcap_copy_header(const pcap_data_t* b, pcap_data_t** out, uint32_t h, uint32_t a, uint32_t t) {
    uint32_t room = h + max_u32(b->mac_len, link_room(b));
    pcap_data_t* n = ki_alloc_skb(room + a + t, may_sleep());
    if (!n) return NULL;
    ki_skb_reserve(n, room);
    ki_skb_put(n, a);
    ki_skb_copy_meta(n, b);
    ki_skb_reset_network_header(n);
    n->mac_header = n->network_header - (int32_t)b->mac_len;
    n->transport_header = b->transport_header < 0 ? -1 : n->network_header + (b->transport_header - b->network_header);
    n->csum_start = (uint32_t)n->network_header + (b->csum_start - (uint32_t)b->network_header);
    n->csum_offset = b->csum_offset;
    *out = n;
    return n->data;
}
