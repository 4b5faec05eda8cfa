/* The module host program: the module with its dispatcher (see host.c). */
#include <stddef.h>

#include "pktcore/host.h"

int main(int argc, char** argv) { return pktcore_host_run(argc, argv, NULL); }
