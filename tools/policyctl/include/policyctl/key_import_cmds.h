// -add key: stores a preshared key on a token.
#pragma once

#include <cstdint>

int32_t config_add_key(const char** args);
