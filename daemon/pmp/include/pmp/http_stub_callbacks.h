// The HTTP transport's libcurl callbacks and header reader, for its tests and
// its fuzz target: they see what the management server sends.
#pragma once

#include <stddef.h>

#include <string>

#include "pmp/pmp2_server.h"

// The unread part of a request body that libcurl uploads.
struct http_post_cursor_t {
    const char* start = nullptr;
    const char* end = nullptr;
};

// One answer header line (size * nitems bytes, not terminated) into the
// response (userdata, a jk_stub_response_t); always accepts the whole line.
size_t http_recv_headers_callback_(char* buffer, size_t size, size_t nitems, void* userdata);
// Answer body bytes appended to the response's body; all are accepted.
size_t http_recv_data_callback_(char* buffer, size_t size, size_t nitems, void* userdata);
// Copies at most size * nitems unread body bytes of the cursor (userdata)
// into buffer and advances it; the number copied, 0 at the end.
size_t http_post_data_callback_(char* buffer, size_t size, size_t nitems, void* userdata);

// True when line starts with the N characters of prefix, in any case; pos
// is then where the value starts, after the prefix and any spaces or tabs.
template <size_t N>
bool http_read_header_value_(const std::string& line, const char* prefix, size_t& pos);
