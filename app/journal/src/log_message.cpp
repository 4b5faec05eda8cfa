#include "journal/log_message.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "hexcodec.h"
#include "journal/file_log.h"
#include "journal/log_queue.h"
#include "journal/value_text.h"
#include "message_hooks.h"
#include "strbuf.h"
#include "text_format.h"

namespace elog {

namespace {

using attr_t = message_t::attr_t;

template <class T>
T read_value(const attr_t& a) {
    T value{};
    memcpy(&value, a.bytes.get(), a.length < sizeof value ? a.length : sizeof value);
    return value;
}

// One attribute as the conversion character c shows it.
void show_attr(std::string& out, const attr_t& a, char c) {
    char spec[8];
    char text[256];
    const char conversion = c == 's' ? 'd' : c;
    switch (a.type) {
        case attr_t::string: append_escaped(out, reinterpret_cast<const char*>(a.bytes.get()), a.length); break;
        case attr_t::hex:
            out += hexcodec::encode(a.bytes.get(), a.length, c == 'x' ? hexcodec::Case::Lower : hexcodec::Case::Upper);
            break;
        case attr_t::u32:
        case attr_t::i32: {
            snprintf(spec, sizeof spec, "%%%c", conversion);
            const int n = a.type == attr_t::u32 ? snprintf(text, 128, spec, read_value<uint32_t>(a))
                                                : snprintf(text, 128, spec, read_value<int32_t>(a));
            if (n > 0) out.append(text, n < 128 ? n : 127);
            break;
        }
        case attr_t::u64:
        case attr_t::i64: {
            snprintf(spec, sizeof spec, "%%ll%c", conversion);
            const int n = a.type == attr_t::u64 ? snprintf(text, 256, spec, read_value<unsigned long long>(a))
                                                : snprintf(text, 256, spec, read_value<long long>(a));
            if (n > 0) out.append(text, n < 256 ? n : 255);
            break;
        }
        case attr_t::ipv4: {
            const uint32_t v = read_value<uint32_t>(a);
            out.append(ip4text::format(v));
            break;
        }
        case attr_t::pki_alg: out.append(I2S_PKI_ALG_T[0].getString(read_value<uint32_t>(a), "Unknown")); break;
        case attr_t::time:
            if (format_time_string(read_value<uint32_t>(a), text) != 0) out.append(text);
            break;
        default: break;
    }
}

bool recognised(char c) { return c != '\0' && strchr("%Xdiosux", c) != nullptr; }

// The text of one formatting is composed inline and moves to the heap only when it grows.
using text_out_t = strbuf_out_t<4096>;

void format_into(text_out_t& out, const char* format, const std::list<attr_t>& attrs) {
    auto next = attrs.begin();
    const char* segment = format;
    const char* p = format;
    std::string shown;
    while (next != attrs.end()) {
        const char* percent = strchr(p, '%');
        if (percent == nullptr) break;
        const char* q = percent + 1;
        if (*q == 'l') ++q;
        if (!recognised(*q)) {
            p = percent + 1;
            continue;
        }
        if (*q == '%') {
            out.str(segment, static_cast<unsigned>(percent - segment) + 1);
        } else {
            out.str(segment, static_cast<unsigned>(percent - segment));
            shown.clear();
            show_attr(shown, *next, *q);
            out.str(shown);
            ++next;
        }
        segment = p = q + 1;
    }
    out.str(segment);
}

// Whether the row is written at this effective level (a negative level skips
// the test); under the catalogue lock.
bool admits(const log_message_format_t* row, int effective) {
    return row != nullptr && (effective < 0 || static_cast<int>(log_bits_detail(row->bits)) < effective);
}

// Formats under the catalogue lock; false when the row is not written at this
// effective level (a negative level skips the test).
bool format_message(log_msg_id id, int effective, const std::list<attr_t>& attrs, std::string& text,
                    log_msg_bits* bits) {
    bool written = false;
    const log_message_format_t* row = get_log_message_format_lock(id);
    if (admits(row, effective)) {
        text_out_t out;
        if (attrs.empty())
            out.str(row->format);
        else
            format_into(out, row->format, attrs);
        text.assign(out.buffer().data(), out.position());
        *bits = row->bits;
        written = true;
    }
    get_log_message_format_unlock();
    return written;
}

struct deferred_t {
    deferred_t() {
        pthread_mutexattr_t attr;
        pthread_mutexattr_init(&attr);
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
        pthread_mutex_init(&lock, &attr);
        pthread_mutexattr_destroy(&attr);
    }
    pthread_mutex_t lock;
    std::vector<TLogMessage*> kept;
    bool started = false;
};

deferred_t& deferred() {
    static deferred_t* d = new deferred_t;  // outlives every static message
    return *d;
}

bool (*g_verbose_probe)() = nullptr;

}  // namespace

void set_verbose_probe(bool (*probe)()) { g_verbose_probe = probe; }

void log_deffered_messages() {
    deferred_t& d = deferred();
    pthread_mutex_lock(&d.lock);
    for (TLogMessage* m : d.kept) delete m;
    d.kept.clear();
    d.started = true;
    pthread_mutex_unlock(&d.lock);
}

}  // namespace elog

