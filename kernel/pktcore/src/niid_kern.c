/* The interface table (see niid.h) and its procedure module "niid". Updates
 * build and free outside the write lock and only swap pointers under it. */
#include "pktcore/niid.h"

#include "ki/ki.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/pcap.h"
#include "pktcore/subsystems.h"

static niid_k_t* niid_db;
static uint32_t* local_addrs;
static uint32_t local_addr_count;
static uint32_t bind_on_all_interfaces;
static uint32_t eth_forward_count;
static ki_rwlock_t* niid_rwlock;

static int take(const uint8_t** cur, const uint8_t* end, uint32_t n) { return (uint32_t)(end - *cur) >= n; }

static uint32_t read_u32(const uint8_t** cur) {
    uint32_t v = ki_load_le32(*cur);
    *cur += 4;
    return v;
}

void free_imported_niid_k_slist(niid_k_t* list) {
    while (list) {
        niid_k_t* n = list->next;
        _ki_kfree(list->addrs);
        _ki_kfree(list->name);
        _ki_kfree(list);
        list = n;
    }
}

int import_niid_k_slist(const uint8_t** cursor, const uint8_t* end, niid_k_t** list) {
    const uint8_t* cur = *cursor;
    niid_k_t *head = NULL, **tail = &head;
    *list = NULL;
    if (!take(&cur, end, 4)) return 0;
    uint32_t count = read_u32(&cur);
    for (uint32_t i = 0; i < count; i++) {
        if (!take(&cur, end, 4)) goto fail;
        uint32_t a = read_u32(&cur);
        if (a > (uint32_t)(end - cur) / 4) goto fail;
        const uint8_t* addrs = cur;
        cur += 4u * a;
        if (!take(&cur, end, 4)) goto fail;
        uint32_t l = read_u32(&cur);
        if (!take(&cur, end, l)) goto fail;
        const uint8_t* name = cur;
        cur += l;
        if (!take(&cur, end, 1)) goto fail;
        uint8_t mode = *cur++;
        niid_k_t* n = _ki_kzalloc(sizeof *n, 1);
        if (!n) goto fail;
        *tail = n;
        tail = &n->next;
        n->mode = (int8_t)mode;
        n->addr_count = a;
        n->addrs = a ? _ki_kmalloc(4u * a, 1) : NULL;
        n->name = _ki_kmalloc(l + 1u, 1);
        if ((a && !n->addrs) || !n->name) goto fail;
        ki_memcpy(n->addrs, addrs, 4u * a);
        ki_memcpy(n->name, name, l);
        n->name[l] = 0;
    }
    *cursor = cur;
    *list = head;
    return 1;
fail:
    free_imported_niid_k_slist(head);
    return 0;
}

static uint32_t addr_key(const uint32_t* a) { return *a; }

