// One SNMP value: setters, release, the hand-over to net-snmp, and the
// decoding of a daemon reply by value type.
#include "snmp/snmpdata.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <time.h>

#include <cstring>
#include <memory>

#include "cmdlink/stream.h"

namespace {
// Eight octets of date and time, then three for the offset from UTC: its sign, hours and minutes.
constexpr uint32_t kDateAndTimeLength = 11;
}  // namespace

// The assignment reads kind_ to release an old value, so the members must already hold their empty
// defaults when this body runs.
TSnmpData::TSnmpData(const TSnmpData& other) { *this = other; }

// A deep copy: byte arrays and identifiers get storage of their own, so either object can be
// released without touching the other. The switch goes by the source's kind, and each branch drops
// this object's old value. Without the self check the numeric branch would clear the source before
// reading it.
TSnmpData& TSnmpData::operator=(const TSnmpData& other) {
    if (this == &other) return *this;
    switch (other.kind_) {
        case snmpkind::Integer:
        case snmpkind::Counter:
        case snmpkind::Unsigned32:
        case snmpkind::TimeTicks:
        case snmpkind::Counter64:
        case snmpkind::IpAddress:
            internalDeleteValue();
            kind_ = other.kind_;
            value_ = other.value_;
            // For a Counter64 this is the upper half of the number, so it has to travel with
            // value_ although these kinds own no memory.
            length_ = other.length_;
            break;
        case snmpkind::ByteString:
            // An empty source (length 0) leaves an empty copy.
            (void)setByteArray(other.value_.bytes, other.length_);
            break;
        case snmpkind::DateAndTime: {
            // setDateAndTime takes a time and not octets, so the array is copied here. Allocating
            // before the release means that a throwing new leaves the old value whole.
            uint8_t* copy = nullptr;
            if (other.length_ != 0 && other.value_.bytes != nullptr) {
                copy = new uint8_t[other.length_];
                std::memcpy(copy, other.value_.bytes, other.length_);
            }
            internalDeleteValue();
            kind_ = snmpkind::DateAndTime;
            value_.bytes = copy;
            length_ = copy ? other.length_ : 0;
            break;
        }
        case snmpkind::ObjectId:
            (void)setOid(*other.value_.id);  // always 0
            break;
        // An Empty source, or a kind not listed above, leaves this object Empty.
        default: internalDeleteValue(); break;
    }
    return *this;
}

// Frees what the value owns and returns it to Empty, so calling it twice is harmless. The kind is
// tested before length_ because a Counter64 can have a non-zero length_ with no array behind it.
void TSnmpData::internalDeleteValue() {
    if (kind_ == snmpkind::ByteString || kind_ == snmpkind::DateAndTime) {
        if (length_ != 0 && value_.bytes != nullptr) delete[] value_.bytes;
    } else if (kind_ == snmpkind::ObjectId) {
        delete value_.id;
    }
    kind_ = snmpkind::Empty;
    value_ = Value{};
    length_ = 0;
}

// Keeps the low 32 bits: -1 is stored as 0xFFFFFFFF, and toNetsnmpVariable casts it back to -1. As
// in the other number setters, the release comes before the store because it clears value_ and
// length_.
int TSnmpData::setInteger(long value) {
    internalDeleteValue();
    value_.number = static_cast<uint32_t>(value);
    kind_ = snmpkind::Integer;
    return snmpstatus::Ok;
}

int TSnmpData::setCounter(uint32_t value) {
    internalDeleteValue();
    value_.number = value;
    kind_ = snmpkind::Counter;
    return snmpstatus::Ok;
}

int TSnmpData::setUint32(uint32_t value) {
    internalDeleteValue();
    value_.number = value;
    kind_ = snmpkind::Unsigned32;
    return snmpstatus::Ok;
}

int TSnmpData::setTimeticks(uint32_t value) {
    internalDeleteValue();
    value_.number = value;
    kind_ = snmpkind::TimeTicks;
    return snmpstatus::Ok;
}

int TSnmpData::setCounter64(uint64_t value) {
    internalDeleteValue();
    // The number is split over two fields: 2^32 + 5 becomes number 5 and length_ 1, which
    // toNetsnmpVariable hands on as low and high.
    value_.number = static_cast<uint32_t>(value);
    length_ = static_cast<uint32_t>(value >> 32);
    kind_ = snmpkind::Counter64;
    return snmpstatus::Ok;
}

