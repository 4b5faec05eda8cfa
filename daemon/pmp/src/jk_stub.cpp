// The relay's AJP13 transport: the kit's configuration loaded once, one
// AJP13 request per agent request, the answer read into the response
// through the kit's callbacks, and the kit's log lines in the event log.
#include "pmp/jk_stub.h"
#include "pmp/jk_stub_callbacks.h"

#include <netdb.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <memory>

#include "basekit/locks.h"
#include "iputils.h"
#include "jk/jk_kit.h"
#include "journal/log_ids.h"
#include "pmp/pmp_tools.h"
#include "prodinfo.h"
#include "settingstore/server.h"

namespace {

using PMP::server::jk_stub_response_t;

const char kWorkerName[] = "policy_worker";
const char kRequestUri[] = "/distributor/";
const char kServerName[] = "distributor";
constexpr uint16_t kServerPort = 443;
constexpr int kDefaultPoolSize = 16;
constexpr int kUriMapReloadSeconds = 60;
constexpr int kHttpOk = 200;
constexpr int kMinStatus = 100;
constexpr int kMaxStatus = 1000;
constexpr long kMaxReservedBody = 8388607;
const char kSessionCookie[] = "JSESSIONID=";
// The values of the JK group's LOG_LEVEL (its LOG_LEVEL_VARIANTS table).
enum JkLogLevel : unsigned { LL_DISABLED = 0, LL_EVENTS = 1, LL_DETAILS = 2, LL_VERBOSE = 3 };

basekit::ObjectLevelLockable g_jk_lock;
bool g_jk_stub_initialized = false;
std::unique_ptr<jk::Logger> g_logger;
std::unique_ptr<jk::UriMap> uw_map;
std::string uriworkermap_filename;
std::unique_ptr<jk::PropertyMap> workers_map;
bool g_is_wc_opened = false;
unsigned g_worker_threads = 0;

// The kit levels LOG_LEVEL of the JK group lets through.
bool levelPasses(int level) {
    switch (LPARAMS::server.JK.LOG_LEVEL.getValue()) {
        case LL_EVENTS: return level >= jk::kLogWarning;
        case LL_DETAILS: return level >= jk::kLogInfo;
        case LL_VERBOSE: return level >= jk::kLogDebug;
        default: return level == jk::kLogRequest;
    }
}

log_msg_id messageFor(int level) {
    if (level >= jk::kLogError) return LOG_MSG_JK_ERROR;
    if (level == jk::kLogWarning) return LOG_MSG_JK_WARN;
    if (level == jk::kLogInfo) return LOG_MSG_JK_INFO;
    return LOG_MSG_JK_INFO_2;
}

}  // namespace

bool jk_callback_log_to_daemon(jk::Logger* logger, int level, size_t length, const char* line) {
    if (line == nullptr || logger == nullptr) return false;
    if (!levelPasses(level)) return true;
    const std::string text(line, strnlen(line, length));
    const TLogIdent* ident = static_cast<const TLogIdent*>(logger->user);
    TLogMessage(messageFor(level), ident != nullptr ? *ident : no_log_ident()).addStr(text.c_str());
    return true;
}

namespace {

// Releases what initialisation made; under g_jk_lock.
void releaseAll() {
    if (g_is_wc_opened) jk::closeWorkers();
    g_is_wc_opened = false;
    workers_map.reset();
    uw_map.reset();
    g_logger.reset();
    g_worker_threads = 0;
    g_jk_stub_initialized = false;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    return strncasecmp(text.c_str(), prefix, strlen(prefix)) == 0;
}

// Only a plain decimal number from 1 up.
long contentLengthOf(const std::string& value) {
    if (value.empty() || value.size() > 8) return 0;
    for (char c : value)
        if (c < '0' || c > '9') return 0;
    const long n = strtol(value.c_str(), nullptr, 10);
    return n >= 1 && n <= kMaxReservedBody ? n : 0;
}

}  // namespace

