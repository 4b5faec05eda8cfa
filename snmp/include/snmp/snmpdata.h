// One SNMP value of the extension, how a daemon reply becomes one, and how it
// is handed to net-snmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "snmp/snmputil.h"

struct variable_list;  // net-snmp's netsnmp_variable_list

// Status codes of the extension's operations.
namespace snmpstatus {
enum : int {
    Ok = 0,
    InvalidArgument = 4,
    Failure = 9,
    NoSuchObject = 36,
};
}  // namespace snmpstatus

// The kinds of a value; the same codes are the value types of the OID table.
// Codes 0, 5, 11, 12 and those above 13 are no kinds.
namespace snmpkind {
enum : uint8_t {
    Integer = 1,
    ByteString = 2,
    ObjectId = 3,
    Empty = 4,
    IpAddress = 6,
    Counter = 7,
    Unsigned32 = 8,
    TimeTicks = 9,
    DateAndTime = 10,
    Counter64 = 13,
};
}  // namespace snmpkind

// One value: the kind, a 32-bit number or the owned buffer or identifier, and
// a length (the buffer's bytes, or the high half of a 64-bit counter). Every
// setter first releases the previous value; internalDeleteValue releases it
// and leaves the value empty (the destructor does the same, so a value the
// holder forgets to release does not leak).
class TSnmpData {
public:
    TSnmpData() = default;
    // Deep copy by kind: numbers and the address are copied, the buffer and the
    // identifier duplicated; an empty byte string stays empty.
    TSnmpData(const TSnmpData& other);
    TSnmpData& operator=(const TSnmpData& other);
    ~TSnmpData() { internalDeleteValue(); }

    // Frees the buffer (kinds 2 and 10) or the identifier (kind 3); kind 4.
    void internalDeleteValue();

    // 0 always. The integer is kept as its low 32 bits, signed.
    [[nodiscard]] int setInteger(long value);
    [[nodiscard]] int setCounter(uint32_t value);
    [[nodiscard]] int setUint32(uint32_t value);
    [[nodiscard]] int setTimeticks(uint32_t value);
    [[nodiscard]] int setCounter64(uint64_t value);
    // Releases first; with no bytes or length 0 the value stays empty and the
    // result is 4, else the bytes are copied (kind 2) and the result is 0.
    [[nodiscard]] int setByteArray(const void* bytes, size_t length);
    // setByteArray of the text with its terminating zero byte; null text: 4.
    [[nodiscard]] int setString(const char* text);
    // Anything but 4 bytes: 4 and the previous value stays; else kind 6, 0.
    [[nodiscard]] int setIpAddr(const void* bytes, size_t length);
    // Stores a copy of id (kind 3); 0.
    [[nodiscard]] int setOid(const TIDnotion& id);
    // The 11-byte DateAndTime of the local time of t (seconds since 1970),
    // kind 10, 0; when the time cannot be converted, 9 and the value stays.
    [[nodiscard]] int setDateAndTime(long t);

    // Hands the value to net-snmp with snmp_set_var_typed_value; true when
    // net-snmp took it. An empty value leaves the variable untouched (true).
    bool toNetsnmpVariable(variable_list* variable) const;

    uint8_t kind() const { return kind_; }
    // Kinds 1, 7, 8, 9 (kind 1 as its two's complement) and the low half of 13.
    uint32_t number() const { return value_.number; }
    // Kind 13.
    uint64_t counter64() const { return (uint64_t(length_) << 32) | value_.number; }
    // Kinds 2 and 10: the buffer (null when empty) and its length.
    const uint8_t* bytes() const {
        return kind_ == snmpkind::ByteString || kind_ == snmpkind::DateAndTime ? value_.bytes : nullptr;
    }
    uint32_t length() const { return length_; }
    // Kind 6: the four address bytes in the order received.
    const uint8_t* address() const { return kind_ == snmpkind::IpAddress ? value_.address : nullptr; }
    // Kind 3: the identifier; null for other kinds.
    const TIDnotion* oid() const { return kind_ == snmpkind::ObjectId ? value_.id : nullptr; }

private:
    union Value {
        uint32_t number;
        uint8_t address[4];
        uint8_t* bytes;
        TIDnotion* id;
    };

    uint8_t kind_ = snmpkind::Empty;
    Value value_{};
    uint32_t length_ = 0;
};

// Fills out from a daemon reply (integers in host order) by the value type:
// 0 for the types 1, 2, 3, 6, 7, 8, 9, 10 and 13 whatever the setter answered
// (so an address of another length than 4 leaves out as it was and still
// gives 0); 9 for any other type, and for a reply shorter than its type's
// number; out untouched on 9.
[[nodiscard]] int StreamToSnmpData(const std::string& reply, unsigned valueType, TSnmpData& out);
