// An answer from the input through the HTTP transport's callbacks, as
// libcurl hands it over: header lines up to the first empty line, then the
// body in chunks whose sizes the first byte sets. Every line and chunk is
// accepted whole, the body is the chunks' bytes in order, and what the lines
// leave in the response is well formed.
#include <stdlib.h>

#include <cstdint>
#include <string>

#include "pmp/http_stub_callbacks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = 1 + data[0] % 64;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    PMP::server::jk_stub_response_t response;
    size_t at = 0;
    while (at < input.size()) {
        const size_t end = input.find('\n', at);
        const size_t next = end == std::string::npos ? input.size() : end + 1;
        std::string line = input.substr(at, next - at);
        at = next;
        if (http_recv_headers_callback_(&line[0], 1, line.size(), &response) != line.size()) abort();
        if (line == "\n" || line == "\r\n") break;
    }
    const std::string body = input.substr(at);
    for (size_t from = 0; from < body.size(); from += chunk) {
        std::string piece = body.substr(from, chunk);
        if (http_recv_data_callback_(&piece[0], 1, piece.size(), &response) != piece.size()) abort();
    }
    if (response.body != body) abort();
    for (const std::string& h : response.headers)
        if (h.find('=') == std::string::npos || (!h.empty() && (h.back() == '\n' || h.back() == '\r'))) abort();
    if (response.cookie.find(';') != std::string::npos) abort();
    if (!response.hash.empty() && (response.hash.back() == '\n' || response.hash.back() == '\r')) abort();

    // The same bytes as a request body, read in pieces of the chunk size.
    http_post_cursor_t cursor{input.data(), input.data() + input.size()};
    std::string sent, buffer(chunk, '\0');
    for (;;) {
        const size_t n = http_post_data_callback_(&buffer[0], 1, chunk, &cursor);
        if (n > chunk) abort();
        if (n == 0) break;
        sent.append(buffer, 0, n);
    }
    if (sent != input) abort();
    return 0;
}
