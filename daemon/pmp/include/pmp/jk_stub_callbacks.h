// The callbacks the AJP13 transport gives the kit with each request, and
// the bridge of the kit's log lines into the event log.
#pragma once

#include <stddef.h>

#include <string>

#include "jk/jk_kit.h"
#include "pmp/pmp2_server.h"

// What the callbacks of one request share: the response being filled, the
// request's logger (its user is the request's TLogIdent), the request body
// and how much of it the kit has taken.
struct jk_stub_callback_context_t {
    PMP::server::jk_stub_response_t* response;
    jk::Logger* logger;
    const std::string* body;
    size_t posted;
};

// The answer's status and headers into the response (cookie, hash,
// compressed, the headers the agent must see); false for a status outside
// 100 to 1000.
bool jk_stub_callback_start_response(void* context, int status, const char* reason, const jk::HeaderList& headers);
// Up to length bytes of the request body not yet taken; false when none are left.
bool jk_stub_callback_read(void* context, void* buffer, size_t length, size_t* read);
// Appends answer body bytes; false without data.
bool jk_stub_callback_write(void* context, const void* data, size_t length);
// A kit line (kit level 0 trace .. 6 request) as message 351 to 354 when the
// JK group's LOG_LEVEL lets the level through; false without line or logger.
bool jk_callback_log_to_daemon(jk::Logger* logger, int level, size_t length, const char* line);