bool jk_stub_callback_start_response(void* context, int status, const char* reason, const jk::HeaderList& headers) {
    jk_stub_callback_context_t& ctx = *static_cast<jk_stub_callback_context_t*>(context);
    if (status < kMinStatus || status > kMaxStatus) {
        jk::log(ctx.logger, jk::kLogError, "invalid status %d, reason %s", status, reason != nullptr ? reason : "");
        return false;
    }
    jk_stub_response_t& response = *ctx.response;
    for (const auto& h : headers) {
        const std::string& name = h.first;
        const std::string& value = h.second;
        if (strcasecmp(name.c_str(), "Set-Cookie") == 0) {
            const size_t at = value.find(kSessionCookie);
            if (at == std::string::npos) continue;
            const size_t begin = at + sizeof kSessionCookie - 1;
            const size_t end = value.find(';', begin);
            response.cookie = value.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
        } else if (strcasecmp(name.c_str(), "Policy-Id") == 0) {
            response.hash = value;
        } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
            const long n = contentLengthOf(value);
            if (n > 0) response.body.reserve(static_cast<size_t>(n));
        } else if (strcasecmp(name.c_str(), "Content-Encoding") == 0) {
            if (strcasecmp(value.c_str(), "compress") == 0) response.compressed = true;
        } else if (strcasecmp(name.c_str(), "update_cmd") == 0 || strcasecmp(name.c_str(), "update_uri") == 0 ||
                   startsWithNoCase(name, "pmp-") || startsWithNoCase(name, "pmp_")) {
            response.headers.push_back(name + "=" + value);
        }
    }
    return true;
}

bool jk_stub_callback_write(void* context, const void* data, size_t length) {
    jk_stub_callback_context_t& ctx = *static_cast<jk_stub_callback_context_t*>(context);
    if (data == nullptr) {
        jk::log(ctx.logger, jk::kLogError, "NULL parameters");
        return false;
    }
    ctx.response->body.append(static_cast<const char*>(data), length);
    return true;
}

bool jk_stub_callback_read(void* context, void* buffer, size_t length, size_t* read) {
    jk_stub_callback_context_t& ctx = *static_cast<jk_stub_callback_context_t*>(context);
    *read = 0;
    const size_t left = ctx.body->size() - ctx.posted;
    if (left == 0) {
        jk::log(ctx.logger, jk::kLogDebug, "no data to post");
        return false;
    }
    const size_t n = length < left ? length : left;
    memcpy(buffer, ctx.body->data() + ctx.posted, n);
    ctx.posted += n;
    *read = n;
    return true;
}

bool jk_stub_init(const std::string& unused, int unused_level) {
    (void)unused;
    (void)unused_level;
    basekit::ObjectLevelLockable::Lock guard(g_jk_lock);
    if (g_jk_stub_initialized) return true;

    g_logger.reset(new jk::Logger{jk::kLogDebug, jk_callback_log_to_daemon, nullptr});
    jk::setDefaultPoolSize(kDefaultPoolSize);

    uw_map.reset(new jk::UriMap);
    uw_map->setReloadInterval(kUriMapReloadSeconds);
    uriworkermap_filename = std::string(systemEtcDir()) + "uriworkermap.properties";
    uw_map->setFile(uriworkermap_filename);
    if (!uw_map->load(g_logger.get())) {
        releaseAll();
        return false;
    }

    workers_map.reset(new jk::PropertyMap);
    const std::string workers_file = std::string(systemEtcDir()) + "workers.properties";
    if (!workers_map->readFile(workers_file, g_logger.get())) {
        jk::log(g_logger.get(), jk::kLogError, "Unable to read worker file %s.", workers_file.c_str());
        releaseAll();
        return false;
    }
    if (!workers_map->resolveReferences(g_logger.get()))
        jk::log(g_logger.get(), jk::kLogError, "Error in resolving configuration references");

    char server[IPUtils::kIpTextSize];
    IPUtils::ip2str(INADDR_LOOPBACK, server);
    if (!jk::openWorkers(*workers_map, server, uw_map.get(), g_logger.get())) {
        releaseAll();
        return false;
    }
    g_is_wc_opened = true;
    g_jk_stub_initialized = true;

    // Plain AJP13 stays allowed to any host (stored configurations use it),
    // but a server beyond this machine is named once per start.
    const std::shared_ptr<jk::Worker> worker = jk::findWorker(kWorkerName);
    if (worker != nullptr && !pmp_tools_host_is_loopback(worker->host())) {
        const std::string line = "worker " + std::string(kWorkerName) + " at " + worker->host() + ":" +
                                 std::to_string(worker->port()) + " is outside this host and is reached without TLS";
        TLogMessage(LOG_MSG_JK_WARN, no_log_ident()).addStr(line.c_str());
    }
    return true;
}

