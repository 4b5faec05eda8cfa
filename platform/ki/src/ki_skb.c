/* Socket buffers (see ki_skb.h). */
#include "ki/ki_skb.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "ki_internal.h"

/* Buffers, their data and their pages come from memory caches of their own,
 * as the kernel's do: once traffic runs, a packet costs no call into the C
 * heap. Data objects are the shared info followed by the data, in size
 * classes; larger ones come from the heap. Data is not cleared. */
static const uint32_t k_data_classes[] = {256, 512, 1024, 2048, 4096, 8192, 16384, 32768, 66560, 131072};
#define DATA_CLASSES (sizeof k_data_classes / sizeof k_data_classes[0])
#define DATA_HEAP 0xFF

static ki_kmem_cache_t* g_head_cache;
static ki_kmem_cache_t* g_page_cache;
static ki_kmem_cache_t* g_data_cache[DATA_CLASSES];

/* Made once at start, before any test can inject a fault; a cache that could
 * not be made leaves its objects to the heap. */
__attribute__((constructor)) static void caches_setup(void) {
    g_head_cache = ki_kmem_cache_create("skbuff_head_cache", sizeof(ki_skb_t), 64);
    g_page_cache = ki_kmem_cache_create("skbuff_pages", sizeof(ki_page_t), 64);
    for (unsigned i = 0; i < DATA_CLASSES; i++) {
        char name[32];
        snprintf(name, sizeof name, "size-%u", k_data_classes[i]);
        g_data_cache[i] = ki_kmem_cache_create(name, k_data_classes[i], 64);
    }
}

static ki_skb_t* head_alloc(int may_sleep) {
    if (may_sleep) KI_SLEEP_CHECK();
    ki_skb_t* s;
    if (g_head_cache)
        s = ki_kmem_cache_alloc(g_head_cache, 0);
    else
        s = ki_alloc_fault_fires() ? NULL : malloc(sizeof *s);
    if (s) memset(s, 0, sizeof *s);
    return s;
}

static void head_free(ki_skb_t* s) {
    if (g_head_cache)
        ki_kmem_cache_free(g_head_cache, s);
    else
        free(s);
}

/* Shared info and size bytes of data behind it; *cap gets the data room. */
static ki_skb_shinfo_t* data_alloc(uint32_t size, int may_sleep, uint32_t* cap) {
    if (may_sleep) KI_SLEEP_CHECK();
    uint64_t need = (uint64_t)sizeof(ki_skb_shinfo_t) + (size ? size : 1);
    unsigned cls = 0;
    while (cls < DATA_CLASSES && k_data_classes[cls] < need) cls++;
    ki_skb_shinfo_t* sh;
    if (cls < DATA_CLASSES && g_data_cache[cls]) {
        sh = ki_kmem_cache_alloc(g_data_cache[cls], 0);
    } else {
        cls = DATA_HEAP;
        sh = ki_alloc_fault_fires() ? NULL : malloc((size_t)need);
    }
    if (!sh) return NULL;
    memset(sh, 0, sizeof *sh);
    sh->cls = (uint8_t)cls;
    sh->head = (uint8_t*)(sh + 1);
    *cap = cls == DATA_HEAP ? (uint32_t)(need - sizeof *sh) : k_data_classes[cls] - (uint32_t)sizeof *sh;
    return sh;
}

static void data_free(ki_skb_shinfo_t* sh) {
    if (sh->cls == DATA_HEAP)
        free(sh);
    else
        ki_kmem_cache_free(g_data_cache[sh->cls], sh);
}

static ki_page_t* page_alloc(void) {
    if (g_page_cache) return ki_kmem_cache_alloc(g_page_cache, 0);
    return ki_alloc_fault_fires() ? NULL : malloc(sizeof(ki_page_t));
}

static void page_put(ki_page_t* p) {
    if (!p || __atomic_sub_fetch(&p->refs, 1, __ATOMIC_SEQ_CST) != 0) return;
    if (g_page_cache)
        ki_kmem_cache_free(g_page_cache, p);
    else
        free(p);
}

static void shinfo_put(ki_skb_shinfo_t* sh) {
    if (__atomic_sub_fetch(&sh->dataref, 1, __ATOMIC_SEQ_CST) != 0) return;
    for (uint32_t i = 0; i < sh->nr_frags; i++) page_put(sh->frags[i].page);
    data_free(sh);
}

void ki_skb_data_put(ki_skb_shinfo_t* sh) { shinfo_put(sh); }

ki_skb_t* ki_alloc_skb(uint32_t size, int may_sleep) {
    ki_skb_t* s = head_alloc(may_sleep);
    uint32_t cap = 0;
    ki_skb_shinfo_t* sh = s ? data_alloc(size, may_sleep, &cap) : NULL;
    if (!sh) {
        if (s) head_free(s);
        return NULL;
    }
    sh->dataref = 1;
    s->users = 1;
    s->head = s->data = sh->head;
    s->end = size; /* the room asked for, as the kernel of the platform gives it */
    s->mac_header = s->network_header = s->transport_header = -1;
    s->shinfo = sh;
    s->truesize = cap + (uint32_t)sizeof *s;
    return s;
}

