// T.61 (Teletex) text to UTF-8, for TeletexString values of names.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "asn_oidmap.h"

// Appends the UTF-8 form of T.61 bytes; false (nothing appended) when a byte
// has no mapping.
DERKIT_API bool ldap_t61s_to_utf8s(const uint8_t* t61, uint32_t len, std::string& out);

// Writes the UTF-8 form (1 to 6 bytes) of one code point and returns its
// length; with a null output returns the length needed; 0 when `room` is too
// small, -1 for code points of 2^31 and above.
DERKIT_API int ldap_x_wc_to_utf8(char* out, uint32_t code_point, size_t room);
