// Views of an IKE datagram's wire structures: the 28-byte header, the
// generic payload header and the RFC 2408 data attribute. Each view holds a
// pointer into the datagram and reads or writes the big-endian fields at
// their offsets on every access; nothing is unpacked or overlaid.
#pragma once

#include <stdint.h>
#include <string.h>

class IkeLogBuffer;
class IkeSa;

inline uint16_t ikeGet16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline uint32_t ikeGet32(const uint8_t* p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint64_t ikeGet64(const uint8_t* p) { return (uint64_t)ikeGet32(p) << 32 | ikeGet32(p + 4); }
inline void ikePut16(uint8_t* p, uint16_t v) {
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}
inline void ikePut32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}
inline void ikePut64(uint8_t* p, uint64_t v) {
    ikePut32(p, (uint32_t)(v >> 32));
    ikePut32(p + 4, (uint32_t)v);
}

// An SPI, cookie or SA ref: 8 wire bytes held in a u64 in memory order.
inline uint64_t ikeSpiAt(const uint8_t* p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}

// A child SA SPI as the SA database and the packet module hold it: the four
// wire bytes kept as they lie in memory (network order), never converted.
inline uint32_t ikeChildSpiAt(const uint8_t* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void ikePutChildSpi(uint8_t* p, uint32_t spi) { memcpy(p, &spi, 4); }
// An IPComp CPI likewise: its two wire bytes as a 16-bit value in memory.
inline uint32_t ikeCpiAt(const uint8_t* p) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
}
inline void ikePutCpi(uint8_t* p, uint32_t cpi) {
    const uint16_t v = (uint16_t)cpi;
    memcpy(p, &v, 2);
}
// A 4-byte SPI field (INVALID_SPI's): a CPI takes its last two bytes.
inline uint32_t ikeSpiFieldAt(const uint8_t* p, bool cpi) { return cpi ? ikeCpiAt(p + 2) : ikeChildSpiAt(p); }
inline void ikePutSpiField(uint8_t* p, uint32_t spi, bool cpi) {
    if (!cpi) return ikePutChildSpi(p, spi);
    p[0] = p[1] = 0;
    ikePutCpi(p + 2, spi);
}

constexpr unsigned IKE_HEADER_SIZE = 28;
constexpr unsigned IKE_PAYLOAD_HEADER_SIZE = 4;
constexpr unsigned IKE_NON_ESP_MARKER_SIZE = 4;

// IKEv1 header flags.
constexpr uint8_t IKE1_FLAG_ENCRYPTION = 0x01;
constexpr uint8_t IKE1_FLAG_COMMIT = 0x02;
constexpr uint8_t IKE1_FLAG_AUTH_ONLY = 0x04;
// The IKEv1 header flag bits that must be zero.
constexpr uint8_t IKE1_FLAGS_RESERVED = (uint8_t) ~(IKE1_FLAG_ENCRYPTION | IKE1_FLAG_COMMIT | IKE1_FLAG_AUTH_ONLY);
// IKEv2 header flags.
constexpr uint8_t IKE2_FLAG_INITIATOR = 0x08;
constexpr uint8_t IKE2_FLAG_VERSION = 0x10;
constexpr uint8_t IKE2_FLAG_RESPONSE = 0x20;
// The IKEv2 header flag bits that must be zero.
constexpr uint8_t IKE2_FLAGS_RESERVED = (uint8_t) ~(IKE2_FLAG_INITIATOR | IKE2_FLAG_VERSION | IKE2_FLAG_RESPONSE);
// The generic payload header's Critical bit (IKEv2; reserved in IKEv1).
constexpr uint8_t IKE_PAYLOAD_CRITICAL = 0x80;

// Exchange types of the IKEv1 header (RFC 2408 section 3.1; Transaction
// is the configuration method's).
enum : uint8_t {
    IKE1_IDENTITY_PROTECTION = 2,
    IKE1_AGGRESSIVE = 4,
    IKE1_INFORMATIONAL = 5,
    IKE1_TRANSACTION = 6,
    IKE1_QUICK_MODE = 32,
};
// Exchange types of the IKEv2 header (RFC 7296 section 3.1).
enum : uint8_t { IKE2_SA_INIT = 34, IKE2_AUTH = 35, IKE2_CREATE_CHILD_SA = 36, IKE2_INFORMATIONAL = 37 };

// The UDP ports of IKE and of IKE behind a NAT (RFC 3948, with the non-ESP marker).
constexpr uint16_t IKE_UDP_PORT = 500;
constexpr uint16_t IKE_NATT_UDP_PORT = 4500;

// The IKE header (the caller guarantees 28 readable bytes).
class IkeHeader {
public:
    explicit IkeHeader(const uint8_t* at) : p_(const_cast<uint8_t*>(at)) {}

