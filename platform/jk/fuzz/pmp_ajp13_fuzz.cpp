// The AJP13 transport's outside input: the server's answer packets
// (SEND_HEADERS, SEND_BODY_CHUNK, GET_BODY_CHUNK, END_RESPONSE with any
// lengths) read by an endpoint over a socket pair, and workers.properties
// text. The first byte chooses which; for answers it also sets the size of
// the request body the server may ask for.
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "jk/jk_kit.h"

namespace {

constexpr size_t kMaxInput = 65536;  // fits a socket pair's buffer at once

struct Seen {
    const std::string* body;
    size_t posted = 0;
    int heads = 0;
    size_t written = 0;
    size_t input = 0;
};

bool onHead(void* context, int status, const char* reason, const jk::HeaderList& headers) {
    Seen& seen = *static_cast<Seen*>(context);
    if (reason == nullptr || status < 0 || status > 0xFFFF) abort();
    size_t bytes = 0;
    for (const auto& h : headers) bytes += h.first.size() + h.second.size();
    if (bytes > seen.input) abort();  // nothing decoded that was not sent
    ++seen.heads;
    return status != 999;  // also the path where the caller refuses a head
}

bool onRead(void* context, void* buffer, size_t length, size_t* read) {
    Seen& seen = *static_cast<Seen*>(context);
    const size_t n = std::min(length, seen.body->size() - seen.posted);
    if (length > jk::kAjpMaxBodyChunk) abort();
    memcpy(buffer, seen.body->data() + seen.posted, n);
    seen.posted += n;
    *read = n;
    return n > 0;
}

bool onWrite(void* context, const void* data, size_t length) {
    Seen& seen = *static_cast<Seen*>(context);
    if (data == nullptr || seen.heads != 1) abort();  // body only after the one head
    seen.written += length;
    if (seen.written > seen.input) abort();
    return true;
}

void answers(const uint8_t* data, size_t size, size_t body_size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
    if (write(fds[1], data, size) != static_cast<ssize_t>(size)) abort();
    shutdown(fds[1], SHUT_WR);

    jk::PropertyMap none;
    auto worker = std::make_shared<jk::Worker>("policy_worker", none, nullptr);
    const std::string body(body_size, 'b');
    Seen seen{&body};
    seen.input = size;
    jk::ServiceRequest request;
    request.head.uri = "/distributor/";
    request.content_length = body.size();
    request.context = &seen;
    request.start_response = onHead;
    request.read = onRead;
    request.write = onWrite;
    std::unique_ptr<jk::Endpoint> endpoint = worker->endpointOn(fds[0]);
    int error_status = 0;
    const bool ok = endpoint->service(request, error_status);
    if (ok != (error_status == 200)) abort();
    if (ok && seen.heads != 1) abort();  // a served answer had exactly one head
    if (seen.posted > body.size()) abort();
    endpoint->done();
    close(fds[1]);
}

void properties(const uint8_t* data, size_t size) {
    jk::PropertyMap map;
    map.readText(std::string(reinterpret_cast<const char*>(data), size), nullptr);
    (void)map.resolveReferences(nullptr);  // either way the map stays usable
    for (const std::string& name : map.workerList()) {
        const int port = jk::workerPort(map, name);
        const int pool = jk::workerPoolSize(map, name, 16);
        if (port < 1 || port > 65535 || pool < 1 || pool > 1024) abort();
    }
    if (jk::openWorkers(map, "127.0.0.1", nullptr, nullptr)) {
        if (map.workerList().empty()) abort();
        jk::closeWorkers();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || size > kMaxInput) return 0;
    if (data[0] & 1)
        properties(data + 1, size - 1);
    else
        answers(data + 1, size - 1, static_cast<size_t>(data[0] >> 1) * 160);  // up to about 20 KB
    return 0;
}
