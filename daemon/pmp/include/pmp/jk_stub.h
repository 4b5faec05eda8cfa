// The relay's AJP13 transport to the management server: the worker
// "policy_worker" of workers.properties (its connection pool sizes the
// relay's worker pool) and one AJP13 request per agent request.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "journal/log_message.h"
#include "pmp/pmp2_server.h"

// Loads workers.properties and uriworkermap.properties from the system
// configuration directory and opens the workers; true when ready (at once
// when already initialised). The arguments are not used (callers pass an
// empty text and 2).
[[nodiscard]] bool jk_stub_init(const std::string& unused, int unused_level);
// Whether uriworkermap.properties or workers.properties is in the system
// configuration directory.
bool jk_stub_configured();
// Releases everything jk_stub_init made.
void jk_stub_finit();
// The connection pool size of "policy_worker", initialising first when
// needed; 0 when initialisation fails.
unsigned jk_stub_get_worker_threads();
// The host ("unspecified" when not configured) and port (0) of "policy_worker".
std::string jk_stub_get_worker_host();
unsigned jk_stub_get_worker_port();
// One request for an agent: its IPv4 address (host order), client id,
// cookie value (null: none), the query string, whether it takes a
// compressed answer (version 4) and the request body; fills response.
// True on success.
[[nodiscard]] bool jk_stub_request_client_lsp(uint32_t agent_addr, const std::string& client_id, const char* cookie,
                                              size_t cookie_length, const std::string& query, bool compressed,
                                              const std::string& body, PMP::server::jk_stub_response_t& response,
                                              const TLogIdent& ident);
