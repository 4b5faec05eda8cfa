// Vendor IDs: the engine's fixed table of vendor ids, recognised in received
// messages (setting vendor-ID bits, bit id-1, that enable script rows,
// payload types and attributes), printed in the log and formed for the ids
// an exchange offers. The same handlers serve IKEv1 (type 13) and IKEv2 (43).
#pragma once

#include <stdint.h>

#include "ike/ike_log.h"
#include "ike/ike_wire.h"

class IkeExchange;
class IkeEvent;
class IkeInMessage;
class IkeOutMessage;
class IkeSa;
struct VidDescription;

// Vendor-ID ids used by name elsewhere.
enum : uint16_t {
    IKE_VID_OWN = 1,
    IKE_VID_XAUTH = 2,
    IKE_VID_CISCO_UNITY = 3,
    IKE_VID_MS_WINDOWS = 4,
    IKE_VID_NATT_HUTTUNEN = 6,
    IKE_VID_FRAGMENTATION = 9,
    IKE_VID_NATT_RFC3947 = 12,
    IKE_VID_MRV = 15,
    IKE_VID_PMPV2 = 16,
    IKE_VID_NATT_03 = 18,
    IKE_VID_STRONGSWAN = 19,
    IKE_VID_NATT_02N = 20,
    IKE_VID_DPD = 21,
    IKE_VID_NATT_02 = 22,
    IKE_VID_CHECKPOINT = 24,
    IKE_VID_CISCO_UNITY_ALIAS = 25,
    IKE_VID_ANYCONNECT = 26,
};
inline uint32_t ikeVidBit(unsigned id) { return id ? 1u << (id - 1) : 0u; }

// A handler family: any of the four may be empty.
struct VidProc {
    bool (*test)(const VidDescription& entry, IkePayload vid);
    void (*print)(const VidDescription& entry, IkePayload vid, IkeLogBuffer& out);
    void (*process)(const VidDescription& entry, IkePayload vid, IkeInMessage* msg);
    // With no payload only the length; otherwise writes length and body.
    uint32_t (*form)(const VidDescription& entry, uint8_t* pld, IkeExchange* x);
};

struct VidDescription {
    const VidProc* family;
    const uint8_t* bytes;
    const char* description;
    uint32_t word;  // bits 24-31 length, 16-23 compared length, 0-15 id

    unsigned length() const { return word >> 24; }
    unsigned compared() const { return word >> 16 & 0xFF; }
    uint16_t id() const { return (uint16_t)word; }
};

constexpr unsigned IKE_VID_ENTRIES = 38;
extern const VidDescription viddata[IKE_VID_ENTRIES];

// The entry for a received vendor id (entry 0 when none matches).
const VidDescription& pld2vid(IkePayload vid);
// The payload handler of VID rows and of the header's lookup: false when id
// is nonzero and the payload is another vendor id.
[[nodiscard]] bool procVID(IkeExchange* x, IkeInMessage* msg, IkePayload pld, uint16_t id);
// The form handler of VID rows: id, or with 0 the exchange's offered ids.
[[nodiscard]] bool formVID(IkeExchange* x, IkeOutMessage* out, uint32_t at, IkeEvent* event, uint16_t id,
                           uint16_t marker);
[[nodiscard]] bool checkPldVID(IkeInMessage* msg, IkePayload pld);
void printPldVID(IkePayload pld, IkeLogBuffer& out, uint32_t vids, IkeSa* sa);
uint32_t pldVidLen(uint32_t id, IkeExchange* x);
uint32_t totalPldVidLen(uint32_t bits, IkeExchange* x);
void fillPldVid(uint8_t* buffer, uint32_t bits, IkeExchange* x);
