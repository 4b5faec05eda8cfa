// The cluster datagrams: the kind byte that begins each one, the listener
// messages (head, listener header, tagged fields) with their registry and
// their sending, and the receiving side that checks each datagram and hands
// it on by kind.
#pragma once

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>

#include "basekit/locks.h"
#include "clustersync/clustersync.h"
#include "clustersync/hastatistics.h"
#include "clustersync/mcast_transp.h"

namespace HA {

// Byte 0 of every datagram: the receiver takes it AND KIND_MASK as the kind.
constexpr uint8_t KIND_IKE_SA_EXPORT = 1;
constexpr uint8_t KIND_IKE_SA_UPDATE = 2;
constexpr uint8_t KIND_IKE_SA_DELETE = 3;
constexpr uint8_t KIND_GET_IKE_SA = 6;
constexpr uint8_t KIND_MESSAGE = 9;
// KIND_GET_ALL_STATES (0xAE) is declared with the node modes.
constexpr uint8_t KIND_MASK = 0xAF;
// The sender's mode, set by HA::Send on listener messages only.
constexpr uint8_t SENDER_ACTIVE = 0x40;
constexpr uint8_t SENDER_PASSIVE = 0x10;
constexpr uint8_t SENDER_MASK = SENDER_ACTIVE | SENDER_PASSIVE;

// The ids of the listener messages; any other id is routed the same way
// when a listener for it is registered.
enum MessageId : int {
    MID_IKE_CFG_ADD = 1,
    MID_IKE_CFG_DEL = 2,
    MID_IKE_CFG_CLEAR = 3,
};

// The first four bytes of a listener message, then size bytes of the
// listener's own header, then the field list.
struct MessageHead {
    uint8_t kind;     // KIND_MESSAGE, with the sender-mode bit
    uint8_t id;       // a MessageId
    uint8_t version;  // of the listener's format; 0 today
    uint8_t size;     // of the listener's header
};
static_assert(sizeof(MessageHead) == 4, "the head of a listener message is four bytes");
constexpr uint32_t MESSAGE_HEAD_SIZE = sizeof(MessageHead);
// A field's head in the list: tag (1 byte), length (2 bytes, big-endian).
constexpr uint32_t MESSAGE_FIELD_HEAD_SIZE = 3;

// The codes of MessageError; each has its log detail (HA::LogMessage).
enum MessageErrorCode : int32_t {
    MERR_NONE = 0,
    MERR_HEADER_NOT_FIT = 1,  // dispatcher: size16 the header size, size32 the rest
    MERR_HEADER_SIZE = 2,     // listener: size32 expected, size16 received
    MERR_FIELD_HEAD = 3,      // field parse: size32 bytes left, size16 the 3 needed
    MERR_FIELD_MISSING = 4,   // listener: size32 shown when not 0
    MERR_FIELD_PAST_END = 5,  // field parse: size16 declared, size32 the rest
    MERR_FIELD_SIZE = 6,      // listener: size32 expected, size16 received
    MERR_FIELD_UNWRAP = 7,    // listener: size16 shown
};

// Filled by the parse and by the listener, read by the log.
struct MessageError {
    int32_t code = MERR_NONE;
    uint8_t tag = 0;
    uint16_t size16 = 0;
    uint32_t size32 = 0;
    const char* name = "";
};

// A receiver of the listener messages of one id. It has no destructor slot:
// the registry never owns nor deletes a listener.
class IMessageListener {
public:
    // The message's head and its body (the datagram from byte 4 on: the
    // listener's header, then the fields), valid for the call only. On
    // false the listener has left a code in error. Runs under the
    // registry's read lock: it must not register or remove listeners.
    virtual bool ProcessMessage(MessageError& error, const MessageHead& head, const uint8_t* body, uint32_t length) = 0;
    // On an active node, when a passive node asks for all states: the
    // listener sends its own states with HA::Send, or does nothing.
    virtual void ProcessGetAllStates() = 0;

protected:
    ~IMessageListener() = default;
};

// Under the registry's write lock (waits for running listeners): inserts the
// listener of the id or replaces it. The listener is not owned.
void AddMessageListener(MessageId id, IMessageListener* listener);
// Under the write lock: removes the id's listener; nothing when absent.
void DelMessageListener(MessageId id);

// Sends a listener message of length bytes that the caller has written
// whole (head bytes 1 to 3, header, fields): sets byte 0 to KIND_MESSAGE and
// the node's sender-mode bit, sends on every socket of the transport (none
// when it is stopped) and counts the result under the id's category.
// True whatever the transport did; false only for a null message or one
// shorter than its head, which is neither touched, sent nor counted.
bool Send(MessageHead* message, uint32_t length);

// The statistics category of a listener message of that id, sent or received.
category_t totalstats_t::*MessageCategory(uint8_t id);

// Parses a field list of length bytes, handing each field to
// visitor(tag, length, value) with value inside fields. False with code
// MERR_FIELD_HEAD or MERR_FIELD_PAST_END in error when the list is cut; the
// visitor has then seen the fields before the cut. An empty list is true.
template <typename Visitor>
[[nodiscard]] bool MessageFieldsParse(Visitor& visitor, MessageError& error, const uint8_t* fields, uint32_t length) {
    if (length == 0) return true;
    const uint32_t count = fields[0];
    uint32_t at = 1;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t left = length - at;
        if (left < MESSAGE_FIELD_HEAD_SIZE) {
            error.code = MERR_FIELD_HEAD;
            error.tag = left > 0 ? fields[at] : 0;
            error.size16 = MESSAGE_FIELD_HEAD_SIZE;
            error.size32 = left;
            return false;
        }
        const uint8_t tag = fields[at];
        const uint16_t size = static_cast<uint16_t>((fields[at + 1] << 8) | fields[at + 2]);
        at += MESSAGE_FIELD_HEAD_SIZE;
        if (size > length - at) {
            error.code = MERR_FIELD_PAST_END;
            error.tag = tag;
            error.size16 = size;
            error.size32 = length - at;
            return false;
        }
        visitor(tag, size, fields + at);
        at += size;
    }
    return true;
}

