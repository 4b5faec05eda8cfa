// Structured log messages: a catalogue id, the identity of the object it
// concerns and typed attributes in the order of the format's conversions.
// A message formats and queues itself when destroyed, if the log level admits it.
#pragma once

#include <stdint.h>

#include <list>
#include <memory>
#include <string>

#include "journal/log_catalogue.h"
#include "strbuf.h"

// The identity of the object a message concerns; a plain 16-byte record.
struct JOURNAL_API TLogIdent {
    unsigned char value[8];       // e.g. the IKE SA's SPI
    unsigned char message_id[4];  // e.g. the exchange's message id, network order
    int16_t level;                // -1: the system log level
    uint8_t kind;                 // 0 nothing shown, 1 value, 2 value, message id and role
    uint8_t role;                 // 1 initiator, 2 responder

    std::string& toStr(std::string& out) const;
};
static_assert(sizeof(TLogIdent) == 16, "TLogIdent is a 16-byte record");

// The identity of no object: nothing shown, the system log level.
JOURNAL_API const TLogIdent& no_log_ident();

namespace elog {
namespace message_t {
struct attr_t {
    enum type_t : uint8_t {
        none = 0,
        string = 1,
        hex = 2,  // bytes shown as hex
        u32 = 3,
        i32 = 4,
        u64 = 5,
        i64 = 6,
        ipv4 = 7,
        pki_alg = 8,
        time = 9,
    };
    type_t type;
    uint32_t length;
    std::unique_ptr<unsigned char[]> bytes;
};
}  // namespace message_t

// Writes the messages made before the log started; called once by the service.
JOURNAL_API void log_deffered_messages();
}  // namespace elog

class JOURNAL_API TLogMessage {
public:
    TLogMessage(log_msg_id id, const TLogIdent& ident);
    virtual ~TLogMessage();
    TLogMessage(const TLogMessage&) = delete;
    TLogMessage& operator=(const TLogMessage&) = delete;

    TLogMessage& append_attr(elog::message_t::attr_t::type_t type, const void* data, unsigned length);
    TLogMessage& addStr(const char* text);
    TLogMessage& addStr(const char* text, unsigned length);
    TLogMessage& addStr(const std::string& text);
    TLogMessage& operator<<(int value);

    // The formatted text (tag included) appended to out; nothing is queued.
    void getText(std::string& out) const;

protected:
    TLogMessage() = default;
    // Moves everything into a new heap message and marks this one written.
    TLogMessage* detach();

    log_msg_id id_ = LOG_MSG_NONE;
    int level_ = -1;
    std::list<elog::message_t::attr_t> attrs_;
    std::string source_;
};

// Whether a message of this id about that object would be written now (the
// level test of ~TLogMessage): for a caller whose attributes cost more to
// make than the test, and which makes no message that would write nothing.
JOURNAL_API bool log_message_admitted(log_msg_id id, const TLogIdent& ident);

// A message that may be made before the event log has started: it then
// waits and is written when the log starts.
class JOURNAL_API TLogMessageDeffered : public TLogMessage {
public:
    using TLogMessage::TLogMessage;
    ~TLogMessageDeffered() override;
};

template <unsigned N>
TLogMessage& operator<<(TLogMessage& message, const strout_t<strbuf_t<N>>& text) {
    strout_t<strbuf_t<N>>& writer = const_cast<strout_t<strbuf_t<N>>&>(text);
    return message.addStr(writer.c_str(), writer.position());
}
template <unsigned N>
TLogMessage& operator<<(TLogMessage&& message, const strout_t<strbuf_t<N>>& text) {
    return message << text;
}

// A message with one string attribute that the caller composes in a builder.
template <class B>
class TLogMessageFormer : public TLogMessage {
public:
    TLogMessageFormer(log_msg_id id, const TLogIdent& ident, B& builder) : TLogMessage(id, ident), builder_(builder) {}
    ~TLogMessageFormer() override {
        const char* text = builder_.c_str();
        addStr(text);
    }
    B& text() { return builder_; }

private:
    B& builder_;
};