/* Inserts keeping the array ascending and without repeats. */
static void insert_addr(uint32_t* arr, uint32_t* count, uint32_t addr) {
    uint32_t lo = 0, hi = *count;
    while (lo < hi) {
        uint32_t mid = (lo + hi) / 2;
        if (arr[mid] == addr) return;
        if (arr[mid] < addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    ki_memmove(arr + lo + 1, arr + lo, (*count - lo) * sizeof *arr);
    arr[lo] = addr;
    (*count)++;
}

/* The action of the entry at pos: capture with its mode bits and its index. */
static int32_t entry_action(const niid_k_t* n, int32_t pos) {
    return PCAP_ACTION_CAPTURE + ((n->mode & 3) << 16) + pos;
}

static int is_eth_forward(int32_t a) {
    return ((uint32_t)a & 0xFF000000u) == (uint32_t)PCAP_ACTION_CAPTURE && (a & PCAP_MODE_ETH_FORWARD) != 0;
}

static void swap_in(niid_k_t* list, uint32_t* addrs, uint32_t count, int set_bind, uint32_t bind) {
    uint32_t eth_forward = 0;
    int32_t pos = 0;
    for (const niid_k_t* n = list; n; n = n->next, pos++) eth_forward += is_eth_forward(entry_action(n, pos));
    _ki_write_lock_disable_irq(niid_rwlock);
    niid_k_t* old = niid_db;
    uint32_t* old_addrs = local_addrs;
    niid_db = list;
    local_addrs = addrs;
    local_addr_count = count;
    eth_forward_count = eth_forward;
    if (set_bind) bind_on_all_interfaces = bind;
    _ki_write_unlock_enable_irq(niid_rwlock);
    free_imported_niid_k_slist(old);
    _ki_kfree(old_addrs);
    pcap_reset();
    pcap_forward_hook_follow_table();
}

int niid_update(const uint8_t* in, uint32_t len) {
    const uint8_t* cur = in;
    niid_k_t* list;
    if (!import_niid_k_slist(&cur, in + len, &list)) return 0;
    if (cur != in + len) {
        free_imported_niid_k_slist(list);
        return 0;
    }
    uint32_t total = 0, count = 0;
    for (niid_k_t* n = list; n; n = n->next) total += n->addr_count;
    uint32_t* addrs = NULL;
    if (total) {
        addrs = _ki_kmalloc(total * sizeof *addrs, 1);
        if (!addrs) {
            free_imported_niid_k_slist(list);
            return 0;
        }
        for (niid_k_t* n = list; n; n = n->next)
            for (uint32_t i = 0; i < n->addr_count; i++) insert_addr(addrs, &count, addr_key(&n->addrs[i]));
    }
    swap_in(list, addrs, count, 0, 0);
    return 1;
}

static int niid_update_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    uint32_t len = kapi_ask_in_len(block);
    int ok = niid_update(kapi_ask_input(block), len);
    kapi_ask_set_answer_len(block, 0);
    return ok;
}

void niid_reset(int all_interfaces) { swap_in(NULL, NULL, 0, 1, all_interfaces ? 1u : 0u); }

int32_t pcap_wrap_query_interface_mapping(const ki_net_device_t* dev) {
    _ki_read_lock(niid_rwlock);
    int32_t a;
    if (!niid_db) {
        a = bind_on_all_interfaces ? PCAP_ACTION_CAPTURE : PCAP_ACTION_ACCEPT;
    } else {
        a = PCAP_ACTION_ACCEPT;
        int32_t pos = 0;
        for (niid_k_t* n = niid_db; n; n = n->next, pos++) {
            if (ki_strcmp(n->name, dev->name) == 0) {
                a = entry_action(n, pos);
                break;
            }
        }
    }
    _ki_read_unlock(niid_rwlock);
    return a;
}

int is_local_ipaddress(uint32_t addr) {
    _ki_read_lock(niid_rwlock);
    uint32_t lo = 0, hi = local_addr_count;
    int found = 0;
    while (lo < hi && !found) {
        uint32_t mid = (lo + hi) / 2;
        if (local_addrs[mid] == addr)
            found = 1;
        else if (local_addrs[mid] < addr)
            lo = mid + 1;
        else
            hi = mid;
    }
    _ki_read_unlock(niid_rwlock);
    return found;
}

uint32_t niid_local_addr_count(void) {
    _ki_read_lock(niid_rwlock);
    uint32_t n = local_addr_count;
    _ki_read_unlock(niid_rwlock);
    return n;
}

uint32_t niid_eth_forward_count(void) {
    if (!niid_rwlock) return 0;
    _ki_read_lock(niid_rwlock);
    uint32_t n = eth_forward_count;
    _ki_read_unlock(niid_rwlock);
    return n;
}

static const exported_proc_info_t niid_procs[] = {
    {"niid_update_wrapper", 0, KERN_PROC(niid_update_wrapper)},
};
static const exported_module_t niid_module = {"niid", 1, niid_procs};

int mrv_niid_init(int all_interfaces) {
    if (!_ki_rwlock_alloc(&niid_rwlock, 1)) return 0;
    if (!kern_wrap_expose_module(&niid_module)) {
        _ki_rwlock_free(niid_rwlock);
        niid_rwlock = NULL;
        return 0;
    }
    niid_db = NULL;
    local_addrs = NULL;
    local_addr_count = 0;
    eth_forward_count = 0;
    bind_on_all_interfaces = all_interfaces ? 1u : 0u;
    return 1;
}

void mrv_niid_fini(void) {
    if (!niid_rwlock) return;
    free_imported_niid_k_slist(niid_db);
    _ki_kfree(local_addrs);
    niid_db = NULL;
    local_addrs = NULL;
    local_addr_count = 0;
    eth_forward_count = 0;
    _ki_rwlock_free(niid_rwlock);
    niid_rwlock = NULL;
}