bool jk_stub_configured() {
    for (const char* name : {"uriworkermap.properties", "workers.properties"}) {
        struct stat st;
        if (stat((std::string(systemEtcDir()) + name).c_str(), &st) == 0) return true;
    }
    return false;
}

void jk_stub_finit() {
    basekit::ObjectLevelLockable::Lock guard(g_jk_lock);
    releaseAll();
}

unsigned jk_stub_get_worker_threads() {
    basekit::ObjectLevelLockable::Lock guard(g_jk_lock);
    if (!jk_stub_init(std::string(), 2)) return 0;
    if (g_worker_threads == 0) {
        const int size = jk::workerPoolSize(*workers_map, kWorkerName, kDefaultPoolSize);
        if (size >= 0) g_worker_threads = static_cast<unsigned>(size);
    }
    return g_worker_threads;
}

std::string jk_stub_get_worker_host() {
    basekit::ObjectLevelLockable::Lock guard(g_jk_lock);
    if (!workers_map) return "unspecified";
    return workers_map->getString("worker." + std::string(kWorkerName) + ".host", "unspecified");
}

unsigned jk_stub_get_worker_port() {
    basekit::ObjectLevelLockable::Lock guard(g_jk_lock);
    if (!workers_map) return 0;
    return static_cast<unsigned>(workers_map->getInt("worker." + std::string(kWorkerName) + ".port", 0, 0, 65535));
}

bool jk_stub_request_client_lsp(uint32_t agent_addr, const std::string& client_id, const char* cookie,
                                size_t cookie_length, const std::string& query, bool compressed,
                                const std::string& body, jk_stub_response_t& response, const TLogIdent& ident) {
    response.compressed = false;

    jk::Logger logger{jk::kLogDebug, jk_callback_log_to_daemon, nullptr};
    const jk::UriMap* uri_map = nullptr;
    {
        basekit::ObjectLevelLockable::Lock guard(g_jk_lock);
        if (g_logger) logger = *g_logger;
        uri_map = uw_map.get();
    }
    logger.user = &ident;

    char agent[IPUtils::kIpTextSize];
    IPUtils::ip2str(agent_addr, agent);

    jk_stub_callback_context_t ctx{&response, &logger, &body, 0};
    jk::ServiceRequest request;
    request.head.method = "GET";
    request.head.protocol = "HTTP/1.1";
    request.head.uri = kRequestUri;
    request.head.remote_addr = agent;
    request.head.remote_host = agent;
    request.head.query = !query.empty() && query[0] == '&' ? query.substr(1) : query;
    request.head.server_name = kServerName;
    request.head.server_port = kServerPort;
    request.head.is_ssl = true;
    request.head.ssl_session = client_id;
    request.content_length = body.size();
    request.head.headers.emplace_back("Content-Length", std::to_string(body.size()));
    if (pmp_tools_cookie_is_sendable(cookie, cookie_length))
        request.head.headers.emplace_back("Cookie", kSessionCookie + std::string(cookie, cookie_length));
    if (compressed) request.head.headers.emplace_back("Accept-Encoding", "compress");
    request.uri_map = uri_map;
    request.context = &ctx;
    request.start_response = jk_stub_callback_start_response;
    request.read = jk_stub_callback_read;
    request.write = jk_stub_callback_write;
    request.logger = &logger;

    const std::shared_ptr<jk::Worker> worker = jk::findWorker(kWorkerName);
    if (worker == nullptr) {
        jk::log(&logger, jk::kLogError, "[%s] could not get a worker for name %s", agent, kWorkerName);
        return false;
    }
    jk::log(&logger, jk::kLogDebug, "[%s] got a worker for name %s", agent, kWorkerName);

    std::unique_ptr<jk::Endpoint> endpoint = worker->getEndpoint();
    if (!endpoint) return false;
    int error_status = 500;
    bool ok = false;
    if (!endpoint->service(request, error_status)) {
        jk::log(&logger, jk::kLogError, "[%s] service() failed error %d", agent, error_status);
    } else if (error_status != kHttpOk) {
        jk::log(&logger, jk::kLogError, "[%s] service() returned error code %d", agent, error_status);
    } else if (request.http_status != kHttpOk) {
        jk::log(&logger, jk::kLogError, "[%s] service() received http error code %d", agent, request.http_status);
    } else {
        jk::log(&logger, jk::kLogDebug, "[%s] service() returned OK", agent);
        ok = true;
    }
    endpoint->done();
    return ok;
}
