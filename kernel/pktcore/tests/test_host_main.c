/* The module host for tests and benchmarks: the host of host.c, plus
 * --test-dispatch=MODE (filters, the default: the dispatcher decides; pass:
 * every packet passes; transform-out: outbound packets leave as the module
 * sends transformed ones, cut and checksummed by the module). */
#include <stdio.h>
#include <string.h>

#include "disp_test_modes.h"
#include "pktcore/host.h"

static const struct {
    const char* name;
    const pcap_disp_override_t* table;
} k_modes[] = {{"filters", NULL}, {"pass", &pcap_disp_pass_all}, {"transform-out", &pcap_disp_transform_out}};

int main(int argc, char** argv) {
    static const char option[] = "--test-dispatch=";
    const pcap_disp_override_t* dispatch = NULL;
    int n = 1;
    for (int i = 1; i < argc; i++) {
        if (strncmp(argv[i], option, sizeof option - 1) != 0) {
            argv[n++] = argv[i];
            continue;
        }
        size_t m = 0;
        while (m < sizeof k_modes / sizeof k_modes[0] && strcmp(argv[i] + sizeof option - 1, k_modes[m].name) != 0) m++;
        if (m == sizeof k_modes / sizeof k_modes[0]) {
            fprintf(stderr, "pktcore: bad value in '%s'\n", argv[i]);
            return 1;
        }
        dispatch = k_modes[m].table;
    }
    argv[n] = NULL;
    return pktcore_host_run(n, argv, dispatch);
}
