// The local parameter model: values on the wire, the QCD secret list, reading
// and writing groups over module 13, and the change tracer.
#include "consolekit/lparams_client.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <list>
#include <utility>

#include "cmdlink/protocol.h"
#include "cmdlink/session.h"
#include "cmdlink/stream.h"
#include "consolekit/lptexts.h"
#include "consolekit/sessions_pool.h"
#include "hexcodec.h"

namespace LPARAMS {

namespace {

// Module 13's commands.
enum : long { kWriteGroup = 0, kReadGroup = 1, kWriteFile = 2 };

struct FixedText {
    std::string text;
    const char* cell;
};

}  // namespace

TextCell LCLP(const char* text) {
    // List nodes never move, so each cell stays where it was handed out.
    static std::list<FixedText> texts;
    texts.push_back(FixedText{text, nullptr});
    texts.back().cell = texts.back().text.c_str();
    return &texts.back().cell;
}

int32_t Variant::getValue(const char* text, int32_t fallback) const {
    if (text == nullptr) return fallback;
    for (const Variant* entry = this; entry->title != nullptr; ++entry)
        if (strcasecmp(*entry->title, text) == 0) return entry->value;
    return fallback;
}

const char* Variant::getName(int32_t wanted, const char* fallback) const {
    for (const Variant* entry = this; entry->title != nullptr; ++entry)
        if (entry->value == wanted) return *entry->title;
    return fallback;
}

namespace Client {

namespace {

TraceChanges_t* g_tracer = nullptr;

// The session of the local parameters' kind ("Common").
BridgeSession* session() { return SessionsPool::Instance().GetSession(SESSION_LPARAMS); }

}  // namespace

Param::Param(ParamGroup* group, TextCell title, TextCell description, const char* name)
    : title_(title), description_(description), name_(name) {
    if (group != nullptr) group->params_.push_back(this);
}

template <class T, int Id>
bool SimpleParam<T, Id>::save(CommandStreamOut& out) const {
    out << value;
    return true;
}

template <class T, int Id>
bool SimpleParam<T, Id>::load(CommandStreamIn& in) {
    in >> value;
    return true;
}

template class SimpleParam<bool, TYPE_BOOL>;
template class SimpleParam<unsigned short, TYPE_USHORT>;
template class SimpleParam<unsigned int, TYPE_UINT>;
template class SimpleParam<int, TYPE_INT>;
template class SimpleParam<std::string, TYPE_STRING>;
template class SimpleParam<std::string, TYPE_QCD>;

StStParam* StStParam::fromParam(ParamGroup& group, const Param& param) {
    return new StStParam(&group, param.titleCell(), param.descriptionCell(), param.name());
}

MULTICAST_ADDR::MULTICAST_ADDR()
    : StStParam(nullptr, &LCLP__HA_MULTICAST_ADDRS, &LCLP__HA_MULTICAST_ADDRS_help, "MULTICAST_ADDR") {}

std::string QcdSParam::listToSave() const {
    if (value == "no" || secrets == "no") return value;
    const std::string first = secrets.substr(0, secrets.find(':'));
    if (first == value) return secrets;
    std::string list = value + ":" + secrets;
    size_t at = 0;
    for (int colons = 0; colons < 4; ++colons) {
        at = list.find(':', colons == 0 ? 0 : at + 1);
        if (at == std::string::npos) return list;
    }
    list.erase(at);
    return list;
}

bool QcdSParam::save(CommandStreamOut& out) const {
    out << listToSave();
    return true;
}

bool QcdSParam::load(CommandStreamIn& in) {
    std::string list;
    in >> list;
    const size_t colon = list.find(':');
    value = colon == std::string::npos || colon == 0 ? list : list.substr(0, colon);
    secrets = std::move(list);
    return true;
}

bool QcdSParam::checkFormat(const std::string& text) {
    if (text.size() < 16 || text.size() > 40 || text.size() % 2 != 0) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

namespace {

// Fills the buffer from getrandom(2), else from /dev/urandom.
bool secureRandom(unsigned char* buffer, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = getrandom(buffer + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            continue;
        }
        if (r < 0 && errno == EINTR) continue;
        break;
    }
    if (got == n) return true;
    const int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    got = 0;
    while (got < n) {
        const ssize_t r = read(fd, buffer + got, n - got);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (!(r < 0 && errno == EINTR)) {
            break;
        }
    }
    close(fd);
    return got == n;
}

}  // namespace

bool QcdSParam::genAuto(std::string& text) {
    unsigned char bytes[20];
    if (!secureRandom(bytes, sizeof bytes)) return false;
    text = hexcodec::encode(bytes, sizeof bytes);
    return true;
}

template <class T>
bool ParamVector<T>::save(CommandStreamOut& out) const {
    out << static_cast<uint32_t>(entries.size());
    for (const T* entry : entries) entry->save(out);
    return true;
}

template <class T>
bool ParamVector<T>::load(CommandStreamIn& in) {
    clear();
    uint32_t count;
    in >> count;
    // One entry at a time: a count beyond the data fails at the first
    // missing string instead of allocating for all of them.
    for (uint32_t i = 0; i < count; ++i) add().load(in);
    return true;
}

template <class T>
T& ParamVector<T>::add() {
    entries.push_back(new T);
    return *entries.back();
}

template <class T>
void ParamVector<T>::clear() {
    for (T* entry : entries) delete entry;
    entries.clear();
}

template class ParamVector<MULTICAST_ADDR>;

ParamGroup::~ParamGroup() {
    for (Constraint* c : warnings_) delete c;
    for (Constraint* c : errors_) delete c;
}

void ParamGroup::save(CommandStreamOut& out) const {
    for (const Param* param : params_) param->save(out);
}

void ParamGroup::load(CommandStreamIn& in) {
    for (Param* param : params_) param->load(in);
    snapshot_ = payload();
}

std::string ParamGroup::payload() const {
    std::string out;
    CommandStreamOut stream(out);
    stream << name_;
    save(stream);
    return out;
}

Param* ParamGroup::find(const char* key) const {
    for (Param* param : params_)
        if (std::string(param->name()) == key) return param;
    return nullptr;
}

bool ParamGroup::load() {
    BridgeSession* s = session();
    if (s == nullptr) return false;
    std::string request, reply;
    CommandStreamOut(request) << name_;
    if (!s->__SendCommand(bridge::module::LocalParams, kReadGroup, request.data(),
                          static_cast<unsigned>(request.size()), &reply))
        return false;
    CommandStreamIn in(reply);
    load(in);
    return true;
}

bool ParamGroup::save() const {
    BridgeSession* s = session();
    if (s == nullptr) return false;
    const std::string out = payload();
    if (out == snapshot_) return true;
    if (!s->__SendCommand(bridge::module::LocalParams, kWriteGroup, out.data(), static_cast<unsigned>(out.size()),
                          nullptr))
        return false;
    traceChange();
    return true;
}

bool writeToDisk() {
    BridgeSession* s = session();
    if (s == nullptr) return false;
    return s->__SendCommand(bridge::module::LocalParams, kWriteFile, nullptr, 0, nullptr);
}

void traceChange() {
    if (g_tracer != nullptr) g_tracer->changed = true;
}

TraceChanges_t::TraceChanges_t() : changed(false) { g_tracer = this; }

TraceChanges_t::~TraceChanges_t() { g_tracer = nullptr; }

}  // namespace Client
}  // namespace LPARAMS
