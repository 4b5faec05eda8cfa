// The policy commands: -list lsp, -set lsp, -activate lsp and -view lsp over
// the console library's policy controller (module 5 on the "Common" session).
#pragma once

#include <cstdint>

int32_t config_list_lsp(const char** args);
int32_t config_set_lsp(const char** args);
int32_t config_activate_lsp(const char** args);
int32_t config_view_lsp(const char** args);
