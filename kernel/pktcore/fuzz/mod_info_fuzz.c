/* The module description a daemon offers (mod_info) as the module's channel
 * imports it, and the link table made from it for a required module. */
#include <stddef.h>
#include <stdint.h>

#include "pktcore/mod_serial.h"

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const required_proc_info_t procs[] = {{"dropped_count_wrapper", 0}, {"overflow_packet_wrapper", 0}};
    const uint8_t* cur = data;
    imported_mod_info_t* info = import_mod_info(&cur, data + size);
    if (!info) return 0;
    if (cur < data || cur > data + size) __builtin_trap(); /* the cursor stays inside the input */
    required_module_t required = {NULL, "app_wrap", procs, 2, MOD_LINK_UNASSIGNED};
    link_module_t* table = create_link_module(info, &required);
    link_module_free(table);
    free_imported_mod_info(info);
    return 0;
}