// One field of a listener message; its value lies inside the datagram.
struct MessageField {
    uint8_t tag;
    uint16_t length;
    const uint8_t* value;
};

// The fields of a listener message ordered by tag, a MessageFieldsParse
// visitor: of two fields with one tag the first stays. Valid only while the
// datagram is.
class MessageFields {
public:
    void operator()(uint8_t tag, uint16_t length, const uint8_t* value) {
        fields_.emplace(tag, MessageField{tag, length, value});
    }
    // The field of that tag, null when absent.
    const MessageField* find(uint8_t tag) const {
        const auto found = fields_.find(tag);
        return found != fields_.end() ? &found->second : nullptr;
    }
    size_t size() const { return fields_.size(); }

private:
    std::map<uint8_t, MessageField> fields_;
};

// Reads one field's value from its start, piece by piece.
class MessageFieldStreamIn {
public:
    MessageFieldStreamIn(const MessageField& field, MessageError& error) : field_(field), error_(error) {}
    // The next count bytes into destination. False when they would pass the
    // value's end: code MERR_FIELD_HEAD with the field's tag, size16 the
    // bytes needed from the value's start and size32 the value's length;
    // nothing is read then.
    [[nodiscard]] bool readBytes(void* destination, uint32_t count) {
        if (count > field_.length - at_) {
            const uint64_t needed = uint64_t{at_} + count;
            error_.code = MERR_FIELD_HEAD;
            error_.tag = field_.tag;
            error_.size16 = static_cast<uint16_t>(needed > UINT16_MAX ? UINT16_MAX : needed);
            error_.size32 = field_.length;
            return false;
        }
        memcpy(destination, field_.value + at_, count);
        at_ += count;
        return true;
    }
    uint32_t left() const { return field_.length - at_; }

private:
    const MessageField field_;
    MessageError& error_;
    uint32_t at_ = 0;
};

// Logs a received listener message of length bytes (at least the head):
// 563 when error's code is 0, else 564 with the code's detail.
void LogMessage(const uint8_t* data, uint32_t length, const MessageError& error);

// Every registered listener's ProcessGetAllStates, in ascending id order,
// under the registry's read lock (for a get-all-states request received on
// an active node).
void DispatchGetAllStatesToListeners();

// The IKE SA kinds as received, whole datagrams valid for the call, already
// counted in the totals and as messages and bytes of their category; each
// makes its checks and calls the engine. False: a check refused the datagram
// and nothing reached the engine; the dispatch counts the error in the
// category and in the total. Defined with the IKE SA replication.
[[nodiscard]] bool ReceiveIkeSaExport(const uint8_t* data, uint32_t length);   // kinds 1 and 2, by byte 0
[[nodiscard]] bool ReceiveIkeSaDelete(const uint8_t* data, uint32_t length);   // kind 3
[[nodiscard]] bool ReceiveIkeSaRequest(const uint8_t* data, uint32_t length);  // kind 6
[[nodiscard]] bool ReceiveGetAllStates(const uint8_t* data, uint32_t length);  // kind 0xAE

// The transport's callback: counts each datagram, routes it by kind and
// dispatches listener messages through the registry it holds (an ordered
// map guarded by a read-write lock). Its one instance is g_multicastReceiver.
class HaMulticastReceiverCallback : public IMulticastCallback {
public:
    void received(const uint8_t* data, uint32_t length) override;
    // The transport has logged the error and reads on a second later: one
    // error must not end the node's part in the cluster until a restart.
    bool processerror() override;
    // Refused by the seal (and logged by the transport): an error of the total.
    void dropped(uint32_t length) override;

    void DispatchToListener(const uint8_t* data, uint32_t length);
    void DispatchGetAllStatesToListeners();
    void AddMessageListener(MessageId id, IMessageListener* listener);
    void DelMessageListener(MessageId id);

private:
    // Built on first use: listeners of other libraries register while the
    // program loads, possibly before this object is constructed.
    struct registry_t {
        basekit::ReadWriteLockable lock;
        std::map<int, IMessageListener*> listeners;  // under lock
    };
    static registry_t& registry();
};

extern HaMulticastReceiverCallback g_multicastReceiver;

}  // namespace HA