std::string& TLogIdent::toStr(std::string& out) const {
    if (kind == 1) {
        TO_HEX_STD_STRING(value, sizeof value, out, '\0');
    } else if (kind == 2) {
        TO_HEX_STD_STRING(value, sizeof value, out, '\0');
        out.push_back('.');
        out += hexcodec::encode(message_id, sizeof message_id);
        if (role == 1) out.append(",I");
        if (role == 2) out.append(",R");
    }
    return out;
}

const TLogIdent& no_log_ident() {
    static const TLogIdent none = {{0}, {0}, -1, 0, 0};
    return none;
}

TLogMessage::TLogMessage(log_msg_id id, const TLogIdent& ident) : id_(id), level_(ident.level) { ident.toStr(source_); }

namespace {
// The level a message of an object of this level is tested against.
int effective_level(int level) {
    int effective = level == -1 ? get_subsystem_log_level(0).level : level;
    if (effective != 3 && elog::g_verbose_probe != nullptr && elog::g_verbose_probe()) effective = 3;
    return effective;
}
}  // namespace

bool log_message_admitted(log_msg_id id, const TLogIdent& ident) {
    if (id == LOG_MSG_NONE) return false;
    const int effective = effective_level(ident.level);
    const log_message_format_t* row = get_log_message_format_lock(id);
    const bool admitted = elog::admits(row, effective);
    get_log_message_format_unlock();
    return admitted;
}

TLogMessage::~TLogMessage() {
    if (id_ == LOG_MSG_NONE) return;
    const int effective = effective_level(level_);
    std::string text;
    log_msg_bits bits = 0;
    if (elog::format_message(id_, effective, attrs_, text, &bits))
        add_formatted_message(source_.c_str(), bits, text.data(), static_cast<unsigned>(text.size()), false);
}

TLogMessage& TLogMessage::append_attr(elog::message_t::attr_t::type_t type, const void* data, unsigned length) {
    elog::message_t::attr_t a{type, length, std::unique_ptr<unsigned char[]>(new unsigned char[length ? length : 1])};
    if (length != 0 && data != nullptr) memcpy(a.bytes.get(), data, length);
    if (data == nullptr) a.length = 0;
    attrs_.push_back(std::move(a));
    return *this;
}

TLogMessage& TLogMessage::addStr(const char* text) {
    return addStr(text, text != nullptr ? static_cast<unsigned>(strlen(text)) : 0);
}
TLogMessage& TLogMessage::addStr(const char* text, unsigned length) {
    return append_attr(elog::message_t::attr_t::string, text, length);
}
TLogMessage& TLogMessage::addStr(const std::string& text) {
    return addStr(text.data(), static_cast<unsigned>(text.size()));
}
TLogMessage& TLogMessage::operator<<(int value) {
    return append_attr(elog::message_t::attr_t::i32, &value, sizeof value);
}

void TLogMessage::getText(std::string& out) const {
    if (id_ == LOG_MSG_NONE) return;
    std::string text;
    log_msg_bits bits = 0;
    if (elog::format_message(id_, -1, attrs_, text, &bits)) out.append(text);
}

TLogMessage* TLogMessage::detach() {
    TLogMessage* kept = new TLogMessage();
    kept->id_ = id_;
    kept->level_ = level_;
    kept->attrs_ = std::move(attrs_);
    kept->source_ = std::move(source_);
    id_ = LOG_MSG_NONE;
    return kept;
}

TLogMessageDeffered::~TLogMessageDeffered() {
    auto& d = elog::deferred();
    pthread_mutex_lock(&d.lock);
    if (!d.started) d.kept.push_back(detach());
    pthread_mutex_unlock(&d.lock);
}
