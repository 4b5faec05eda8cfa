/* The local default policy and cluster role, with the procedure module
 * "ldef". Setting the policy only records it: it takes effect when the
 * daemon goes away (mrv_ldef_load). */
#include "pktcore/ldef.h"

#include "ki/ki.h"
#include "pktcore/filt_alt.h"
#include "pktcore/kern_wrap.h"
#include "pktcore/niid.h"
#include "pktcore/subsystems.h"

static uint32_t g_policy = LDEF_PASS;
static ki_mutex_t* g_policy_lock;
static volatile uint8_t g_active; /* 1 active, 0 passive */
static filt_t* g_ddp_filters[2];

/* Element bounds: u32 address, u16 port, u8, u8 protocol (host order). */
static void put_bound(uint8_t* p, uint32_t addr, uint16_t port, uint8_t b, uint8_t proto) {
    ki_store_le32(p, addr);
    p[4] = (uint8_t)port;
    p[5] = (uint8_t)(port >> 8);
    p[6] = b;
    p[7] = proto;
}

typedef struct {
    uint16_t lo_port, hi_port;
    uint8_t lo_b, hi_b;
} ddp_elem_t;

static const struct {
    const char* name;
    ddp_elem_t elem[2];
} k_ddp_filters[2] = {
    {"ddp pass boot clnt", {{0, 0xFFFF, 0, 0xFF}, {68, 68, 0, 0}}},
    {"ddp pass boot serv", {{67, 67, 0, 0}, {0, 0xFFFF, 0, 0xFF}}},
};

static void ddp_desc(int which, uint8_t desc[DDP_FILTER_DESC_SIZE]) {
    ki_store_le32(desc, 1);     /* action */
    ki_store_le32(desc + 4, 2); /* elements */
    for (int e = 0; e < 2; e++) {
        const ddp_elem_t* el = &k_ddp_filters[which].elem[e];
        put_bound(desc + 8 + 16 * e, 0, el->lo_port, el->lo_b, 17);
        put_bound(desc + 16 + 16 * e, 0xFFFFFFFFu, el->hi_port, el->hi_b, 17);
    }
}

static int add_ddp_filters(void) {
    for (int i = 0; i < 2; i++) {
        uint8_t desc[DDP_FILTER_DESC_SIZE];
        ddp_desc(i, desc);
        g_ddp_filters[i] = _filt_alt_add_ddp_filter(desc, k_ddp_filters[i].name);
        if (!g_ddp_filters[i]) return 0;
    }
    return 1;
}

void mrv_ldef_unload(void) {
    for (int i = 0; i < 2; i++) {
        if (g_ddp_filters[i]) _filt_alt_kill_ddp_filter(g_ddp_filters[i]);
        g_ddp_filters[i] = NULL;
    }
}

static uint32_t policy_now(void) {
    _ki_mutex_enter(g_policy_lock);
    uint32_t p = g_policy;
    _ki_mutex_exit(g_policy_lock);
    return p;
}

uint32_t mrv_ldef_policy(void) { return policy_now(); }

int mrv_ldef_init_policy(uint32_t policy) {
    _ki_mutex_enter(g_policy_lock);
    g_policy = policy;
    _ki_mutex_exit(g_policy_lock);
    if (policy == LDEF_DROP && !add_ddp_filters()) {
        mrv_ldef_unload();
        return 0;
    }
    return 1;
}

void mrv_ldef_load(void) {
    uint32_t policy = policy_now();
    _filt_kill_filters(1);
    kill_all_eth_filters();
    mrv_sadb_clear();
    /* The filters just killed included ours. */
    g_ddp_filters[0] = g_ddp_filters[1] = NULL;
    if (policy == LDEF_DROP) add_ddp_filters();
    niid_reset(policy != LDEF_PASS);
}

static int ldef_set_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 4) return 0;
    uint32_t code = ki_load_le32(kapi_ask_input(block));
    if (code > LDEF_PASS) return 0;
    _ki_mutex_enter(g_policy_lock);
    g_policy = code;
    _ki_mutex_exit(g_policy_lock);
    kapi_ask_set_answer_len(block, 0);
    return 1;
}

static int ldef_get_wrapper(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    if (kapi_ask_in_len(block) != 0 || kapi_ask_answer_room(block) < 4) return 0;
    ki_store_le32(kapi_ask_answer(block), policy_now());
    kapi_ask_set_answer_len(block, 4);
    return 1;
}

static int ha_set_active(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    kapi_ask_set_answer_len(block, 0);
    g_active = 1;
    return 1;
}

static int ha_set_passive(kapi_channel_t* ch, uint8_t* block, const exported_proc_info_t* p) {
    (void)ch;
    (void)p;
    kapi_ask_set_answer_len(block, 0);
    g_active = 0;
    return 1;
}

int pktcore_disp_ha_is_passive(void) { return g_active == 0; }

static const exported_proc_info_t ldef_procs[] = {
    {"ldef_set_wrapper", 0, KERN_PROC(ldef_set_wrapper)},
    {"ldef_get_wrapper", 0, KERN_PROC(ldef_get_wrapper)},
    {"pktcore_disp_ha_set_active", 0, KERN_PROC(ha_set_active)},
    {"pktcore_disp_ha_set_passive", 0, KERN_PROC(ha_set_passive)},
};
static const exported_module_t ldef_module = {"ldef", 4, ldef_procs};

int mrv_ldef_init(void) {
    g_active = 0;
    if (!_ki_mutex_alloc(&g_policy_lock)) return 0;
    if (!kern_wrap_expose_module(&ldef_module)) {
        _ki_mutex_free(g_policy_lock);
        g_policy_lock = NULL;
        return 0;
    }
    return 1;
}

void mrv_ldef_fini(void) {
    mrv_ldef_unload();
    _ki_mutex_free(g_policy_lock);
    g_policy_lock = NULL;
}
