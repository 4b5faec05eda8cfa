// The IKE SA datagrams between cluster nodes: the active node's writer of
// one SA's record (export, update), its deletion and the passive node's
// requests, and the reader that hands a received record to the engine.
// The engine decides what to write; this carries its fields unchanged.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "ike/ike_storage.h"

class TLogMessage;

namespace HA {

// The 20-byte head of kinds 1, 2, 3 and 6 (KIND_IKE_SA_EXPORT, _UPDATE,
// _DELETE, KIND_GET_IKE_SA of hamulticast.h): kind, three zeros, the SA's
// reference (8 bytes, host order), the field count (2 bytes, host order),
// two zeros, the expiration time of an export (4 bytes, host order).
struct ikesa_multicast_header_t {
    uint8_t kind = 0;
    uint64_t reference = 0;
    uint16_t fields = 0;
    uint32_t expiry = 0;
};
constexpr uint32_t IKESA_HEAD_SIZE = 20;
// Tag and length of a field, each 16 bits big-endian.
constexpr uint32_t IKESA_FIELD_HEAD_SIZE = 4;
constexpr uint32_t IKESA_MAX_FIELD = 0xFFFF;
// Room made at creation: one datagram for a whole SA or for an update.
constexpr uint32_t IKESA_EXPORT_ROOM = 2048;
constexpr uint32_t IKESA_UPDATE_ROOM = 1024;

// The head in its 20 bytes at out; the head read from 20 bytes at in.
void EncodeIkeSaHead(const ikesa_multicast_header_t& head, uint8_t* out);
ikesa_multicast_header_t DecodeIkeSaHead(const uint8_t* in);

// The SA reference in hexadecimal and " add(1) ", " upd(2) " or " ???(k) ".
TLogMessage& operator<<(TLogMessage& message, const ikesa_multicast_header_t* head);

// One SA's record as the engine writes it. Owned by the engine thread that
// made it until commit, which sends it (or not) and destroys the writer.
class IkeSaMulticastWriter : public IkeSaStorageExport {
public:
    IkeSaMulticastWriter(uint8_t kind, const uint64_t& reference, uint32_t expiry);

    void setData(uint16_t tag, const uint8_t* data, uint32_t length, const char* name) override;
    void setUint(uint16_t tag, uint8_t value, const char* name) override;
    void setUint(uint16_t tag, uint16_t value, const char* name) override;
    void setUint(uint16_t tag, uint32_t value, const char* name) override;
    void setUint(uint16_t tag, uint64_t value, const char* name) override;
    // Send true: the datagram goes out, counted under create_ike_sa (kind 1)
    // or update_ike_sa; a record that was given a field longer than its
    // 16-bit length can carry is logged and not sent. The writer is deleted.
    void commit(bool send) override;

    // The datagram as commit would send it now.
    std::vector<uint8_t> datagram() const;

private:
    ikesa_multicast_header_t head_;
    std::vector<uint8_t> buffer_;  // the head's room, then the fields
    bool unsendable_ = false;
};

// The fields of one received record, first of each tag; the values stay in
// the datagram, so the reader is valid only while the datagram is handled.
class IkeSaMulticastReader : public IkeSaStorageImport {
public:
    // An empty reader (a record of no fields).
    IkeSaMulticastReader() = default;
    // Splits a kind 1 or 2 datagram into its fields; false, logged as message 4
    // above event log level 0, when it is shorter than its head or a counted
    // field does not fit. Bytes after the counted fields are ignored.
    [[nodiscard]] bool Parse(const uint8_t* data, uint32_t length);

    uint32_t getSize(uint16_t tag) override;
    const uint8_t* getData(uint16_t tag, uint32_t& length) override;
    [[nodiscard]] bool getUint(uint16_t tag, uint8_t& value, uint32_t& error) override;
    [[nodiscard]] bool getUint(uint16_t tag, uint16_t& value, uint32_t& error) override;
    [[nodiscard]] bool getUint(uint16_t tag, uint32_t& value, uint32_t& error) override;
    [[nodiscard]] bool getUint(uint16_t tag, uint64_t& value, uint32_t& error) override;

private:
    struct ikesa_field_t {
        uint16_t length;
        const uint8_t* value;
    };
    template <typename T>
    bool getFixed(uint16_t tag, T& value, uint32_t& error, const char* what);

    ikesa_multicast_header_t head_;
    std::map<uint16_t, ikesa_field_t> fields_;
};

// The engine's host calls on the active node. A writer for a whole SA
// (kind 1) or an update (kind 2), to fill and commit; never null.
IkeSaStorageExport* haExportIkeSa(const uint64_t& reference, uint32_t expiry);
IkeSaStorageExport* haUpdateIkeSa(const uint64_t& reference);
// Sends the deletion (kind 3) at once, counted under delete_ike_sa.
void haDeleteIkeSa(const uint64_t& reference);
// A passive node's request for one SA (kind 6), counted under get_ike_sa.
void haRequestIkeSa(const uint64_t& reference);
// The receiving side is declared with the dispatch (hamulticast.h).

}  // namespace HA
