// The small value types every part of the IKE engine passes around: an
// address with port, owned and viewed data, identities with their lookup
// reference and traffic selectors. They hold no policy and no locks; every
// number here is in host byte order (wire views are in ike_wire.h).
#pragma once

#include <stdint.h>
#include <string.h>

#include <vector>

class IkeLogBuffer;

// Policy object ids (the policy keeps its objects by these; 0 is invalid).
#include "policy/lp_cfg_ids.h"

// The IKE version as the header's version byte holds it (major in the high nibble).
enum IkeVersion : uint8_t { IKE_VERSION_ANY = 0, IKE_VERSION_1 = 0x10, IKE_VERSION_2 = 0x20 };

enum IkeSaGoal : uint8_t { IKE_GOAL_GENERIC = 0, IKE_GOAL_IPSEC = 1, IKE_GOAL_PMP = 2, IKE_GOAL_PMPV2 = 3 };

enum IkeRole : uint8_t { IKE_ROLE_INITIATOR = 0, IKE_ROLE_RESPONDER = 1 };

// Index of a side in paired records: 0 this host, 1 the peer.
enum IkePersonality : uint8_t { IKE_SIDE_OWN = 0, IKE_SIDE_PEER = 1 };

// Direction of a message in the logs.
enum IkeDirection : uint8_t { IKE_SENT = 0, IKE_RECEIVED = 1 };

// Protocol number of SPIs: AH 0, ESP 1, IPComp 2, IKE 8.
enum IkeProtocolNumber : uint8_t { IKE_PROTO_AH = 0, IKE_PROTO_ESP = 1, IKE_PROTO_IPCOMP = 2, IKE_PROTO_IKE = 8 };

// Protocol bits of proposals: 1 and 256 the IKE SA (first slot), 2 AH, 4 ESP.
enum IkeProtocol : uint16_t {
    IKE_PROTOCOL_IKE1 = 1,
    IKE_PROTOCOL_AH = 2,
    IKE_PROTOCOL_ESP = 4,
    IKE_PROTOCOL_IKE = 256
};

// Exchange classes (names as the logs print them).
enum IkeExchangeType : uint8_t {
    IKE_XCHG_NONE = 0,
    IKE_XCHG_MAIN = 1,
    IKE_XCHG_AGGRESSIVE = 2,
    IKE_XCHG_QUICK = 3,
    IKE_XCHG_INFO1 = 4,
    IKE_XCHG_TRANSACTION = 5,
    IKE_XCHG_UNKNOWN = 6,
    IKE_XCHG_SA_INIT = 7,
    IKE_XCHG_AUTH = 8,
    IKE_XCHG_CHILD = 9,
    IKE_XCHG_INFO2 = 10,
};

// One end of an IKE conversation. The address is a number whose most
// significant byte is the first dotted byte. Orders the maps of sockets and SAs.
struct IkeIpPort {
    uint32_t address = 0;
    uint16_t port = 0;

    IkeIpPort() = default;
    IkeIpPort(uint32_t a, uint16_t p) : address(a), port(p) {}
    bool operator==(const IkeIpPort& o) const { return address == o.address && port == o.port; }
    bool operator!=(const IkeIpPort& o) const { return !(*this == o); }
    bool operator<(const IkeIpPort& o) const { return address != o.address ? address < o.address : port < o.port; }
    // "a.b.c.d:port" into out (at least 22 characters); returns the length.
    unsigned print(char* out) const;
    void print(IkeLogBuffer& out) const;
};

// A non-owning view of a typed item.
struct IkeDataPtr {
    uint16_t length = 0;
    uint16_t type = 0;
    const uint8_t* data = nullptr;
};

// The engine's own identity kinds (the ID payload handlers map the wire numbers).
enum IkeIdentityType : uint16_t {
    IKE_ID_NONE = 0,
    IKE_ID_NAME = 1,
    IKE_ID_KEY_ID = 2,
    IKE_ID_IPV4 = 3,
    IKE_ID_IPV6 = 4,
    IKE_ID_FQDN = 5,
    IKE_ID_EMAIL = 6,
    IKE_ID_DN = 7,
    IKE_ID_GN = 8,
    IKE_ID_ANONYMOUS = 9,
};

// A non-owning view of an identity (length, identity type, data).
struct IkeIdPtr {
    uint16_t length = 0;
    uint16_t type = 0;
    const uint8_t* data = nullptr;
    void print(IkeLogBuffer& out) const;
};

// Owned bytes with N bytes of inline room; longer contents live on the heap.
template <unsigned N>
class IkeData {
public:
    IkeData() = default;
    IkeData(const IkeData& o) { assign(o.ptr_, o.size_, o.tag_); }
    IkeData& operator=(const IkeData& o) {
        if (this != &o) assign(o.ptr_, o.size_, o.tag_);
        return *this;
    }
    ~IkeData() { clear(); }

