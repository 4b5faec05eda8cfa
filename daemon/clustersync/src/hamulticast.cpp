// The cluster datagrams as received and the listener messages: the routing
// by kind, the registry of listeners, the dispatch to them, their sending
// and their log (563, 564, 565). Each receiving path counts last, after its
// log, so that whoever reads the counters finds the log of what they count.
#include "clustersync/hamulticast.h"

#include <string>

#include "hexcodec.h"
#include "journal/log_catalogue.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "settingstore/server.h"

namespace HA {

// Sorts each cluster datagram by the kind bits of its first byte. IKE SA kinds go straight to a
// replication function, and listener messages go through a registry that maps the message id to a
// listener. Outgoing listener messages get their kind byte from the current node mode before the
// transport sends them. The id table gives both directions the name and counter category of a
// message. The registry is shared state under a read-write lock that is held while listeners run;
// counters are touched only under the statistics lock, taken for short stretches.
HaMulticastReceiverCallback g_multicastReceiver;

namespace {

// The IKE SA kinds: counted in their category before their checks, then
// handed to the replication; a refusal is an error of the category.
struct ikesa_route_t {
    // Compared with the first byte after KIND_MASK, so the sender bits play no part in the choice.
    uint8_t kind;
    category_t totalstats_t::*category;
    // Gets the whole datagram, kind byte included; false means refused.
    bool (*receive)(const uint8_t* data, uint32_t length);
};
// Export and update share one receive function and differ here only in the category they count in.
constexpr ikesa_route_t kIkeSaRoutes[] = {
    {KIND_IKE_SA_EXPORT, &totalstats_t::create_ike_sa, ReceiveIkeSaExport},
    {KIND_IKE_SA_UPDATE, &totalstats_t::update_ike_sa, ReceiveIkeSaExport},
    {KIND_IKE_SA_DELETE, &totalstats_t::delete_ike_sa, ReceiveIkeSaDelete},
    {KIND_GET_IKE_SA, &totalstats_t::get_ike_sa, ReceiveIkeSaRequest},
    {KIND_GET_ALL_STATES, &totalstats_t::request_ike_sa_list, ReceiveGetAllStates},
};

struct message_id_t {
    uint8_t id;
    const char* name;
    category_t totalstats_t::*category;
};
constexpr message_id_t kMessageIds[] = {
    {MID_IKE_CFG_ADD, "MID_IKE_CFG_ADD", &totalstats_t::ikecfg_sync},
    {MID_IKE_CFG_DEL, "MID_IKE_CFG_DEL", &totalstats_t::ikecfg_del},
    {MID_IKE_CFG_CLEAR, "MID_IKE_CFG_CLEAR", &totalstats_t::ikecfg_clear},
};

// Null for an id outside the table; such a message can still have a listener, but it is logged
// without a name and counted as unknown.
const message_id_t* knownId(uint8_t id) {
    for (const message_id_t& known : kMessageIds)
        if (known.id == id) return &known;
    return nullptr;
}

// Headers longer than this are shown by their two ends only.
constexpr uint32_t kHeaderShownWhole = 31;
// Two ends of 16 never overlap, because only headers of 32 bytes or more are cut. Of 40 bytes, 0
// to 15 and 24 to 39 are shown.
constexpr uint32_t kHeaderEndShown = 16;

std::string headerHex(const uint8_t* header, uint32_t size) {
    if (size <= kHeaderShownWhole) return hexcodec::encode(header, size);
    return hexcodec::encode(header, kHeaderEndShown) + "..." +
           hexcodec::encode(header + size - kHeaderEndShown, kHeaderEndShown);
}

// A std::string must not be built from a null pointer, and an error may carry no field name.
std::string fieldName(const MessageError& error) { return error.name != nullptr ? error.name : ""; }

// The detail of 564 for each error code.
struct error_detail_t {
    int32_t code;
    // What size16 and size32 mean depends on the code, so each text reads them in its own way.
    std::string (*text)(const MessageError& error);
};
const error_detail_t kErrorDetails[] = {
    {MERR_HEADER_NOT_FIT,
     [](const MessageError& e) {
         // Filled by DispatchToListener: a head that names 20 header bytes with 6 left gives
         // "header size: 20, out of rest packet size: 6".
         return "header size: " + std::to_string(e.size16) + ", out of rest packet size: " + std::to_string(e.size32);
     }},
    {MERR_HEADER_SIZE,
     [](const MessageError& e) {
         // Here size32 is the expected size and size16 the received one.
         return "expected header size: " + std::to_string(e.size32) + ", but received: " + std::to_string(e.size16);
     }},
    {MERR_FIELD_HEAD,
     [](const MessageError& e) {
         return "end of packet while parsing next field: " + fieldName(e) + "(#" + std::to_string(e.tag) +
                "), rest: " + std::to_string(e.size32) + ", need more than: " + std::to_string(e.size16);
     }},
    {MERR_FIELD_MISSING,
     [](const MessageError& e) {
         std::string text = "missing field: " + fieldName(e) + "(#" + std::to_string(e.tag) + ")";
         // A size of 0 means no size is given, and the brackets are left out.
         if (e.size32 != 0) text += "[" + std::to_string(e.size32) + "]";
         return text;
     }},
    {MERR_FIELD_PAST_END,
     [](const MessageError& e) {
         return "field: " + fieldName(e) + "(#" + std::to_string(e.tag) + ") data size: " + std::to_string(e.size16) +
                " out of rest packet size: " + std::to_string(e.size32);
     }},
    {MERR_FIELD_SIZE,
     [](const MessageError& e) {
         return "field: " + fieldName(e) + "(#" + std::to_string(e.tag) +
                ") expected data size: " + std::to_string(e.size32) + ", but received: " + std::to_string(e.size16);
     }},
    {MERR_FIELD_UNWRAP,
     [](const MessageError& e) {
         return "can't unwrap field: " + fieldName(e) + "(#" + std::to_string(e.tag) + ") [" +
                std::to_string(e.size16) + "]";
     }},
};

std::string errorDetail(const MessageError& error) {
    for (const error_detail_t& detail : kErrorDetails)
        if (detail.code == error.code) return detail.text(error);
    return "error code: " + std::to_string(error.code);  // a listener's own code
}

void logMalformed(const std::string& description, const std::string& detail) {
    TLogMessage(LOG_MSG_HA_RECEIVED_MALFORMED_MESSAGE, no_log_ident()).addStr(description).addStr(detail);
}

// The fields of a listener message as log text: "#tag[length]" each, in
// detail mode only.
struct MessageFieldsLog {
    bool detail;
    std::string text;
    // Called by MessageFieldsParse as it walks the list; tag 1 with 4 bytes and tag 2 with 2
    // become "#1[4], #2[2]".
    void operator()(uint8_t tag, uint16_t length, const uint8_t* value) {
        (void)value;  // only the tag and the length are shown
        // The walk runs without detail too, since its result decides whether LogMessage closes the
        // description.
        if (!detail) return;
        if (!text.empty()) text += ", ";
        text += "#" + std::to_string(tag) + "[" + std::to_string(length) + "]";
    }
};

int logLevel() { return get_subsystem_log_level(0).level; }

// The level VERBOSE_MODE_ON counts as.
constexpr int kVerboseLevel = 3;

// Whether the event log writes the row at the level that applies now, so
// that the description of an accepted message is composed only when it is.
bool rowWritten(log_msg_id id, bool verbose) {
    const int level = verbose ? kVerboseLevel : logLevel();
    // The row may be read only until the unlock, which is also due when no row was found.
    const log_message_format_t* row = get_log_message_format_lock(id);
    // A negative level lets every existing row through; otherwise the row's detail must lie below
    // the level, so verbose mode (3) admits details 0 to 2.
    const bool written = row != nullptr && (level < 0 || static_cast<int>(log_bits_detail(row->bits)) < level);
    get_log_message_format_unlock();
    return written;
}

}  // namespace

category_t totalstats_t::*MessageCategory(uint8_t id) {
    const message_id_t* known = knownId(id);
    return known != nullptr ? known->category : &totalstats_t::unknown;
}

// Builds one line from the raw bytes, trusting none of the sizes in them. A datagram shorter than
// the head is passed over silently, so its caller has to log it another way.
void LogMessage(const uint8_t* data, uint32_t length, const MessageError& error) {
    if (data == nullptr || length < MESSAGE_HEAD_SIZE) return;
    const uint8_t id = data[1], version = data[2], headerSize = data[3];
    const bool verbose = LPARAMS::server.LOG.VERBOSE_MODE_ON.getValue();
    if (error.code == MERR_NONE && !rowWritten(LOG_MSG_HA_PROCESSED_MESSAGE, verbose)) return;
    // A malformed message is shown in full whatever the verbose setting.
    const bool detail = error.code != MERR_NONE || verbose;

    std::string description;
    description.reserve(1024);
    description += "[" + std::to_string(length) + "] { ";
    if (const message_id_t* known = knownId(id)) description += known->name;
    description += "(#" + std::to_string(id) + ")";
    if (version != 0) description += ", v" + std::to_string(version);
    const uint8_t sender = data[0] & SENDER_MASK;
    if (sender == SENDER_ACTIVE) description += ", from active";
    if (sender == SENDER_PASSIVE) description += ", from passive";

    const uint32_t rest = length - MESSAGE_HEAD_SIZE;
    const uint8_t* header = data + MESSAGE_HEAD_SIZE;
    description += ", Header[" + std::to_string(headerSize) + "] {";
    // This test also keeps the subtraction for fieldsLength below from wrapping around.
    if (headerSize > rest) {
        // The header does not fit: the bytes that are there, and no fields.
        if (detail) description += headerHex(header, rest);
        description += "}";
    } else {
        if (detail) description += headerHex(header, headerSize);
        description += "}";
        const uint8_t* fields = header + headerSize;
        const uint32_t fieldsLength = rest - headerSize;
        MessageFieldsLog shown{detail, {}};
        // Stays local: the logged detail comes from the caller's error, not from this second
        // parse.
        MessageError parse;
        const bool parsed = MessageFieldsParse(shown, parse, fields, fieldsLength);
        // Guards the read of fields[0], which does not exist in an empty list.
        if (fieldsLength != 0) {
            description += ", Fields[" + std::to_string(fieldsLength) + "] {";
            if (fields[0] != 0) description += std::to_string(fields[0]) + ": ";
            description += detail ? shown.text + "}" : "...}";
        }
        // A field list that does not parse leaves the description open.
        if (parsed) description += " }";
    }

    if (error.code == MERR_NONE) {
        TLogMessage(LOG_MSG_HA_PROCESSED_MESSAGE, no_log_ident()).addStr(description);
    } else {
        logMalformed(description, errorDetail(error));
    }
}

// Overwrites the kind byte in the caller's buffer. True means the message was handed to the
// transport; failures on the sockets show only in the counters.
bool Send(MessageHead* message, uint32_t length) {
    // Shorter than its head it has neither kind byte nor id to be sent by.
    if (message == nullptr || length < MESSAGE_HEAD_SIZE) return false;
    // Asked before the statistics lock is taken, because the node-mode lock is the outer one; the
    // reverse order could deadlock with a mode change.
    const uint32_t mode = GetMode();
    message->kind = KIND_MESSAGE;
    // In single mode neither sender bit is set, and the receiver's log then names no sender.
    if (mode == MODE_ACTIVE) message->kind |= SENDER_ACTIVE;
    if (mode == MODE_PASSIVE) message->kind |= SENDER_PASSIVE;
    const send_result_t result = MulticastTransportGet().Send(message, length, true);
    stats_lock_t stats;
    stats.CountSent(MessageCategory(message->id), result);
    return true;
}

void AddMessageListener(MessageId id, IMessageListener* listener) {
    g_multicastReceiver.AddMessageListener(id, listener);
}

void DelMessageListener(MessageId id) { g_multicastReceiver.DelMessageListener(id); }

void DispatchGetAllStatesToListeners() { g_multicastReceiver.DispatchGetAllStatesToListeners(); }

void HaMulticastReceiverCallback::received(const uint8_t* data, uint32_t length) {
    {
        // Released before the routing, so that no receive function runs under the statistics lock.
        stats_lock_t stats;
        stats.CountReceived(length);  // an empty one also as an error of the total
    }
    // Nothing may read data[0] of an empty datagram.
    if (length == 0) return;
    const uint8_t kind = data[0] & KIND_MASK;
    if (kind == KIND_MESSAGE) {
        DispatchToListener(data, length);
        return;
    }
    for (const ikesa_route_t& route : kIkeSaRoutes) {
        if (route.kind != kind) continue;
        {
            stats_lock_t stats;
            stats.CountReceivedIn(route.category, length);
        }
        if (!route.receive(data, length)) {
            stats_lock_t stats;
            stats.CountReceiveError(route.category);
        }
        return;
    }
    // A kind without a route is counted but not logged.
    stats_lock_t stats;
    stats.CountReceivedIn(&totalstats_t::unknown, length);
}

bool HaMulticastReceiverCallback::processerror() { return true; }

void HaMulticastReceiverCallback::dropped(uint32_t length) {
    (void)length;  // not handed on: no bytes of it are counted
    stats_lock_t stats;
    stats.CountReceiveDropped();
}

void HaMulticastReceiverCallback::DispatchToListener(const uint8_t* data, uint32_t length) {
    if (length < MESSAGE_HEAD_SIZE) {
        // Logged directly, since LogMessage ignores anything shorter than the head.
        logMalformed("", "minimum message size is " + std::to_string(MESSAGE_HEAD_SIZE) +
                             " bytes, but received: " + std::to_string(length));
        stats_lock_t stats;
        stats.CountReceiveError(&totalstats_t::total);
        return;
    }
    const MessageHead head = {data[0], data[1], data[2], data[3]};
    MessageError error;
    const uint32_t rest = length - MESSAGE_HEAD_SIZE;
    // Checked before the lookup, so a listener can rely on its header lying within the rest it is
    // given.
    if (head.size > rest) {
        error.code = MERR_HEADER_NOT_FIT;
        error.size16 = head.size;
        error.size32 = rest;
        LogMessage(data, length, error);
        stats_lock_t stats;
        stats.CountReceiveError(&totalstats_t::total);
        return;
    }
    bool accepted = false;
    {
        registry_t& known = registry();
        // Held through ProcessMessage, so a listener cannot be removed while it runs. For the same
        // reason it must not add or remove listeners from inside the call: the write lock would
        // wait for this read lock.
        basekit::ReadWriteLockable::ReadLock guard(known.lock);
        const auto found = known.listeners.find(head.id);
        if (found == known.listeners.end()) {
            if (logLevel() > 1)
                TLogMessage(LOG_MSG_HA_RECEIVED_MESSAGE_UNKNOWN_ID, no_log_ident()).addStr(std::to_string(head.id));
            stats_lock_t stats;
            stats.CountReceivedIn(&totalstats_t::unknown, length);
            return;
        }
        // The listener gets header and fields together, without the head. The log below goes by
        // error.code and the counters by the return value, so a refusing listener must also set a
        // code, or its message is logged as processed.
        accepted = found->second->ProcessMessage(error, head, data + MESSAGE_HEAD_SIZE, rest);
    }
    LogMessage(data, length, error);
    stats_lock_t stats;
    // Unlike the IKE SA kinds, a refused message is not counted as received in its category, only
    // as an error there.
    if (accepted) {
        stats.CountReceivedIn(MessageCategory(head.id), length);
    } else {
        stats.CountReceiveError(MessageCategory(head.id));
    }
}

HaMulticastReceiverCallback::registry_t& HaMulticastReceiverCallback::registry() {
    // Built at first use, so a listener registered during static initialisation finds it ready.
    static registry_t known;
    return known;
}

void HaMulticastReceiverCallback::DispatchGetAllStatesToListeners() {
    registry_t& known = registry();
    basekit::ReadWriteLockable::ReadLock guard(known.lock);
    // Runs under the read lock, so the rule against adding or removing from inside the call holds
    // here too.
    for (const auto& entry : known.listeners) entry.second->ProcessGetAllStates();
}

void HaMulticastReceiverCallback::AddMessageListener(MessageId id, IMessageListener* listener) {
    if (listener == nullptr) return;  // a null listener would be called at the next message
    registry_t& known = registry();
    basekit::ReadWriteLockable::WriteLock guard(known.lock);
    // A second listener for the same id replaces the first. Only the pointer is kept, so the
    // listener must live until it is removed or replaced.
    known.listeners[id] = listener;
}

void HaMulticastReceiverCallback::DelMessageListener(MessageId id) {
    registry_t& known = registry();
    // Waits for running dispatches to end; after the return no dispatch reaches the listener under
    // this id. Removing an unregistered id does nothing.
    basekit::ReadWriteLockable::WriteLock guard(known.lock);
    known.listeners.erase(id);
}

}  // namespace HA
