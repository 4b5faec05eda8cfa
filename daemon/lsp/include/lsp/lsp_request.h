// The system policy request built from the POLICY group of the local
// parameters, its check, and the event-log records of requests.
#pragma once

#include <cstdint>
#include <string>

#include "lsp/lsp_records.h"

class BridgeSession;
class TLogMessage;

// Fills a request holding the defaults from the local parameters and checks it.
[[nodiscard]] bool LSPrequest_fill_from_lparams_(LSPrequest_t& request, const BridgeSession* session,
                                                 const char* reason);
// Accepts or rejects (with its event) a request; may normalise the certificate subject.
[[nodiscard]] bool LSPrequest_check_(LSPrequest_t& request, const BridgeSession* session, const char* reason);
// One notice event naming what is to be activated and who asked.
void LSPLOG_REQUEST_(const LSPrequest_t& request, const BridgeSession* session, const char* reason);
// Appends the initiated-by text as one string attribute.
TLogMessage& LSPLOG_INITIATED_BY_(TLogMessage& message, const BridgeSession* session, const char* reason);
// The session's description, then " - " and the reason when there is one.
std::string lsp_initiated_by_text(const BridgeSession* session, const char* reason);
// "Key ID", "IP", "DNS", "Email", "DN", "Key ID (hex)"; "UNKNOWN" otherwise.
const char* lsp_idtype_name(int32_t idtype);

// How the default-policy mode is asked of the kernel (the kernel link's
// mrv_ldef_get); replaceable for tests.
extern bool (*g_lsp_ldef_get)(uint32_t* code);
