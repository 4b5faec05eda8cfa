/*
 * Hands the command line to iniload_main and returns its exit status.
 */
#include "iniload/front.h"

int main(int argc, char** argv) { return iniload_main(argc, argv); }