    // Replaces the contents with n bytes of data (zeros when data is null).
    void assign(const void* data, uint16_t n, uint16_t tag = 0) {
        uint8_t* target = n <= N ? inline_ : (n == size_ && size_ > N ? ptr_ : new uint8_t[n]);
        if (data != nullptr && n != 0)
            memmove(target, data, n);
        else if (n != 0)
            memset(target, 0, n);
        if (size_ > N && ptr_ != target) delete[] ptr_;
        ptr_ = target;
        size_ = n;
        tag_ = tag;
    }
    // Frees heap storage (only when the size exceeds N) and empties.
    void clear() {
        if (size_ > N) delete[] ptr_;
        ptr_ = inline_;
        size_ = 0;
    }
    uint16_t size() const { return size_; }
    uint16_t tag() const { return tag_; }
    void setTag(uint16_t t) { tag_ = t; }
    const uint8_t* data() const { return ptr_; }
    uint8_t* data() { return ptr_; }
    bool onHeap() const { return size_ > N; }
    IkeDataPtr view() const { return IkeDataPtr{size_, tag_, ptr_}; }

private:
    uint16_t size_ = 0;
    uint16_t tag_ = 0;
    uint8_t* ptr_ = inline_;
    uint8_t inline_[N > 0 ? N : 1];
};

// An owned identity of this side or of a peer, with its lookup reference.
class IkeId {
public:
    IkeId() = default;

    // Sets the identity and computes its reference.
    void set(IkeIdentityType type, const void* data, uint16_t length) {
        data_.assign(data, length, type);
        setidref();
    }
    void clear() {
        data_.clear();
        data_.setTag(IKE_ID_NONE);
        idref_lo = idref_hi = 0;
    }
    // Recomputes the reference from the current type and data: equal type and
    // bytes give equal references; bit 0 of the low word is always set.
    void setidref();
    uint64_t idref() const { return (uint64_t)idref_hi << 32 | idref_lo; }

    uint16_t length() const { return data_.size(); }
    IkeIdentityType type() const { return (IkeIdentityType)data_.tag(); }
    const uint8_t* data() const { return data_.data(); }
    IkeIdPtr view() const { return IkeIdPtr{data_.size(), data_.tag(), data_.data()}; }
    void print(IkeLogBuffer& out) const { view().print(out); }

    uint32_t idref_lo = 0;
    uint32_t idref_hi = 0;

private:
    IkeData<28> data_;
};

// One traffic selector (16 bytes in the records that carry it).
struct IkeSingleTrSel {
    enum Kind : uint8_t { NONE = 0, SINGLE = 1, RANGE = 2, SUBNET = 3 };
    uint8_t kind = NONE;
    uint8_t protocol = 0;  // 0 any
    uint16_t reserved = 0;
    uint32_t first = 0;     // address, range start or network
    uint32_t second = 0;    // range end or mask
    uint16_t portFrom = 0;  // ICMP: first type in the high byte, first code in the low
    uint16_t portTo = 0;    // ICMP: last type and last code

    // The other's addresses, protocol and ports lie inside this one.
    bool encompass(const IkeSingleTrSel& other) const;
    // The address lies inside this selector's span.
    bool encompass(uint32_t address) const;
    void print(IkeLogBuffer& out) const;
};

// The local (side 0) and remote (side 1) selector of one packet or filter.
struct IkeSimpleTrSel {
    IkeSingleTrSel side[2];
};

// A growable array of selectors; reading past its end gives an all-zero selector.
class IkeSingleTrSelArray {
public:
    unsigned size() const { return (unsigned)items_.size(); }
    IkeSingleTrSel at(unsigned i) const { return i < items_.size() ? items_[i] : IkeSingleTrSel(); }
    IkeSingleTrSel& operator[](unsigned i) { return items_[i]; }
    void push_back(const IkeSingleTrSel& s) { items_.push_back(s); }
    void clear() { items_.clear(); }

private:
    std::vector<IkeSingleTrSel> items_;
};

// The selector set of an IPsec SA: per side a first selector and further ones.
struct IkeTrSel {
    IkeSingleTrSel first[2];
    IkeSingleTrSelArray further[2];

    bool encompass(const IkeTrSel& other) const;
    bool encompass(const IkeSimpleTrSel& other) const;
    bool encompass(uint32_t side, uint32_t address) const;
    // The one address every selector of the side names, or 0.
    uint32_t singleIP(uint32_t side) const;
    // Makes every selector of the side a single-address selector for address.
    void singleIP(uint32_t side, uint32_t address);
};