    const uint8_t* initiatorSpi() const { return p_; }
    const uint8_t* responderSpi() const { return p_ + 8; }
    // SPIs as the engine holds them: the 8 wire bytes in a u64, memory order.
    uint64_t initiatorSpi64() const { return ikeSpiAt(p_); }
    uint64_t responderSpi64() const { return ikeSpiAt(p_ + 8); }
    uint8_t nextPayload() const { return p_[16]; }
    uint8_t version() const { return p_[17]; }
    unsigned major() const { return p_[17] >> 4; }
    unsigned minor() const { return p_[17] & 0x0F; }
    uint8_t exchange() const { return p_[18]; }
    uint8_t flags() const { return p_[19]; }
    uint32_t messageId() const { return ikeGet32(p_ + 20); }
    uint32_t length() const { return ikeGet32(p_ + 24); }

    void setInitiatorSpi(uint64_t v) { memcpy(p_, &v, 8); }
    void setResponderSpi(uint64_t v) { memcpy(p_ + 8, &v, 8); }
    void setNextPayload(uint8_t v) { p_[16] = v; }
    void setVersion(uint8_t v) { p_[17] = v; }
    void setExchange(uint8_t v) { p_[18] = v; }
    void setFlags(uint8_t v) { p_[19] = v; }
    void setMessageId(uint32_t v) { ikePut32(p_ + 20, v); }
    void setLength(uint32_t v) { ikePut32(p_ + 24, v); }

    const uint8_t* bytes() const { return p_; }

    // The header line of the logs into out (at least 96 characters): the
    // marker sign, SPIs, message id, version, exchange and roles; number 0
    // shows the header's message id. Returns the length.
    unsigned print(char* out, uint32_t markerLength, uint32_t vids, uint8_t direction, uint32_t number) const;

private:
    uint8_t* p_;
};

// The generic payload header followed by the body; a null view stands for
// "no payload".
class IkePayload {
public:
    IkePayload() = default;
    explicit IkePayload(const uint8_t* at) : p_(const_cast<uint8_t*>(at)) {}

    explicit operator bool() const { return p_ != nullptr; }
    bool operator==(const IkePayload& o) const { return p_ == o.p_; }

    uint8_t next() const { return p_[0]; }
    uint8_t flags() const { return p_[1]; }
    bool critical() const { return (p_[1] & IKE_PAYLOAD_CRITICAL) != 0; }
    uint16_t length() const { return ikeGet16(p_ + 2); }
    const uint8_t* body() const { return p_ + IKE_PAYLOAD_HEADER_SIZE; }
    uint8_t* body() { return p_ + IKE_PAYLOAD_HEADER_SIZE; }
    unsigned bodyLength() const { return length() >= 4 ? length() - 4u : 0u; }
    const uint8_t* bytes() const { return p_; }
    uint8_t* bytes() { return p_; }
    // The payload that follows this one (the caller checks the bounds).
    IkePayload following() const { return IkePayload(p_ + length()); }

    void setNext(uint8_t v) { p_[0] = v; }
    void setFlags(uint8_t v) { p_[1] = v; }
    void setLength(uint16_t v) { ikePut16(p_ + 2, v); }

    // The payload's header line: separator, indentation, name, flags and
    // (level 2 up) its length. Nothing at level 0.
    void printHdr(const char* name, IkeLogBuffer& out, uint32_t major) const;
    // Header and body by the payload type's print handler; with close the
    // depth goes back and a separator becomes due.
    void printPld(uint8_t type, IkeLogBuffer& out, uint32_t major, uint32_t vids, IkeSa* sa, bool close) const;

private:
    uint8_t* p_ = nullptr;
};

// One data attribute: short (TV, format bit 15 set, 4 bytes) or long (TLV,
// 4 + value length bytes). Its fields are read only after fits() found the
// bytes that hold them.
class IkeAttribute {
public:
    explicit IkeAttribute(const uint8_t* at) : p_(at) {}

    bool isShort() const { return (p_[0] & 0x80) != 0; }
    uint16_t type() const { return (uint16_t)(ikeGet16(p_) & 0x7FFF); }
    // The short value, or the long value's length.
    uint16_t word() const { return ikeGet16(p_ + 2); }
    const uint8_t* value() const { return isShort() ? p_ + 2 : p_ + 4; }
    uint16_t valueLength() const { return isShort() ? 2 : word(); }
    unsigned size() const { return isShort() ? 4u : 4u + word(); }
    // Whether the whole attribute lies in the left bytes from its start
    // (its head is read only when they hold it).
    bool fits(uint32_t left) const { return left >= 4 && size() <= left; }
    const uint8_t* bytes() const { return p_; }

private:
    const uint8_t* p_;
};
