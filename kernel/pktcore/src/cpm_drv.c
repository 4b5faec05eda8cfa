/* The kernel crypto provider's tables: the kernel plug-ins with their
 * registered entry points, and the live instances by handle. */
#include "cpm_internal.h"
#include "pktcore/kdisp.h"

enum { ENTRY_OPEN, ENTRY_REOPEN, ENTRY_CLOSE, ENTRY_TRANSFORM, ENTRY_INVERSE, ENTRY_KINDS };

typedef struct cp_entry {
    struct cp_entry* next;
    uint32_t id;
    int kind;
    void (*fn)(void);
} cp_entry_t;

struct cp_kplugin {
    cp_kplugin_t* next;
    uint32_t id;
    cp_kplugin_ops_t ops;
    ki_atomic_t use_count;
    cp_entry_t* entries;
};

/* Live instances: slot index in the low 20 bits of a handle (plus one, so
 * that no handle is 0), the slot's generation above them. */
#define HANDLE_INDEX_BITS 20u
#define HANDLE_INDEX_MASK ((1u << HANDLE_INDEX_BITS) - 1u)
#define HANDLE_GEN_MASK 0xFFFu

typedef struct inst_slot {
    CP_KALG* alg;
    uint32_t gen;
    uint32_t next_free; /* while free: the next free slot's index plus one, 0 for none */
} inst_slot_t;

static ki_spin_t* g_lock;
static cp_kplugin_t* g_plugins;
static uint32_t g_next_id = 1;
static inst_slot_t* g_slots;
static uint32_t g_slot_count;
static uint32_t g_live;
/* The free slots, first freed first reused (index plus one, 0 for none):
 * an open takes one without walking the live instances, and a slot's
 * generation advances as slowly as the table allows. */
static uint32_t g_free_head, g_free_tail;

static void free_slot_push(uint32_t idx) {
    g_slots[idx].next_free = 0;
    if (g_free_tail)
        g_slots[g_free_tail - 1].next_free = idx + 1;
    else
        g_free_head = idx + 1;
    g_free_tail = idx + 1;
}

int cpm_tables_init(void) {
    if (!g_lock && !_ki_spin_lock_alloc(&g_lock, 1)) return 0;
    return 1;
}

void cpm_tables_fini(void) {
    /* Instances still open when the module goes are closed with it. */
    for (uint32_t i = 0; i < g_slot_count; i++)
        if (g_slots[i].alg) CP_Close(g_slots[i].alg);
    _ki_kfree(g_slots);
    g_slots = NULL;
    g_slot_count = g_live = 0;
    g_free_head = g_free_tail = 0;
}

static uint32_t new_id(void) {
    uint32_t id = g_next_id++;
    if (g_next_id == 0) g_next_id = 1;
    return id;
}

int cpm_register_plugin(const cp_kplugin_ops_t* ops, cp_kplugin_t** out, uint64_t* owner_id) {
    if (!g_lock && !cpm_tables_init()) return 0;
    cp_kplugin_t* p = _ki_kzalloc(sizeof *p, 1);
    if (!p) return 0;
    p->ops = *ops;
    KI_ATOMIC_SET(&p->use_count, 0);
    _ki_spin_lock(g_lock);
    p->id = new_id();
    p->next = g_plugins;
    g_plugins = p;
    _ki_spin_unlock(g_lock);
    *out = p;
    *owner_id = p->id;
    return 1;
}

int cpm_register_entries(cp_kplugin_t* plugin, const cp_kalg_entries_t* e, uint64_t slots[6]) {
    void (*fns[ENTRY_KINDS])(void) = {(void (*)(void))e->open, (void (*)(void))e->reopen, (void (*)(void))e->close,
                                      (void (*)(void))e->transform, (void (*)(void))e->inverse};
    cp_entry_t* made[ENTRY_KINDS] = {0};
    for (int k = 0; k < ENTRY_KINDS; k++) {
        if (!fns[k] || !(made[k] = _ki_kzalloc(sizeof *made[k], 1))) {
            for (int j = 0; j < k; j++) _ki_kfree(made[j]);
            return 0;
        }
    }
    _ki_spin_lock(g_lock);
    for (int k = 0; k < ENTRY_KINDS; k++) {
        made[k]->id = new_id();
        made[k]->kind = k;
        made[k]->fn = fns[k];
        made[k]->next = plugin->entries;
        plugin->entries = made[k];
        slots[k] = made[k]->id;
    }
    slots[5] = plugin->id;
    _ki_spin_unlock(g_lock);
    return 1;
}

