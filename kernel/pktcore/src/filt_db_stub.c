/* Start and stop of the filter database, firewall procedures, Ethernet
 * filters and bundles: what the load sequence needs until the filter side
 * itself is in the module. */
#include "pktcore/kern_wrap.h"
#include "pktcore/subsystems.h"
#include "pktcore/filt_alt.h"

int mrv_filth_init(uint32_t* line_count, uint32_t* line_size) {
    if (*line_count == 0 || *line_size == 0) {
        *line_count = 0;
        *line_size = 0; /* the cache is off */
        return 1;
    }
    uint32_t n = *line_count > 65536u ? 65536u : *line_count;
    uint32_t p = 1;
    while (p <= n / 2) p <<= 1;
    *line_count = p;
    return 1;
}
void mrv_filth_fini(void) {}

int mrv_filt_init(void) { return 1; }
void mrv_filt_fini(void) { _filt_kill_filters(1); }
int mrv_fwrun_init(void) { return 1; }
void mrv_fwrun_fini(void) {}
int eth_filter_table_init(void) { return 1; }
void eth_filter_table_fini(void) {}
int mrv_bundles_init(void) { return 1; }
void mrv_bundles_fini(void) {}

int mrv_fwrap_init(void) {
    kern_wrap_require_module(&fwrap_required);
    return 1;
}
void mrv_fwrap_fini(void) {}

void cleanup_dead_dynamic_filters(void) {}
void filt_db_change_verbose_mode(int flag) { (void)flag; }

/* ---- the default policy's filters ---- */
#include "ki/ki.h"
#include "pktcore/filt_alt.h"

struct filt {
    struct filt* next;
    ki_atomic_t refs;
    uint8_t desc[DDP_FILTER_DESC_SIZE];
    char name[32];
};

static filt_t* g_static_filters;

filt_t* _filt_alt_add_ddp_filter(const uint8_t* desc, const char* name) {
    filt_t* f = _ki_kzalloc(sizeof *f, 1);
    if (!f) return NULL;
    ki_memcpy(f->desc, desc, DDP_FILTER_DESC_SIZE);
    ki_strncpy(f->name, name, sizeof f->name - 1);
    KI_ATOMIC_SET(&f->refs, 1);
    f->next = g_static_filters;
    g_static_filters = f;
    return f;
}

int _filt_alt_kill_ddp_filter(filt_t* f) {
    for (filt_t** p = &g_static_filters; *p; p = &(*p)->next) {
        if (*p == f) {
            *p = f->next;
            break;
        }
    }
    if (!KI_ATOMIC_DEC_AND_TEST(&f->refs)) return 0;
    _ki_kfree(f);
    return 1;
}

void _filt_kill_filters(int full) {
    (void)full;
    while (g_static_filters) {
        filt_t* f = g_static_filters;
        g_static_filters = f->next;
        if (KI_ATOMIC_DEC_AND_TEST(&f->refs)) _ki_kfree(f);
    }
}

void kill_all_eth_filters(void) {}

static filt_t* nth(uint32_t i) {
    filt_t* f = g_static_filters;
    while (f && i--) f = f->next;
    return f;
}

uint32_t filt_db_static_count(void) {
    uint32_t n = 0;
    for (filt_t* f = g_static_filters; f; f = f->next) n++;
    return n;
}
const char* filt_db_static_name(uint32_t i) { return nth(i) ? nth(i)->name : NULL; }
const uint8_t* filt_db_static_desc(uint32_t i) { return nth(i) ? nth(i)->desc : NULL; }
