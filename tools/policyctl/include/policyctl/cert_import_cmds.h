// -add cert: imports the certificates and CRLs of a file (certificates,
// CRLs or a PKCS#12 container) to the daemon's tokens.
#pragma once

#include <cstdint>

// -add cert <file> [<options>]: 0 once the file was parsed and the selection
// was valid, whatever each item's import gave; -1 for wrong words, -2 when
// the daemon could not parse the file or offered no token.
int32_t config_add_cert(const char** args);
