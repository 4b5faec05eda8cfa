// -add request: a new key pair on a token and a certificate request for it.
#pragma once

#include <cstdint>

// -add request <token> <key algorithm> <key length> <hash algorithm>
// <subject> [<options>]: prints the daemon's request text and returns 0; -1
// for wrong words (after the token's algorithm list when an algorithm, length
// or hash was refused), -2 when the daemon could not make the request.
int32_t config_add_request(const char** args);
