// The IKE SA datagrams: the active node's writer and sends, and on the
// receiving node the parse of a record and the calls of the engine.
#include "clustersync/haikesa.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "clustersync/clustersync.h"
#include "clustersync/hamulticast.h"
#include "clustersync/hastatistics.h"
#include "clustersync/mcast_transp.h"
#include "ike/ike_interface.h"
#include "journal/log_limiter.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"

namespace HA {

namespace {

enum ike_result_t : int { IKE_HA_OK = 0, IKE_HA_ERROR = 1, IKE_HA_WRONG_MODE = 2, IKE_HA_NO_SA = 3 };

bool logDetails() { return get_subsystem_log_level(0).level > 0; }

// A refused datagram is what any sender on the link can cause: its lines
// are bounded, and the next one written counts those that were not.
elog::LogLimiter g_refusals(elog::LogLimiter::kRefusalIntervalSeconds, 1, elog::LogLimiter::kRefusalBurst);

// Whether the refusal gets its line (above level 0, within the bound); *more
// then receives "" or the count of the refusals whose line was not written.
bool refusalLogged(std::string* more) {
    uint32_t withheld = 0;
    if (!logDetails() || !g_refusals.Admit(std::string(), withheld)) return false;
    *more = withheld == 0 ? "" : "; " + std::to_string(withheld) + " more refused since the last line written";
    return true;
}

uint16_t loadBe16(const uint8_t* in) { return static_cast<uint16_t>((in[0] << 8) | in[1]); }
void storeBe16(uint16_t value, uint8_t* out) {
    out[0] = static_cast<uint8_t>(value >> 8);
    out[1] = static_cast<uint8_t>(value);
}

category_t totalstats_t::*sentCategory(uint8_t kind) {
    switch (kind) {
        case KIND_IKE_SA_EXPORT: return &totalstats_t::create_ike_sa;
        case KIND_IKE_SA_DELETE: return &totalstats_t::delete_ike_sa;
        case KIND_GET_IKE_SA: return &totalstats_t::get_ike_sa;
        default: return &totalstats_t::update_ike_sa;
    }
}

void sendCounted(uint8_t kind, const uint8_t* data, uint32_t length) {
    const send_result_t result = MulticastTransportGet().Send(data, length, true);
    stats_lock_t stats;
    stats.CountSent(sentCategory(kind), result);
}

// A deletion or a request: the head alone, everything but kind and reference zero.
void sendHeadOnly(uint8_t kind, const uint64_t& reference) {
    ikesa_multicast_header_t head;
    head.kind = kind;
    head.reference = reference;
    uint8_t datagram[IKESA_HEAD_SIZE];
    EncodeIkeSaHead(head, datagram);
    sendCounted(kind, datagram, sizeof datagram);
}

}  // namespace

void EncodeIkeSaHead(const ikesa_multicast_header_t& head, uint8_t* out) {
    memset(out, 0, IKESA_HEAD_SIZE);
    out[0] = head.kind;
    memcpy(out + 4, &head.reference, sizeof head.reference);
    memcpy(out + 12, &head.fields, sizeof head.fields);
    memcpy(out + 16, &head.expiry, sizeof head.expiry);
}

ikesa_multicast_header_t DecodeIkeSaHead(const uint8_t* in) {
    ikesa_multicast_header_t head;
    head.kind = in[0];
    memcpy(&head.reference, in + 4, sizeof head.reference);
    memcpy(&head.fields, in + 12, sizeof head.fields);
    memcpy(&head.expiry, in + 16, sizeof head.expiry);
    return head;
}

TLogMessage& operator<<(TLogMessage& message, const ikesa_multicast_header_t* head) {
    message.append_attr(elog::message_t::attr_t::hex, &head->reference, sizeof head->reference);
    const uint8_t kind = head->kind & KIND_MASK;
    const char* name = kind == KIND_IKE_SA_EXPORT ? "add" : kind == KIND_IKE_SA_UPDATE ? "upd" : "???";
    char text[32];
    snprintf(text, sizeof text, " %s(%u) ", name, static_cast<unsigned>(head->kind));
    return message.addStr(text);
}

IkeSaMulticastWriter::IkeSaMulticastWriter(uint8_t kind, const uint64_t& reference, uint32_t expiry) {
    head_.kind = kind;
    head_.reference = reference;
    head_.expiry = kind == KIND_IKE_SA_EXPORT ? expiry : 0;
    buffer_.reserve(kind == KIND_IKE_SA_EXPORT ? IKESA_EXPORT_ROOM : IKESA_UPDATE_ROOM);
    buffer_.resize(IKESA_HEAD_SIZE);
}

void IkeSaMulticastWriter::setData(uint16_t tag, const uint8_t* data, uint32_t length, const char* name) {
    (void)name;  // the engine's diagnostics; not sent
    // The length field has 16 bits: a longer value cannot be carried, and a
    // record without it would restore a different SA, so none is sent.
    if (length > IKESA_MAX_FIELD) {
        unsendable_ = true;
        return;
    }
    const uint16_t carried = static_cast<uint16_t>(length);
    const size_t at = buffer_.size();
    buffer_.resize(at + IKESA_FIELD_HEAD_SIZE + carried);
    storeBe16(tag, &buffer_[at]);
    storeBe16(carried, &buffer_[at + 2]);
    if (carried != 0) memcpy(&buffer_[at + IKESA_FIELD_HEAD_SIZE], data, carried);
    ++head_.fields;
}

void IkeSaMulticastWriter::setUint(uint16_t tag, uint8_t value, const char* name) {
    setData(tag, &value, sizeof value, name);
}
void IkeSaMulticastWriter::setUint(uint16_t tag, uint16_t value, const char* name) {
    setData(tag, reinterpret_cast<const uint8_t*>(&value), sizeof value, name);
}
void IkeSaMulticastWriter::setUint(uint16_t tag, uint32_t value, const char* name) {
    setData(tag, reinterpret_cast<const uint8_t*>(&value), sizeof value, name);
}
void IkeSaMulticastWriter::setUint(uint16_t tag, uint64_t value, const char* name) {
    setData(tag, reinterpret_cast<const uint8_t*>(&value), sizeof value, name);
}

std::vector<uint8_t> IkeSaMulticastWriter::datagram() const {
    std::vector<uint8_t> out = buffer_;
    EncodeIkeSaHead(head_, out.data());
    return out;
}

void IkeSaMulticastWriter::commit(bool send) {
    if (send && unsendable_) {
        TLogMessage message(LOG_MSG_TODO_ERROR_5ARGS, no_log_ident());
        message << &head_;
        message.addStr("HA export: a field longer than 65535 bytes, not sent");
    } else if (send) {
        EncodeIkeSaHead(head_, buffer_.data());
        sendCounted(head_.kind, buffer_.data(), static_cast<uint32_t>(buffer_.size()));
    }
    delete this;
}

bool IkeSaMulticastReader::Parse(const uint8_t* data, uint32_t length) {
    fields_.clear();
    std::string more;
    if (length < IKESA_HEAD_SIZE) {
        if (refusalLogged(&more))
            (TLogMessage(LOG_MSG_TODO_ERROR_5ARGS, no_log_ident()).addStr("HA import parse: bad buflen1 ")
             << static_cast<int>(length))
                .addStr(more);
        return false;
    }
    head_ = DecodeIkeSaHead(data);
    uint32_t at = IKESA_HEAD_SIZE;
    for (uint16_t n = 0; n < head_.fields; ++n) {
        const char* refusal = nullptr;
        uint16_t fieldLength = 0;
        if (length - at < IKESA_FIELD_HEAD_SIZE) {
            refusal = "HA import parse: bad buflen2 ";
        } else {
            fieldLength = loadBe16(data + at + 2);
            if (length - at - IKESA_FIELD_HEAD_SIZE < fieldLength) refusal = "HA import parse: bad buflen3 ";
        }
        if (refusal != nullptr) {
            fields_.clear();
            if (refusalLogged(&more)) {
                TLogMessage message(LOG_MSG_TODO_ERROR_5ARGS, no_log_ident());
                message << &head_;
                message.addStr(refusal) << static_cast<int>(length);
                message.addStr(more);
            }
            return false;
        }
        // A second field of a tag already present is dropped: the first counts.
        fields_.emplace(loadBe16(data + at), ikesa_field_t{fieldLength, data + at + IKESA_FIELD_HEAD_SIZE});
        at += IKESA_FIELD_HEAD_SIZE + fieldLength;
    }
    return true;
}

uint32_t IkeSaMulticastReader::getSize(uint16_t tag) {
    auto found = fields_.find(tag);
    return found == fields_.end() ? 0 : found->second.length;
}

const uint8_t* IkeSaMulticastReader::getData(uint16_t tag, uint32_t& length) {
    auto found = fields_.find(tag);
    if (found == fields_.end()) {
        length = 0;
        return nullptr;
    }
    length = found->second.length;
    return found->second.value;
}

template <typename T>
bool IkeSaMulticastReader::getFixed(uint16_t tag, T& value, uint32_t& error, const char* what) {
    auto found = fields_.find(tag);
    if (found == fields_.end()) return false;
    if (found->second.length == sizeof value) {
        memcpy(&value, found->second.value, sizeof value);
        return true;
    }
    // The engine reads a true answer with the tag reported as a field it
    // cannot use; the value stays what it was.
    if (logDetails()) {
        TLogMessage message(LOG_MSG_TODO_ERROR_5ARGS, no_log_ident());
        message << &head_;
        message.addStr(what) << static_cast<int>(tag);
        message.addStr(" bad len: ") << static_cast<int>(found->second.length);
    }
    error = tag;
    return true;
}

bool IkeSaMulticastReader::getUint(uint16_t tag, uint8_t& value, uint32_t& error) {
    return getFixed(tag, value, error, "HA import getUint8: field ");
}
bool IkeSaMulticastReader::getUint(uint16_t tag, uint16_t& value, uint32_t& error) {
    return getFixed(tag, value, error, "HA import getUint16: field ");
}
bool IkeSaMulticastReader::getUint(uint16_t tag, uint32_t& value, uint32_t& error) {
    return getFixed(tag, value, error, "HA import getUint32: field ");
}
bool IkeSaMulticastReader::getUint(uint16_t tag, uint64_t& value, uint32_t& error) {
    return getFixed(tag, value, error, "HA import getUint64: field ");
}

IkeSaStorageExport* haExportIkeSa(const uint64_t& reference, uint32_t expiry) {
    return new IkeSaMulticastWriter(KIND_IKE_SA_EXPORT, reference, expiry);
}

IkeSaStorageExport* haUpdateIkeSa(const uint64_t& reference) {
    return new IkeSaMulticastWriter(KIND_IKE_SA_UPDATE, reference, 0);
}

void haDeleteIkeSa(const uint64_t& reference) { sendHeadOnly(KIND_IKE_SA_DELETE, reference); }

void haRequestIkeSa(const uint64_t& reference) { sendHeadOnly(KIND_GET_IKE_SA, reference); }

namespace {

// Kinds 1 and 2 (told by the dispatch: byte 0 may carry a sender's mode
// bits); false when the record does not parse.
bool receiveRecord(const uint8_t* data, uint32_t length, bool exported) {
    IkeSaMulticastReader reader;
    if (!reader.Parse(data, length)) return false;
    IkeRequestsInterface* engine = GetIkeInterface();
    if (engine == nullptr) return true;  // no engine to hand it to: nothing to refuse
    const ikesa_multicast_header_t head = DecodeIkeSaHead(data);
    if (exported) {
        (void)engine->IkeImportIkeSa(head.reference, reader);  // a failed import waits for the next export
        return true;
    }
    // An update for an SA this node never got: ask the active node for it.
    if (engine->IkeUpdateIkeSa(head.reference, reader) == IKE_HA_NO_SA) haRequestIkeSa(head.reference);
    return true;
}

bool receiveDelete(const uint8_t* data, uint32_t length) {
    if (length != IKESA_HEAD_SIZE) return false;
    IkeRequestsInterface* engine = GetIkeInterface();
    if (engine != nullptr) (void)engine->IkeDestroyIkeSa(DecodeIkeSaHead(data).reference);  // gone either way
    return true;
}

bool receiveGetIkeSa(const uint8_t* data, uint32_t length) {
    if (GetMode() != MODE_ACTIVE || length != IKESA_HEAD_SIZE) return false;
    IkeRequestsInterface* engine = GetIkeInterface();
    if (engine == nullptr) return true;
    const ikesa_multicast_header_t head = DecodeIkeSaHead(data);
    const int result = engine->IkeExportIkeSa(head.reference);
    const char* text = result == IKE_HA_NO_SA   ? "HA GET_IKE_SA: sa not found"
                       : result == IKE_HA_ERROR ? "HA GET_IKE_SA: IkeHaSyncResultError"
                                                : nullptr;
    std::string more;
    if (text != nullptr && refusalLogged(&more)) {
        TLogMessage message(LOG_MSG_TODO_ERROR_5ARGS, no_log_ident());
        message << &head;
        message.addStr(text).addStr(more);
    }
    return true;
}

}  // namespace

// The dispatch has counted each datagram and counts a refusal (false) as an
// error of its category.
bool ReceiveIkeSaExport(const uint8_t* data, uint32_t length) {
    return receiveRecord(data, length, (data[0] & KIND_MASK) == KIND_IKE_SA_EXPORT);
}

bool ReceiveIkeSaDelete(const uint8_t* data, uint32_t length) { return receiveDelete(data, length); }

bool ReceiveIkeSaRequest(const uint8_t* data, uint32_t length) { return receiveGetIkeSa(data, length); }

// The one-byte get-all-states request, answered by an active node: every
// IKE SA exported, then each listener's states.
bool ReceiveGetAllStates(const uint8_t*, uint32_t length) {
    if (GetMode() != MODE_ACTIVE || length != 1) return false;
    if (IkeRequestsInterface* engine = GetIkeInterface()) engine->IkeExportIkeSaList();
    DispatchGetAllStatesToListeners();
    return true;
}

}  // namespace HA
