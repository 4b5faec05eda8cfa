// The certificate listing and viewing commands, -list cert and -view cert,
// over the console library's certificate controller (module 8 on the
// "Certificates" session).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "consolekit/certs_controller.h"
#include "journal/value_text.h"

int32_t config_list_cert(const char** args);
int32_t config_view_cert(const char** args);

// A certificate time as local "%d.%m.%Y %H:%M:%S" ("Error time" when it is
// not one); the text lives in one buffer that the next call replaces.
const char* certTimeToString(cert_time64_t value);

// True when the name text holds the attribute (its first occurrence goes
// into value); value is emptied otherwise.
bool get_dn_attr(const std::string& name, const char* attr, std::string& value);

// Has the daemon parse the file at the typed path (converted to UTF-8) with
// the password (null: none given) for ctl's session, which keeps it for the
// imports. 0, or -2 after the refusal's message: password wanted or wrong,
// file unreadable, parse error.
int32_t parse_cert_file(VpnCertsController& ctl, const char* typedPath, const char* password,
                        std::vector<PKCS11::TokenInfo>& tokens, std::vector<CertImportOption>& certs,
                        std::vector<CRLInfo>& crls);