int TSnmpData::setByteArray(const void* bytes, size_t length) {
    // Input without bytes, or longer than the 32-bit length_ can record, empties the object;
    // setIpAddr, by contrast, keeps the old value when it refuses.
    if (length == 0 || bytes == nullptr || length > UINT32_MAX) {
        internalDeleteValue();
        return snmpstatus::InvalidArgument;
    }
    // Copied before the release: bytes may point into the value itself.
    uint8_t* copy = new uint8_t[length];
    std::memcpy(copy, bytes, length);
    internalDeleteValue();
    value_.bytes = copy;
    length_ = static_cast<uint32_t>(length);
    kind_ = snmpkind::ByteString;
    return snmpstatus::Ok;
}

int TSnmpData::setString(const char* text) {
    if (text == nullptr) return setByteArray(nullptr, 0);
    // The terminating zero is part of the value: "abc" is stored as 4 bytes and "" as 1, so a
    // non-null text does not run into setByteArray's refusal of length 0.
    return setByteArray(text, std::strlen(text) + 1);
}

int TSnmpData::setIpAddr(const void* bytes, size_t length) {
    if (length != 4 || bytes == nullptr) return snmpstatus::InvalidArgument;
    // Set aside first, since bytes may point at this object's own address, which the release
    // clears.
    uint8_t address[4];
    std::memcpy(address, bytes, 4);
    internalDeleteValue();
    std::memcpy(value_.address, address, 4);
    kind_ = snmpkind::IpAddress;
    return snmpstatus::Ok;
}

int TSnmpData::setOid(const TIDnotion& id) {
    auto copy = std::make_unique<TIDnotion>(id);  // id may be this value's own
    internalDeleteValue();
    value_.id = copy.release();
    kind_ = snmpkind::ObjectId;
    return snmpstatus::Ok;
}

int TSnmpData::setDateAndTime(long t) {
    // localtime_r need not read TZ again; tzset makes timezone follow it.
    tzset();
    const time_t when = static_cast<time_t>(t);
    struct tm local;
    // Returning here, before anything is allocated or released, keeps the old value.
    if (localtime_r(&when, &local) == nullptr) return snmpstatus::Failure;

    // timezone counts seconds west of UTC without summer time, which moves the clock an hour east.
    // 18000 in summer gives west 14400, sent as '-', 4, 0. -19800 in winter gives magnitude 19800,
    // sent as '+', 5, 30. Zero in summer gives west -3600, sent as '+', 1, 0.
    const long west = local.tm_isdst > 0 ? timezone - 3600 : timezone;
    const long magnitude = timezone > 0 ? west : -west;
    const int year = local.tm_year + 1900;
    uint8_t* out = new uint8_t[kDateAndTimeLength];
    // The year goes high octet first: 2024 is 0x07E8, so 7 and then 232.
    out[0] = static_cast<uint8_t>(year >> 8);
    out[1] = static_cast<uint8_t>(year);
    out[2] = static_cast<uint8_t>(local.tm_mon + 1);
    out[3] = static_cast<uint8_t>(local.tm_mday);
    out[4] = static_cast<uint8_t>(local.tm_hour);
    out[5] = static_cast<uint8_t>(local.tm_min);
    out[6] = static_cast<uint8_t>(local.tm_sec);
    out[7] = 0;  // deci-seconds
    out[8] = timezone > 0 ? '-' : '+';
    out[9] = static_cast<uint8_t>(magnitude / 3600);
    out[10] = static_cast<uint8_t>((magnitude / 60) % 60);

    internalDeleteValue();
    value_.bytes = out;
    length_ = kDateAndTimeLength;
    kind_ = snmpkind::DateAndTime;
    return snmpstatus::Ok;
}

