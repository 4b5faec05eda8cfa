// -remove cert: deletes a certificate, CRL or preshared key named by its
// certificate id.
#pragma once

#include <cstdint>

int32_t config_remove_cert(const char** args);
