/* The import and release operations of the three protocol modules: every
 * module reads the same serialized form, with its own protocol tail. */
#include "pktcore/pmodule.h"

in_out_context_t* import_ah_context(int inbound, const uint8_t** pos, const uint8_t* end) {
    return import_in_out_context(SA_TAIL_AH, inbound, pos, end);
}
in_out_context_t* import_esp_context(int inbound, const uint8_t** pos, const uint8_t* end) {
    return import_in_out_context(SA_TAIL_ESP, inbound, pos, end);
}
in_out_context_t* import_pcp_context(int inbound, const uint8_t** pos, const uint8_t* end) {
    return import_in_out_context(SA_TAIL_PCP, inbound, pos, end);
}

void free_imported_ah_context(in_out_context_t* ctx) { free_imported_in_out_context(ctx); }
void free_imported_esp_context(in_out_context_t* ctx) { free_imported_in_out_context(ctx); }
void free_imported_pcp_context(in_out_context_t* ctx) { free_imported_in_out_context(ctx); }