void ki_kfree_skb(ki_skb_t* s) {
    if (!s) return;
    if (__atomic_sub_fetch(&s->users, 1, __ATOMIC_SEQ_CST) != 0) return;
    if (s->destructor) s->destructor(s);
    shinfo_put(s->shinfo);
    head_free(s);
}

ki_skb_t* ki_skb_get(ki_skb_t* s) {
    __atomic_add_fetch(&s->users, 1, __ATOMIC_SEQ_CST);
    return s;
}

ki_skb_t* ki_skb_clone(ki_skb_t* s, int may_sleep) {
    ki_skb_t* c = head_alloc(may_sleep);
    if (!c) return NULL;
    *c = *s;
    c->next = NULL;
    c->users = 1;
    c->cloned = s->cloned = 1;
    c->destructor = NULL;
    c->nf_owner = NULL;
    __atomic_add_fetch(&s->shinfo->dataref, 1, __ATOMIC_SEQ_CST);
    return c;
}

void ki_skb_copy_meta(ki_skb_t* to, const ki_skb_t* from) {
    to->mac_len = from->mac_len;
    to->protocol = from->protocol;
    to->ip_summed = from->ip_summed;
    to->mark = from->mark;
    to->priority = from->priority;
    to->dev = from->dev;
    to->dst = from->dst;
}

void ki_skb_copy_header(ki_skb_t* to, const ki_skb_t* from) {
    int32_t shift = (int32_t)ki_skb_headroom(to) - (int32_t)ki_skb_headroom(from);
    ki_skb_copy_meta(to, from);
    to->csum_start = from->csum_start + (uint32_t)shift;
    to->csum_offset = from->csum_offset;
    to->mac_header = from->mac_header < 0 ? -1 : from->mac_header + shift;
    to->network_header = from->network_header < 0 ? -1 : from->network_header + shift;
    to->transport_header = from->transport_header < 0 ? -1 : from->transport_header + shift;
    to->shinfo->gso_size = from->shinfo->gso_size;
    to->shinfo->gso_segs = from->shinfo->gso_segs;
    to->vlan_tci = from->vlan_tci;
}

ki_skb_t* ki_skb_copy_expand(const ki_skb_t* s, uint32_t headroom, uint32_t tailroom, int may_sleep) {
    ki_skb_t* c = ki_alloc_skb(headroom + s->len + tailroom, may_sleep);
    if (!c) return NULL;
    ki_skb_reserve(c, headroom);
    /* The room in front (MAC header included) comes along. */
    uint32_t front = ki_skb_headroom(s) < headroom ? ki_skb_headroom(s) : headroom;
    memcpy(c->data - front, s->data - front, front);
    ki_skb_put(c, s->len);
    ki_skb_copy_bits(s, 0, c->data, s->len);
    ki_skb_copy_header(c, s);
    return c;
}

ki_skb_t* ki_skb_copy(const ki_skb_t* s, int may_sleep) {
    return ki_skb_copy_expand(s, ki_skb_headroom(s), ki_skb_end_room(s), may_sleep);
}

int ki_pskb_expand_head(ki_skb_t* s, uint32_t nhead, uint32_t ntail, int may_sleep) {
    uint32_t size = nhead + s->end + ntail, cap = 0;
    ki_skb_shinfo_t* sh = data_alloc(size, may_sleep, &cap);
    if (!sh) return -12;
    uint8_t* head = sh->head;
    uint8_t cls = sh->cls;
    memcpy(head + nhead, s->head, s->tail);
    *sh = *s->shinfo;
    sh->dataref = 1;
    sh->head = head;
    sh->cls = cls;
    (void)cap;
    for (uint32_t i = 0; i < sh->nr_frags; i++) __atomic_add_fetch(&sh->frags[i].page->refs, 1, __ATOMIC_SEQ_CST);
    uint32_t data_off = (uint32_t)(s->data - s->head);
    shinfo_put(s->shinfo);
    s->shinfo = sh;
    s->head = head;
    s->data = head + nhead + data_off;
    s->tail += nhead;
    s->end = size;
    if (s->mac_header >= 0) s->mac_header += (int32_t)nhead;
    if (s->network_header >= 0) s->network_header += (int32_t)nhead;
    if (s->transport_header >= 0) s->transport_header += (int32_t)nhead;
    s->csum_start += nhead;
    s->cloned = 0;
    s->truesize += nhead + ntail;
    return 0;
}

int ki_skb_walk(const ki_skb_t* s, uint32_t offset, uint32_t len, ki_skb_chunk_fn fn, void* arg) {
    if (offset > s->len || len > s->len - offset) return -14;
    uint32_t hl = ki_skb_headlen(s);
    if (offset < hl) {
        uint32_t n = hl - offset < len ? hl - offset : len;
        fn(s->data + offset, n, arg);
        len -= n;
        offset += n;
    }
    uint32_t pos = hl;
    for (uint32_t i = 0; i < s->shinfo->nr_frags && len; i++) {
        const ki_skb_frag_t* f = &s->shinfo->frags[i];
        if (offset < pos + f->size) {
            uint32_t in = offset - pos;
            uint32_t n = f->size - in < len ? f->size - in : len;
            fn(f->page->bytes + f->off + in, n, arg);
            len -= n;
            offset += n;
        }
        pos += f->size;
    }
    return 0;
}

