// -export cert: writes a stored certificate, optionally with its private key
// and certification path, to a file.
#pragma once

#include <cstdint>

// -export cert <id> <file> [<options>]: 0 once the file was written; -1 for
// wrong words, -2 when the daemon refused or the file could not be written.
// A file that receives a private key is created with mode 0600, and an
// existing regular one is set to 0600 before anything is written to it.
int32_t config_export_cert(const char** args);
