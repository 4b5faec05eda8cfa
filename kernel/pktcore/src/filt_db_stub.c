/* Start and stop of the filter database, firewall procedures, Ethernet
 * filters and bundles: what the load sequence needs until the filter side
 * itself is in the module. */
#include "pktcore/kern_wrap.h"
#include "pktcore/subsystems.h"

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
void mrv_filt_fini(void) {}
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