struct csum_walk {
    uint64_t sum;
    uint32_t pos;
};

static void csum_chunk(const uint8_t* p, uint32_t n, void* arg) {
    struct csum_walk* w = arg;
    if (n && (w->pos & 1)) {
        w->sum += p[0];
        p++;
        n--;
        w->pos++;
    }
    for (; n >= 2; n -= 2, p += 2, w->pos += 2) w->sum += (uint32_t)(p[0] << 8 | p[1]);
    if (n) {
        w->sum += (uint32_t)p[0] << 8;
        w->pos++;
    }
}

uint16_t ki_skb_checksum(const ki_skb_t* s, uint32_t offset, uint32_t len, uint32_t initial) {
    struct csum_walk w = {initial, 0};
    ki_skb_walk(s, offset, len, csum_chunk, &w);
    while (w.sum >> 16) w.sum = (w.sum & 0xFFFF) + (w.sum >> 16);
    return (uint16_t)~w.sum;
}

static void copy_chunk(const uint8_t* p, uint32_t n, void* arg) {
    uint8_t** out = arg;
    memcpy(*out, p, n);
    *out += n;
}

int ki_skb_copy_bits(const ki_skb_t* s, uint32_t offset, void* to, uint32_t len) {
    uint8_t* out = to;
    return ki_skb_walk(s, offset, len, copy_chunk, &out);
}

uint8_t* ki_pskb_pull_tail(ki_skb_t* s, uint32_t delta) {
    if (delta > s->data_len) return NULL;
    if (ki_skb_end_room(s) < delta || ki_skb_cloned(s)) {
        uint32_t more = ki_skb_end_room(s) < delta ? delta - ki_skb_end_room(s) + 128 : 0;
        /* Never sleeps, as the kernel's pull, which the hooks use too. */
        if (ki_pskb_expand_head(s, 0, more, 0)) return NULL;
    }
    if (ki_skb_copy_bits(s, ki_skb_headlen(s), s->head + s->tail, delta)) return NULL;
    /* Drop what was pulled from the front of the pages. */
    uint32_t left = delta, k = 0;
    ki_skb_shinfo_t* sh = s->shinfo;
    for (uint32_t i = 0; i < sh->nr_frags; i++) {
        ki_skb_frag_t f = sh->frags[i];
        if (left >= f.size) {
            left -= f.size;
            page_put(f.page);
            continue;
        }
        f.off += left;
        f.size -= left;
        left = 0;
        sh->frags[k++] = f;
    }
    sh->nr_frags = k;
    s->tail += delta;
    s->data_len -= delta;
    return s->head + s->tail;
}

int ki_skb_linearize(ki_skb_t* s) { return s->data_len == 0 || ki_pskb_pull_tail(s, s->data_len) ? 0 : -12; }

int ki_pskb_trim(ki_skb_t* s, uint32_t len) {
    if (len >= s->len) return 0;
    if (ki_skb_cloned(s) && ki_pskb_expand_head(s, 0, 0, 0)) return -12;
    uint32_t hl = ki_skb_headlen(s);
    ki_skb_shinfo_t* sh = s->shinfo;
    if (len <= hl) {
        for (uint32_t i = 0; i < sh->nr_frags; i++) page_put(sh->frags[i].page);
        sh->nr_frags = 0;
        s->data_len = 0;
        s->len = len;
        s->tail = (uint32_t)(s->data - s->head) + len;
        return 0;
    }
    uint32_t keep = len - hl, k = 0;
    for (uint32_t i = 0; i < sh->nr_frags; i++) {
        if (keep == 0) {
            page_put(sh->frags[i].page);
            continue;
        }
        if (sh->frags[i].size > keep) sh->frags[i].size = keep;
        keep -= sh->frags[i].size;
        sh->frags[k++] = sh->frags[i];
    }
    sh->nr_frags = k;
    s->data_len = len - hl;
    s->len = len;
    return 0;
}

int ki_skb_add_frag(ki_skb_t* s, const void* bytes, uint32_t n) {
    const uint8_t* b = bytes;
    while (n) {
        if (s->shinfo->nr_frags == KI_SKB_MAX_FRAGS) return -12;
        KI_SLEEP_CHECK();
        ki_page_t* p = page_alloc();
        if (!p) return -12;
        p->refs = 1;
        uint32_t chunk = n < KI_PAGE_SIZE ? n : KI_PAGE_SIZE;
        memcpy(p->bytes, b, chunk);
        s->shinfo->frags[s->shinfo->nr_frags++] = (ki_skb_frag_t){p, 0, chunk};
        s->len += chunk;
        s->data_len += chunk;
        s->truesize += KI_PAGE_SIZE;
        b += chunk;
        n -= chunk;
    }
    return 0;
}
