/* The interface table the daemon sends (niid_update_wrapper's input), into
 * the loaded module's table, then used as the hooks use it. */
#include <stddef.h>
#include <stdint.h>

#include "ki/ki.h"
#include "ki/ki_byteorder.h"
#include "ki/ki_inject.h"
#include "pktcore/niid.h"
#include "pktcore/pcap.h"
#include "pktcore/pktcore.h"
#include "pktcore/subsystems.h"

int LLVMFuzzerInitialize(int* argc, char*** argv);
int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void quiet(int level, const char* text, void* arg) {
    (void)level;
    (void)text;
    (void)arg;
}

int LLVMFuzzerInitialize(int* argc, char*** argv) {
    (void)argc;
    (void)argv;
    ki_set_log_sink(quiet, NULL);
    pktcore_param_set("threads_mask", "1");
    ki_inject_start();
    return init_module() == 0 ? 0 : -1;
}

int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!niid_update(data, (uint32_t)size)) return 0;
    static const char* names[] = {"eth0", "", "veth1", "lo"};
    ki_net_device_t dev = {0};
    for (unsigned i = 0; i < sizeof names / sizeof names[0]; i++) {
        ki_strncpy(dev.name, names[i], sizeof dev.name - 1);
        int32_t a = pcap_wrap_query_interface_mapping(&dev);
        if (a == PCAP_ACTION_UNRESOLVED) __builtin_trap(); /* the table always answers */
    }
    (void)is_local_ipaddress(size >= 4 ? ki_load_le32(data) : 0);
    niid_reset(0);
    return 0;
}
