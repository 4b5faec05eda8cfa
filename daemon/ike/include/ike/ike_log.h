// The IKE engine's log writer and the text builder every payload printer
// appends to. Nothing is composed at level 0; callers compare the level with
// a message's threshold before they build its arguments.
#pragma once

#include <stdint.h>

#include <string>

#include "journal/log_catalogue.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"

// A log level and a growing text. Every append is skipped at level 0.
class IkeLogBuffer {
public:
    explicit IkeLogBuffer(uint32_t level = 0) : level_(level) {}

    uint32_t level() const { return level_; }
    void setLevel(uint32_t level) { level_ = level; }
    bool on() const { return level_ != 0; }

    IkeLogBuffer& operator<<(const char* text) {
        if (level_ != 0 && text != nullptr) text_.append(text);
        return *this;
    }
    IkeLogBuffer& operator<<(const std::string& text) {
        if (level_ != 0) text_.append(text);
        return *this;
    }
    void append(const char* text, size_t n) {
        if (level_ != 0) text_.append(text, n);
    }
    void push(char c) {
        if (level_ != 0) text_.push_back(c);
    }
    // printf-style append of a short item (at most 255 characters).
    void format(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    const std::string& text() const { return text_; }
    std::string& text() { return text_; }
    const char* c_str() const { return text_.c_str(); }
    bool empty() const { return text_.empty(); }
    void clear() { text_.clear(); }
    // Empties the text and gives its storage back: for a buffer that stays
    // with a long-lived object once its text has been written out.
    void release() { std::string().swap(text_); }

    // Payload nesting: bits 0-6 the depth, bit 7 a sibling separator is due.
    uint8_t indent = 0;

private:
    uint32_t level_;
    std::string text_;
};

// Argument type codes of logEvent, one nibble each, lowest first; 0 ends.
enum IkeLogArg : uint32_t {
    IKE_ARG_U32 = 1,       // 32-bit integer, attribute kind 4
    IKE_ARG_I32 = 2,       // 32-bit integer, attribute kind 3
    IKE_ARG_U64 = 3,       // 64-bit integer
    IKE_ARG_STR = 4,       // zero-terminated text
    IKE_ARG_IKE_RULE = 5,  // pointer to an IKE_RULE_ID: the rule's name
    IKE_ARG_IPSEC_RULE = 6,
    IKE_ARG_FILTER = 7,
};

// The engine's one logger and its level (0 disabled, 1 events, 2 details, 3 debug).
class IkeLogger {
public:
    explicit IkeLogger(int level = 0) : level(level) {}

    // Writes catalogue message id under the identity with the arguments the
    // type list describes, in the catalogue's format order.
    // (id is a log_msg_id, taken as unsigned: va_start needs an unpromoted last parameter.)
    void logEvent(const TLogIdent& ident, uint32_t types, unsigned id, ...) const;

    // The identity of messages that concern no SA.
    static const TLogIdent lid;

    int level;
};

// The engine's logger (its level is the engine's).
extern IkeLogger* ikeLogger;

// The identity the engine fills for an SA (kind 1) or an SA and message (kind 2).
TLogIdent ikeLogIdent(const uint8_t spi[8], uint32_t midNetworkOrder, uint16_t level, uint8_t kind, uint8_t role);