uint32_t cpm_plugin_use_count(const cp_kplugin_t* plugin) {
    return (uint32_t)KI_ATOMIC_GET(&((cp_kplugin_t*)plugin)->use_count);
}

int cpm_unregister_plugin(cp_kplugin_t* plugin) {
    _ki_spin_lock(g_lock);
    if (KI_ATOMIC_GET(&plugin->use_count) != 0) {
        _ki_spin_unlock(g_lock);
        return 0;
    }
    for (cp_kplugin_t** pp = &g_plugins; *pp; pp = &(*pp)->next) {
        if (*pp == plugin) {
            *pp = plugin->next;
            break;
        }
    }
    _ki_spin_unlock(g_lock);
    while (plugin->entries) {
        cp_entry_t* e = plugin->entries;
        plugin->entries = e->next;
        _ki_kfree(e);
    }
    _ki_kfree(plugin);
    return 1;
}

/* The use count is taken when an open resolves the plug-in's entries (under
 * the table lock, so that the plug-in cannot go in between); the pin hook
 * runs once the instance is open. */
void cpm_plugin_pin(cp_kplugin_t* p) {
    if (p->ops.pin) p->ops.pin();
}

void cpm_plugin_unpin(cp_kplugin_t* p) {
    if (p->ops.unpin) p->ops.unpin();
    KI_ATOMIC_DEC(&p->use_count);
}

/* Gives back the use count of an open that failed. */
void cpm_plugin_release(cp_kplugin_t* p) { KI_ATOMIC_DEC(&p->use_count); }

/* Resolves the six slots of an open request: five entries of one plug-in,
 * each of its own kind, and that plug-in's owner id; takes one use count on
 * the plug-in. 1, or 0. */
int cpm_resolve_entries(const uint64_t slots[6], cp_kalg_entries_t* out, cp_kplugin_t** plugin) {
    int ok = 0;
    for (int k = 0; k < 6; k++)
        if (slots[k] == 0 || slots[k] > 0xFFFFFFFFu) return 0;
    _ki_spin_lock(g_lock);
    cp_kplugin_t* p = g_plugins;
    while (p && p->id != (uint32_t)slots[5]) p = p->next;
    if (p) {
        void (*fns[ENTRY_KINDS])(void) = {0};
        int found = 0;
        /* An open resolves all five of one plug-in's hundreds of entries:
         * the search stops once it has them. */
        for (cp_entry_t* e = p->entries; e && found < ENTRY_KINDS; e = e->next) {
            const int k = e->kind;
            if (k >= 0 && k < ENTRY_KINDS && e->id == (uint32_t)slots[k] && !fns[k]) {
                fns[k] = e->fn;
                found++;
            }
        }
        if (found == ENTRY_KINDS) {
            out->open = (cp_kopen_fn)fns[ENTRY_OPEN];
            out->reopen = (cp_kopen_fn)fns[ENTRY_REOPEN];
            out->close = (cp_kclose_fn)fns[ENTRY_CLOSE];
            out->transform = (cp_ktransform_fn)fns[ENTRY_TRANSFORM];
            out->inverse = (cp_ktransform_fn)fns[ENTRY_INVERSE];
            KI_ATOMIC_INC(&p->use_count);
            *plugin = p;
            ok = 1;
        }
    }
    _ki_spin_unlock(g_lock);
    return ok;
}

