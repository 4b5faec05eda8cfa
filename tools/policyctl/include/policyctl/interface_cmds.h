// The interface commands (-list interface, -set interface) over the console
// library's interface controller (module 12) and the event-log clean-up
// (-clear log, module 14).
#pragma once

#include <cstdint>

int32_t config_list_interface(const char** args);
int32_t config_set_interface(const char** args);
int32_t config_clear_log(const char** args);
