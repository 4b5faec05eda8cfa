/* Allocation modes of the dispatch-level context indices. */
#include "pktcore/kdisp.h"

/* 1 sleeping, 0 non-sleeping; indices past the table sleep. */
static const unsigned char k_sleeps[18] = {1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0};

int map_disp_malloc_flags(unsigned context) { return context < sizeof k_sleeps ? k_sleeps[context] : 1; }

void* _kdisp_malloc(size_t size, unsigned context) { return _ki_kmalloc(size, map_disp_malloc_flags(context)); }
void* _kdisp_zalloc(size_t size, unsigned context) { return _ki_kzalloc(size, map_disp_malloc_flags(context)); }
int may_sleep_in_unknown_context(void) { return 1; }