/* Enters an opened instance into the table with the user handle's reference. 1, or 0. */
int cpm_instance_add(CP_KALG* alg) {
    _ki_spin_lock(g_lock);
    if (!g_free_head) {
        uint32_t count = g_slot_count ? g_slot_count * 2 : 64;
        if (count > HANDLE_INDEX_MASK) count = HANDLE_INDEX_MASK;
        if (count <= g_slot_count) {
            _ki_spin_unlock(g_lock);
            return 0;
        }
        inst_slot_t* grown = _ki_kzalloc(count * sizeof *grown, 0);
        if (!grown) {
            _ki_spin_unlock(g_lock);
            return 0;
        }
        if (g_slots) ki_memcpy(grown, g_slots, g_slot_count * sizeof *grown);
        _ki_kfree(g_slots);
        g_slots = grown;
        for (uint32_t i = g_slot_count; i < count; i++) free_slot_push(i);
        g_slot_count = count;
    }
    const uint32_t idx = g_free_head - 1;
    inst_slot_t* s = &g_slots[idx];
    g_free_head = s->next_free;
    if (!g_free_head) g_free_tail = 0;
    s->gen = (s->gen + 1) & HANDLE_GEN_MASK;
    s->alg = alg;
    KI_ATOMIC_SET(&alg->refs, 1);
    KI_ATOMIC_SET(&alg->user_open, 1);
    alg->handle = (uint64_t)((s->gen << HANDLE_INDEX_BITS) | (idx + 1));
    g_live++;
    _ki_spin_unlock(g_lock);
    return 1;
}

static inst_slot_t* slot_of(uint64_t handle) {
    if (handle > 0xFFFFFFFFu) return NULL;
    uint32_t idx = ((uint32_t)handle & HANDLE_INDEX_MASK);
    uint32_t gen = ((uint32_t)handle >> HANDLE_INDEX_BITS) & HANDLE_GEN_MASK;
    if (idx == 0 || idx > g_slot_count) return NULL;
    inst_slot_t* s = &g_slots[idx - 1];
    return s->alg && s->gen == gen ? s : NULL;
}

CP_KALG* cpm_instance_get(uint64_t handle) {
    if (!g_lock) return NULL;
    _ki_spin_lock(g_lock);
    inst_slot_t* s = slot_of(handle);
    CP_KALG* alg = s ? s->alg : NULL;
    if (alg) KI_ATOMIC_INC(&alg->refs);
    _ki_spin_unlock(g_lock);
    return alg;
}

void cpm_instance_put(CP_KALG* alg) {
    if (!alg) return;
    _ki_spin_lock(g_lock);
    int last = KI_ATOMIC_DEC_AND_TEST(&alg->refs);
    if (last) {
        inst_slot_t* s = slot_of(alg->handle);
        if (s && s->alg == alg) {
            s->alg = NULL;
            g_live--;
            free_slot_push((uint32_t)(s - g_slots));
        }
    }
    _ki_spin_unlock(g_lock);
    if (last) CP_Close(alg);
}

/* Drops the user handle's reference: CP_OK, or CP_INVALID_HANDLE when the
 * handle names no live instance or its user reference was dropped already. */
int cpm_instance_close_user(uint64_t handle) {
    _ki_spin_lock(g_lock);
    inst_slot_t* s = slot_of(handle);
    CP_KALG* alg = s ? s->alg : NULL;
    if (!alg || KI_ATOMIC_CMPXCHG(&alg->user_open, 1, 0) != 1) {
        _ki_spin_unlock(g_lock);
        return CP_INVALID_HANDLE;
    }
    _ki_spin_unlock(g_lock);
    cpm_instance_put(alg);
    return CP_OK;
}

uint32_t cpm_live_instances(void) { return g_live; }

int cpm_drv_init(void) {
    CP_InitLog();
    CP_SetLogLevel(1);
    CP_Log_k_(3, "cpm_drv_init()\n");
    int rc = cpm_tables_init() ? CP_Init() : CP_NO_MEMORY;
    if (rc != CP_OK) {
        CP_Log_k_(0, "cpm_drv_init(): CP_Init failed  with code %d\n", rc);
        CP_FinitLog();
        return 0;
    }
    CP_Log_k_(3, "cpm_drv_init() successfull\n");
    return 1;
}

void cpm_drv_fini(void) {
    CP_Log_k_(3, "cpm_drv_fini()\n");
    cpm_tables_fini();
    CP_Finit();
    CP_FinitLog();
}
