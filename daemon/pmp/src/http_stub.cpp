// The relay's HTTP transport: one libcurl easy handle per request, taken from
// a pool of idle handles and given back after the request.
#include "pmp/http_stub.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>

#include <deque>
#include <mutex>

#include "hexcodec.h"
#include "iputils.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "pmp/http_stub_callbacks.h"
#include "pmp/pmp_tools.h"
#include "settingstore/server.h"

namespace {

// The idle handles, first in first out. At program exit only the container
// and the mutex go: the handles are released by http_stub_finit.
struct curl_pool_t {
    std::recursive_mutex mutex;
    std::deque<CURL*> idle;
};
curl_pool_t g_curl_pool;

// The warning about a management server outside the loopback network is
// given once per transport start; the last host found on the loopback
// network is kept so that a name is not resolved again with every request.
std::mutex g_remote_lock;
bool g_remote_warned = false;
std::string g_loopback_host;

// Room set aside for a body announced by Content-Length, at most this.
constexpr unsigned long kMaxReservedBody = 8388607;

CURL* take_handle() {
    {
        std::lock_guard<std::recursive_mutex> lock(g_curl_pool.mutex);
        if (!g_curl_pool.idle.empty()) {
            CURL* handle = g_curl_pool.idle.front();
            g_curl_pool.idle.pop_front();
            return handle;
        }
    }
    return curl_easy_init();
}

void give_back(CURL* handle) {
    std::lock_guard<std::recursive_mutex> lock(g_curl_pool.mutex);
    g_curl_pool.idle.push_back(handle);
}

// The client id comes from the peer's IKE identity: its control bytes become
// "%XX" so that it cannot end the header line.
std::string header_safe(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) {
            out += '%';
            out += hexcodec::encode(&c, 1);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The host and port of an http URI; false for another scheme or a URI
// libcurl cannot read (the request then fails on its own).
bool http_host_of(const std::string& uri, std::string& host, long& port) {
    CURLU* url = curl_url();
    if (!url) return false;
    bool ok = false;
    char* scheme = nullptr;
    char* name = nullptr;
    char* number = nullptr;
    if (curl_url_set(url, CURLUPART_URL, uri.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &name, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &number, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        strcasecmp(scheme, "http") == 0) {
        host = name;
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
        port = strtol(number, nullptr, 10);
        ok = true;
    }
    curl_free(scheme);
    curl_free(name);
    curl_free(number);
    curl_url_cleanup(url);
    return ok;
}

// Plain HTTP stays allowed to any host (stored configurations rely on it),
// but a server off the loopback network is named once per start.
void warn_when_remote(const std::string& uri, const TLogIdent& ident) {
    std::string host;
    long port = 0;
    if (!http_host_of(uri, host, port)) return;
    std::lock_guard<std::mutex> lock(g_remote_lock);
    if (g_remote_warned || host == g_loopback_host) return;
    if (pmp_tools_host_is_loopback(host)) {
        g_loopback_host = host;
        return;
    }
    g_remote_warned = true;
    const std::string text = "HTTP management server " + host + " port " + std::to_string(port) +
                             " is outside the loopback network and is reached without TLS";
    TLogMessage(LOG_MSG_JK_WARN, ident).addStr(text);
}

void reset_remote_check() {
    std::lock_guard<std::mutex> lock(g_remote_lock);
    g_remote_warned = false;
    g_loopback_host.clear();
}

// The detail of message 360: empty unless verbose; never the cookie.
std::string response_detail(const PMP::server::jk_stub_response_t& response) {
    std::string detail;
    if (!LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue()) return detail;
    if (!response.hash.empty()) detail += ", Policy-Id: " + response.hash;
    for (const std::string& header : response.headers) detail += ", " + header;
    if (!response.compressed) detail += ", compress";
    return detail;
}

void add_u32(TLogMessage& message, uint32_t value) {
    message.append_attr(elog::message_t::attr_t::u32, &value, sizeof value);
}

}  // namespace

template <size_t N>
bool http_read_header_value_(const std::string& line, const char* prefix, size_t& pos) {
    if (line.size() < N || strncasecmp(line.data(), prefix, N) != 0) return false;
    pos = N;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t')) ++pos;
    return true;
}
template bool http_read_header_value_<4>(const std::string&, const char*, size_t&);
template bool http_read_header_value_<10>(const std::string&, const char*, size_t&);
template bool http_read_header_value_<11>(const std::string&, const char*, size_t&);
template bool http_read_header_value_<15>(const std::string&, const char*, size_t&);
template bool http_read_header_value_<17>(const std::string&, const char*, size_t&);

size_t http_recv_headers_callback_(char* buffer, size_t size, size_t nitems, void* userdata) {
    const size_t total = size * nitems;
    auto& response = *static_cast<PMP::server::jk_stub_response_t*>(userdata);
    std::string line(buffer, total);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    size_t pos = 0;
    if (http_read_header_value_<11>(line, "Set-Cookie:", pos)) {
        static const char kSession[] = "JSESSIONID=";
        const size_t at = line.find(kSession, pos);
        if (at != std::string::npos) {
            const size_t from = at + sizeof kSession - 1;
            const size_t semicolon = line.find(';', from);
            response.cookie = line.substr(from, semicolon == std::string::npos ? std::string::npos : semicolon - from);
        }
    } else if (http_read_header_value_<10>(line, "Policy-Id:", pos)) {
        response.hash = line.substr(pos);
    } else if (http_read_header_value_<15>(line, "Content-Length:", pos)) {
        const std::string digits = line.substr(pos);
        // Seven digits hold the largest reservation; more cannot be a size we take.
        if (!digits.empty() && digits.size() <= 7 && digits.find_first_not_of("0123456789") == std::string::npos) {
            const unsigned long length = strtoul(digits.c_str(), nullptr, 10);
            if (length >= 1 && length <= kMaxReservedBody) response.body.reserve(length);
        }
    } else if (http_read_header_value_<17>(line, "Content-Encoding:", pos)) {
        if (strcasecmp(line.c_str() + pos, "compress") == 0) response.compressed = true;
    } else if (http_read_header_value_<11>(line, "update_cmd:", pos)) {
        response.headers.push_back("update_cmd=" + line.substr(pos));
    } else if (http_read_header_value_<11>(line, "update_uri:", pos)) {
        response.headers.push_back("update_uri=" + line.substr(pos));
    } else if (http_read_header_value_<4>(line, "pmp-", pos) || http_read_header_value_<4>(line, "pmp_", pos)) {
        const size_t colon = line.find(':');
        if (colon != std::string::npos) {
            size_t value = colon + 1;
            while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
            response.headers.push_back(line.substr(0, colon) + "=" + line.substr(value));
        }
    }
    return total;
}
size_t http_recv_data_callback_(char* buffer, size_t size, size_t nitems, void* userdata) {
    const size_t total = size * nitems;
    static_cast<PMP::server::jk_stub_response_t*>(userdata)->body.append(buffer, total);
    return total;
}

size_t http_post_data_callback_(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto& cursor = *static_cast<http_post_cursor_t*>(userdata);
    const size_t remaining = static_cast<size_t>(cursor.end - cursor.start);
    size_t n = size * nitems;
    if (n > remaining) n = remaining;
    if (n) memcpy(buffer, cursor.start, n);
    cursor.start += n;
    return n;
}

bool http_stub_init() {
    reset_remote_check();
    return true;
}

void http_stub_finit() {
    std::lock_guard<std::recursive_mutex> lock(g_curl_pool.mutex);
    for (CURL* handle : g_curl_pool.idle) curl_easy_cleanup(handle);
    g_curl_pool.idle.clear();
    reset_remote_check();
}

void http_stub_append_query_uri_(std::string& uri, const std::string& query) {
    if (query.empty()) return;
    uri += '?';
    uri.append(query, query[0] == '&' ? 1 : 0, std::string::npos);
}

bool http_stub_request_client_lsp(const std::string& uri, uint32_t agent_addr, const std::string& client_id,
                                  const char* cookie, size_t cookie_length, bool compressed, const std::string& body,
                                  PMP::server::jk_stub_response_t& response, const TLogIdent& ident) {
    CURL* handle = take_handle();
    if (!handle) {
        TLogMessage m(LOG_MSG_PMP_HTTP_ERROR_URL, ident);
        m.addStr("no handle").addStr(curl_easy_strerror(CURLE_FAILED_INIT));
        add_u32(m, CURLE_FAILED_INIT);
        m.addStr(uri);
        return false;
    }
    warn_when_remote(uri, ident);

    char error[CURL_ERROR_SIZE];
    error[0] = '\0';
    http_post_cursor_t cursor{body.data(), body.data() + body.size()};
    const long timeout = static_cast<long>(LPARAMS::server.JK.HTTP_TIMEOUT.getValue());

    // Results of the option calls are not checked one by one: an option this
    // libcurl refuses shows as the transfer's own failure below.
    curl_easy_setopt(handle, CURLOPT_URL, uri.c_str());
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, 4096L);
    curl_easy_setopt(handle, CURLOPT_VERBOSE, 0L);
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, timeout);
    // Workers are threads: the time limit must not come from a signal.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    if (!body.empty()) {
        curl_easy_setopt(handle, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(handle, CURLOPT_READFUNCTION, http_post_data_callback_);
        curl_easy_setopt(handle, CURLOPT_READDATA, &cursor);
        curl_easy_setopt(handle, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "GET");
    } else {
        // A pooled handle may come from a request with a body.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr));
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, http_recv_headers_callback_);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &response);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, http_recv_data_callback_);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &response);
    curl_easy_setopt(handle, CURLOPT_HTTP_CONTENT_DECODING, 0L);

    if (pmp_tools_cookie_is_sendable(cookie, cookie_length)) {
        const std::string text = "JSESSIONID=" + std::string(cookie, cookie_length);
        curl_easy_setopt(handle, CURLOPT_COOKIE, text.c_str());  // libcurl keeps a copy
    } else {
        curl_easy_setopt(handle, CURLOPT_COOKIE, static_cast<char*>(nullptr));
    }

    char address[IPUtils::kIpTextSize];
    curl_slist* headers = nullptr;
    bool listed = true;
    auto add = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers, line.c_str());
        if (next)
            headers = next;
        else
            listed = false;
    };
    if (compressed) add("Accept-Encoding: compress");
    add("pmp-client-id: " + header_safe(client_id));
    add(std::string("X-Forwarded-For: ") + IPUtils::ip2str(agent_addr, address));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);

    // A request short of one of its headers is not sent.
    const CURLcode code = listed ? curl_easy_perform(handle) : CURLE_OUT_OF_MEMORY;
    const bool ok = code == CURLE_OK;
    if (!ok) {
        TLogMessage m(LOG_MSG_PMP_HTTP_ERROR_URL, ident);
        m.addStr(error).addStr(curl_easy_strerror(code));
        add_u32(m, static_cast<uint32_t>(code));
        m.addStr(uri);
    } else {
        TLogMessage m(LOG_MSG_PMP_HTTP_RESPONCE_RECEIVED_DATA, ident);
        add_u32(m, static_cast<uint32_t>(response.body.size()));
        m.addStr(uri).addStr(response_detail(response));
    }

    // Nothing of this request's stack stays reachable from the pooled handle.
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, static_cast<char*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_READDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, static_cast<void*>(nullptr));
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(nullptr));
    curl_slist_free_all(headers);
    if (code == CURLE_FAILED_INIT) curl_easy_reset(handle);
    give_back(handle);
    return ok;
}