// net-snmp takes its own copy of the data, so the locals used below may end with the call. True
// means stored or nothing to store: an Empty value leaves the variable as it was. False means that
// net-snmp refused the value or the kind is unknown.
bool TSnmpData::toNetsnmpVariable(variable_list* variable) const {
    switch (kind_) {
        case snmpkind::Empty: return true;
        case snmpkind::Integer: {
            const int32_t v = static_cast<int32_t>(value_.number);
            return snmp_set_var_typed_value(variable, ASN_INTEGER, &v, sizeof v) == 0;
        }
        case snmpkind::Counter:
            return snmp_set_var_typed_value(variable, ASN_COUNTER, &value_.number, sizeof value_.number) == 0;
        case snmpkind::Unsigned32:
            return snmp_set_var_typed_value(variable, ASN_GAUGE, &value_.number, sizeof value_.number) == 0;
        case snmpkind::TimeTicks:
            return snmp_set_var_typed_value(variable, ASN_TIMETICKS, &value_.number, sizeof value_.number) == 0;
        case snmpkind::IpAddress: return snmp_set_var_typed_value(variable, ASN_IPADDRESS, value_.address, 4) == 0;
        case snmpkind::ByteString:
        case snmpkind::DateAndTime:
            return snmp_set_var_typed_value(variable, ASN_OCTET_STR, value_.bytes, length_) == 0;
        case snmpkind::Counter64: {
            struct counter64 c;
            c.high = length_;
            c.low = value_.number;
            return snmp_set_var_typed_value(variable, ASN_COUNTER64, &c, sizeof c) == 0;
        }
        case snmpkind::ObjectId: {
            NetsnmpOid arcs(*value_.id);
            // The length is in bytes, not arcs: 9 arcs of an 8-byte oid are passed as 72. The
            // result is held in ok so that the array can be freed before returning.
            const bool ok =
                snmp_set_var_typed_value(variable, ASN_OBJECT_ID, arcs.arcs, arcs.count * sizeof(::oid)) == 0;
            arcs.clean();
            return ok;
        }
        default: return false;
    }
}

// The setters run only after a read has succeeded, so a Failure leaves out as it was.
int StreamToSnmpData(const std::string& reply, unsigned valueType, TSnmpData& out) {
    // Fixed-width numbers go through the bridge's own reader, so that a short
    // reply fails exactly as a short payload does.
    CommandStreamIn in(reply);
    try {
        switch (valueType) {
            case snmpkind::Integer: {
                int32_t v;
                in >> v;
                (void)out.setInteger(v);  // always 0
                return snmpstatus::Ok;
            }
            case snmpkind::Counter:
            case snmpkind::Unsigned32:
            case snmpkind::TimeTicks: {
                uint32_t v;
                in >> v;
                if (valueType == snmpkind::Counter) (void)out.setCounter(v);  // always 0
                if (valueType == snmpkind::Unsigned32) (void)out.setUint32(v);
                if (valueType == snmpkind::TimeTicks) (void)out.setTimeticks(v);
                return snmpstatus::Ok;
            }
            case snmpkind::DateAndTime: {
                int32_t v;
                in >> v;
                // A time localtime_r cannot convert leaves out as it was;
                // the reply itself was well formed.
                (void)out.setDateAndTime(v);
                return snmpstatus::Ok;
            }
            case snmpkind::Counter64: {
                uint64_t v;
                in >> v;
                (void)out.setCounter64(v);  // always 0
                return snmpstatus::Ok;
            }
            case snmpkind::ByteString: {
                // The text ends at the first zero byte; without one, npos makes substr take the
                // whole reply. "ab" is stored as 3 bytes with its added zero, and an empty reply
                // as a single zero byte.
                const size_t end = reply.find('\0');
                const std::string text = reply.substr(0, end);
                (void)out.setString(text.c_str());  // 0: the text has its zero byte
                return snmpstatus::Ok;
            }
            case snmpkind::ObjectId: {
                TIDnotion id;
                // Only whole arcs are read: 10 bytes give 2 arcs and leave the last 2 bytes alone,
                // and an empty reply gives an identifier without arcs.
                for (size_t arcs = reply.size() / 4; arcs; --arcs) {
                    uint32_t arc;
                    in >> arc;
                    id.push_back(arc);
                }
                (void)out.setOid(id);  // always 0
                return snmpstatus::Ok;
            }
            case snmpkind::IpAddress:
                // Another length than 4 leaves out as it was; still 0.
                (void)out.setIpAddr(reply.data(), reply.size());
                return snmpstatus::Ok;
            default: return snmpstatus::Failure;
        }
    } catch (const CommandStreamError&) {
        // Only the stream's own error turns into a status; a failed allocation passes through to
        // the catch in extension_query.
        return snmpstatus::Failure;
    }
}
