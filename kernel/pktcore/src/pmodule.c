/* The protocol module table and its start and stop. */
#include "pktcore/pmodule.h"

const pmodule_t* const _mrv_pmodule_tab[SA_PROTO_COUNT] = {&ah_pmodule, &esp_pmodule, &pcp_pmodule};

int mrv_pmodules_init(void) {
    for (uint32_t i = 0; i < SA_PROTO_COUNT; i++) {
        if (!_mrv_pmodule_tab[i]->init()) {
            while (i-- > 0) _mrv_pmodule_tab[i]->fini();
            return 0;
        }
    }
    return 1;
}

void mrv_pmodules_fini(void) {
    for (uint32_t i = SA_PROTO_COUNT; i-- > 0;) _mrv_pmodule_tab[i]->fini();
}
