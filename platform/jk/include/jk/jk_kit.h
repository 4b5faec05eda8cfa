// The AJP13 connector kit of the relay: the property map of workers.properties,
// the URI-to-worker map of uriworkermap.properties, the kit's logger, and the
// AJP13 workers, each with a pool of connections to its servlet container.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "jk/ajp13.h"

namespace jk {

// ---- logging ----

enum LogLevel : int {
    kLogTrace = 0,
    kLogDebug = 1,
    kLogInfo = 2,
    kLogWarning = 3,
    kLogError = 4,
    kLogEmergency = 5,
    kLogRequest = 6,
};

struct Logger;
// Receives each formatted line (length without the terminator); false when
// it could not take it.
using LogOutput = bool (*)(Logger* logger, int level, size_t length, const char* line);

struct Logger {
    int level = kLogInfo;  // lines below it are not formatted
    LogOutput output = nullptr;
    const void* user = nullptr;  // the owner's, e.g. the identity a request logs with
};

// Formats and hands a line to the logger's output when level is at least
// the logger's; a null logger drops it.
void log(Logger* logger, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- property map ----

// Properties in file order of first appearance; a later duplicate key
// replaces the earlier value.
class PropertyMap {
public:
    // Reads "key=value" lines ('#' starts a comment, blanks around key and
    // value are dropped); false when the file cannot be read. A line without
    // '=' is skipped with a warning to logger.
    [[nodiscard]] bool readFile(const std::string& path, Logger* logger);
    // The same over text already in memory.
    void readText(const std::string& text, Logger* logger);
    // Copies into every "worker.A." the properties of "worker.B." that A lacks
    // when "worker.A.reference" names "worker.B" (references may chain); false
    // on a reference to nothing or a cycle. The copied keys keep what was set.
    [[nodiscard]] bool resolveReferences(Logger* logger);

    const std::string* get(const std::string& key) const;
    std::string getString(const std::string& key, const std::string& fallback) const;
    // A decimal value, fallback when absent or not a number in [min, max].
    long getInt(const std::string& key, long fallback, long min, long max) const;
    // "worker.list", split at commas with blanks dropped.
    std::vector<std::string> workerList() const;
    size_t size() const { return values_.size(); }

private:
    void set(const std::string& key, const std::string& value);
    std::map<std::string, std::string> values_;
};

// ---- URI map ----

// "/path=worker" lines; a path ending in "/*" matches everything below it.
class UriMap {
public:
    void setFile(const std::string& path) { file_ = path; }
    void setReloadInterval(int seconds) { reload_seconds_ = seconds; }
    int reloadInterval() const { return reload_seconds_; }
    // Reads the file; false when it cannot be read.
    [[nodiscard]] bool load(Logger* logger);
    // The worker the URI maps to, or "" when none.
    std::string map(const std::string& uri) const;
    size_t size() const { return rules_.size(); }

private:
    std::string file_;
    int reload_seconds_ = 60;
    std::vector<std::pair<std::string, std::string>> rules_;
};

// ---- a request ----

// What the caller hands an endpoint for one request, with its callbacks.
struct ServiceRequest {
    ForwardRequest head;
    uint64_t content_length = 0;
    void* context = nullptr;
    // The answer's status line and headers; false refuses the answer.
    bool (*start_response)(void* context, int status, const char* reason, const HeaderList& headers) = nullptr;
    // Up to length request body bytes into buffer, their number in *read;
    // false when none are left.
    bool (*read)(void* context, void* buffer, size_t length, size_t* read) = nullptr;
    // Answer body bytes.
    bool (*write)(void* context, const void* data, size_t length) = nullptr;
    Logger* logger = nullptr;
    const UriMap* uri_map = nullptr;
    int http_status = 0;  // set from the answer head
};

// ---- workers ----

class Worker;

// One connection of a worker, taken for one request and given back by done().
class Endpoint {
public:
    ~Endpoint();
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;
    // Sends the request and reads the answer through its callbacks. False
    // when the exchange failed; error_status is then the HTTP status that
    // stands for the failure (500 unless a better one is known), else 200.
    [[nodiscard]] bool service(ServiceRequest& request, int& error_status);
    // Returns the connection to its worker's pool (closed when not reusable).
    void done();

private:
    friend class Worker;
    Endpoint(std::shared_ptr<Worker> worker, int fd) : worker_(std::move(worker)), fd_(fd) {}
    bool connectFresh(Logger* logger);
    bool exchange(ServiceRequest& request, bool& answered, bool& consumed);
    bool sendAll(const std::string& packet);
    bool readReply(std::vector<uint8_t>& payload);
    void closeFd();

    std::shared_ptr<Worker> worker_;  // kept while the endpoint lives, closed registry or not
    int fd_;
    bool reusable_ = false;
    bool adopted_ = false;
};

// Made with std::make_shared: its endpoints share it.
class Worker : public std::enable_shared_from_this<Worker> {
public:
    Worker(const std::string& name, const PropertyMap& props, Logger* logger);
    ~Worker();
    const std::string& name() const { return name_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    int poolSize() const { return pool_size_; }
    // An endpoint, reusing an idle connection when one is pooled; null only
    // when the worker has been stopped.
    std::unique_ptr<Endpoint> getEndpoint();
    // An endpoint over a connection the caller made (a socket pair in tests);
    // it takes fd and never reconnects.
    std::unique_ptr<Endpoint> endpointOn(int fd);

private:
    friend class Endpoint;
    void giveBack(int fd);

    std::string name_;
    std::string host_;
    int port_;
    int pool_size_;
    int socket_timeout_;  // seconds, 0 none
    std::string secret_;
    std::mutex mutex_;
    std::vector<int> idle_;
};

// The kit's default connection pool size of a worker that names none.
void setDefaultPoolSize(int size);
int defaultPoolSize();

// The worker registry: the workers of "worker.list" of type ajp13.
// open() is false when the list is empty or names a worker of another type;
// the server name is what the workers announce themselves as.
[[nodiscard]] bool openWorkers(const PropertyMap& props, const std::string& server_name, const UriMap* uri_map,
                               Logger* logger);
void closeWorkers();
// The open worker of that name, or null; a request keeps the worker it
// found even when the registry closes meanwhile.
std::shared_ptr<Worker> findWorker(const std::string& name);

// A worker's host, port and connection pool size as configured, with
// the kit's defaults ("localhost", 8009, the default pool size).
std::string workerHost(const PropertyMap& props, const std::string& worker);
int workerPort(const PropertyMap& props, const std::string& worker);
int workerPoolSize(const PropertyMap& props, const std::string& worker, int fallback);

}  // namespace jk
