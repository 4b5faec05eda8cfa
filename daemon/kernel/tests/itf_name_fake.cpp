// The interfaces manager's logical names, as the packet-event log asks for
// them: positions 0 and 1 are "lan" and "wan", others unnamed.
#include <stdio.h>

#include "kernel/disp_log.h"

int print_logical_itf_name(char* buffer, size_t size, unsigned position) {
    const char* names[] = {"lan", "wan"};
    return snprintf(buffer, size, "%s:", position < 2 ? names[position] : "");
}
