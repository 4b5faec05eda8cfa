// The relay's HTTP transport to the management server (the JK group's
// HTTP_URI), over libcurl with a pool of idle easy handles.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "journal/log_message.h"
#include "pmp/pmp2_server.h"

// True; nothing to prepare.
bool http_stub_init();
// Releases every pooled handle.
void http_stub_finit();
// Appends '?' and the query (without a leading '&') to uri when the query
// is not empty.
void http_stub_append_query_uri_(std::string& uri, const std::string& query);
// One request for an agent to the full URI: its IPv4 address (host order),
// client id, cookie value (null: none), whether it takes a compressed
// answer (version 4) and the request body; fills response. True when the
// transfer succeeded.
[[nodiscard]] bool http_stub_request_client_lsp(const std::string& uri, uint32_t agent_addr,
                                                const std::string& client_id, const char* cookie, size_t cookie_length,
                                                bool compressed, const std::string& body,
                                                PMP::server::jk_stub_response_t& response, const TLogIdent& ident);
