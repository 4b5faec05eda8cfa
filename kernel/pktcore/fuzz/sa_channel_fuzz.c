/* Any call of the SA database's daemon procedures (module mrv_sa) on the
 * channel, as the module's call dispatch hands it over: byte 0 picks the
 * procedure, bytes 1-2 the output capacity, the rest is the input (kills by
 * index, SPI or SPI and peer, reference deletes, queries, peer moves, ports).
 * Every input meets the same database: two inbound ESP SAs and an IPComp
 * one under two IKE SA references; a timer run follows the call, and the
 * database is cleared and must be empty afterwards. */
#include "../src/sadb_internal.h"
#include "pktcore/kapi_kernel.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/sa_lifetime.h"
#include "sa_fuzz_common.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static uint32_t g_id, g_count;
static uint64_t g_null1, g_null2, g_lzs;

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    if (!sa_fuzz_load()) return -1;
    g_null1 = sa_fuzz_open_builtin(CP_ALG_NULL);
    g_null2 = sa_fuzz_open_builtin(CP_ALG_NULL);
    g_lzs = sa_fuzz_open_builtin(CP_ALG_LZS);
    if (!g_null1 || !g_null2 || !g_lzs) return -1;
    const exported_modules_t* list = kern_wrap_exported_modules();
    for (uint32_t i = 0; i < list->count; i++) {
        if (ki_strcmp(list->modules[i]->name, "mrv_sa") == 0) {
            g_id = i;
            g_count = list->modules[i]->proc_count;
        }
    }
    return g_count ? 0 : -1;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 3) return 0;
    uint32_t pick = data[0] % g_count;
    uint32_t in_len = (uint32_t)(size - 3);
    uint32_t capacity = ki_load_le16(data + 1);
    if (capacity < in_len) capacity = in_len; /* the channel refuses less before any procedure */
    sa_writer_t w;
    uint32_t leader = SA_F_LEADER | (2u << SA_F_INTEG_SHIFT);
    sa_fuzz_inbound(&w, '2', leader, 0, 1, 0x11, 16, 16, 12, g_null1, g_null2);
    mrv_sadb_add_sa(w.b, w.n);
    sa_fuzz_inbound(&w, '2', leader | SA_F_FLOATING | (8u << SA_F_UDP_SHIFT), 0, 2, 0x12, 16, 16, 12, g_null1, g_null2);
    mrv_sadb_add_sa(w.b, w.n);
    sa_fuzz_inbound(&w, 'l', SA_F_LEADER, 0, 3, 0x13, 0, 0, 0, g_lzs, 0);
    mrv_sadb_add_sa(w.b, w.n);
    /* As the channel allocates it: the head, the capacity and one byte. */
    uint8_t* block = _ki_kmalloc(KAPI_ASK_HEAD + capacity + 1, 1);
    if (block) {
        ki_store_le32(block, g_id | pick << 16);
        ki_store_le32(block + 4, in_len);
        ki_store_le32(block + 8, capacity);
        if (in_len) ki_memcpy(block + KAPI_ASK_HEAD, data + 3, in_len);
        if (kapi_kernel_on_ask(NULL, block) && ki_load_le32(block) > capacity + 8) __builtin_trap();
        _ki_kfree(block);
    }
    lifetime_timer(ki_kgetseconds() + (in_len ? data[3] : 0));
    mrv_sadb_clear();
    if (sadb_context_count() || sadb_ike_sa_count()) __builtin_trap(); /* whatever the call made is gone */
    return 0;
}
