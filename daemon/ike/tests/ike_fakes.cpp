#include "ike_fakes.h"

#include <mutex>

#include "hexcodec.h"
#include "journal/log_catalogue.h"
#include "journal/log_queue.h"

namespace ikt {

time_t g_now = 1000;

Host& host() {
    static Host h;
    return h;
}

namespace {
std::mutex g_lines_lock;
std::vector<std::string> g_lines;
void writeLine(log_msg_bits, uint32_t, const char*, unsigned, const char* text, unsigned n) {
    std::lock_guard<std::mutex> lock(g_lines_lock);
    g_lines.emplace_back(text, n);
}
int noTimer(service_timer_t*) { return 0; }
log_queue_callbacks_t g_callbacks = {noTimer, noTimer, writeLine, nullptr};
}  // namespace

LogCapture::LogCapture(int level) {
    log_queue_init(&g_callbacks);
    log_system_init(elog::formats_table_eng(), level, nullptr);
    std::lock_guard<std::mutex> lock(g_lines_lock);
    g_lines.clear();
}
LogCapture::~LogCapture() {
    log_queue_fini();
    log_system_fini();
}
std::vector<std::string> LogCapture::lines() {
    // The queue writes synchronously when it stops; start it again after.
    log_queue_fini();
    log_queue_init(&g_callbacks);
    std::lock_guard<std::mutex> lock(g_lines_lock);
    return g_lines;
}
bool LogCapture::has(const std::string& part) { return count(part) > 0; }
int LogCapture::count(const std::string& part) {
    int n = 0;
    for (const std::string& l : lines())
        if (l.find(part) != std::string::npos) ++n;
    return n;
}

Bytes hex(const std::string& s) {
    Bytes out;
    EXPECT_TRUE(hexcodec::decode(s, out)) << s;
    return out;
}
std::string toHex(const uint8_t* p, size_t n) { return hexcodec::encode(p, n); }

Builder::Builder(uint8_t version, uint8_t exchange, uint8_t flags, uint32_t mid) : b(28, 0) {
    for (int i = 0; i < 8; ++i) b[i] = (uint8_t)(0xA0 + i);
    b[17] = version;
    b[18] = exchange;
    b[19] = flags;
    ikePut32(&b[20], mid);
}
Builder& Builder::payload(uint8_t type, const Bytes& body, uint8_t flags) {
    b[lastNext] = type;
    lastNext = b.size();
    b.push_back(0);
    b.push_back(flags);
    b.push_back(0);
    b.push_back(0);
    ikePut16(&b[lastNext + 2], (uint16_t)(body.size() + 4));
    b.insert(b.end(), body.begin(), body.end());
    return *this;
}
Bytes Builder::done(int delta) const {
    Bytes out = b;
    ikePut32(&out[24], (uint32_t)((int)out.size() + delta));
    return out;
}

}  // namespace ikt

// ---- the host bindings ----
using ikt::host;

int sendOutMessage(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length) {
    host().sent.push_back({local, remote, ikt::Bytes(data, data + length)});
    return 0;
}
bool printDN(const uint8_t* der, uint32_t length, std::string& out) {
    out = "DN<" + ikt::toHex(der, length) + ">";
    return true;
}
void lpLogIkeRuleName(const IKE_RULE_ID& id, TLogMessage& m) { m.addStr("ike-rule-" + std::to_string(id)); }
void lpLogIPsecRuleName(const IPSEC_RULE_ID& id, TLogMessage& m) { m.addStr("ipsec-rule-" + std::to_string(id)); }
void lpLogFilterName(const FILTER_ID& id, TLogMessage& m) { m.addStr("filter-" + std::to_string(id)); }
bool getRandomData(uint8_t* buffer, uint32_t length) {
    if (host().randomFails) return false;
    for (uint32_t i = 0; i < length; ++i) buffer[i] = (uint8_t)(i * 7 + 1);
    return true;
}
void queryFormCertList(IkeQueryFormCertList& q) {
    ++host().certQueries;
    for (auto& c : host().certs) q.addParam(IKE_QP_CERTS, c.first, c.second.data(), (uint32_t)c.second.size());
    q.done(0, 0);
}
void queryFormCertRequestList(IkeQueryFormCertRequestList& q) {
    ++host().certRequestQueries;
    for (auto& c : host().certRequests)
        q.addParam(IKE_QP_CERT_REQUESTS, c.first, c.second.data(), (uint32_t)c.second.size());
    q.done(0, 0);
}
void queryConfirmIkeCfgParams(IkeQueryConfirmIkeCfgParams& q) {
    ++host().confirmQueries;
    q.done(0, 0);
}
namespace CM {
bool GetPresharedKeyByName(const std::string& name, std::string& value) {
    for (auto& p : host().psks)
        if (p.first == name) {
            value = p.second;
            return true;
        }
    return host().pskReader != nullptr && host().pskReader(name, value);
}
}  // namespace CM
