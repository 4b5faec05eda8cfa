/*
 * Hands the command line to MON::MonitorMain and returns its status to the system.
 */
#include "sawatch/monitor_main.h"

int main(int argc, char** argv) { return MON::MonitorMain(argc, argv); }
