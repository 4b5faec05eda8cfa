// The certificate listing and viewing commands, -list cert and -view cert,
// over the console library's certificate controller (module 8 on the
// "Certificates" session).
#pragma once

#include <cstdint>
#include <string>

#include "journal/value_text.h"

int32_t config_list_cert(const char** args);
int32_t config_view_cert(const char** args);

// A certificate time as local "%d.%m.%Y %H:%M:%S" ("Error time" when it is
// not one); the text lives in one buffer that the next call replaces.
const char* certTimeToString(cert_time64_t value);

// True when the name text holds the attribute (its first occurrence goes
// into value); value is emptied otherwise.
bool get_dn_attr(const std::string& name, const char* attr, std::string& value);
