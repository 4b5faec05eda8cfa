// Data attributes (RFC 2408 short and long form) of SA, ATTR and CP
// payloads: forming, validating, walking with a handler, printing, and the
// configuration-attribute layer that maps the engine's configuration
// parameters (group, index) to attribute types of each IKE version.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "ike/ike_log.h"
#include "ike/ike_query.h"
#include "ike/ike_wire.h"

class IkeExchange;
class IkeOutMessage;
struct IkeSaParams;

// The configuration attributes of one received ATTR or CP payload.
struct IkeAttrList {
    struct Entry {
        uint16_t length;
        uint16_t index;        // the attribute's number within its group
        const uint8_t* value;  // inside the received payload
    };
    uint8_t receivedType = 0;    // 1 request, 2 reply, 3 set, 4 acknowledge
    uint8_t awaitedType = 0;     // 1 request or 3 set this side awaits an answer to; 0 none
    uint8_t group = 0;           // 1 network, 2 XAUTH, 3 management protocol
    uint16_t identifier = 0;     // IKEv1 ATTR transaction id
    std::vector<Entry> entries;  // grows by 16 entries

    void add(uint16_t index, const uint8_t* value, uint16_t length);
};
// The management side reads received attributes (query parameter 20) as
// IkeDataPtr: an entry must keep that layout.
static_assert(sizeof(IkeAttrList::Entry) == sizeof(IkeDataPtr) &&
                  offsetof(IkeAttrList::Entry, length) == offsetof(IkeDataPtr, length) &&
                  offsetof(IkeAttrList::Entry, index) == offsetof(IkeDataPtr, type) &&
                  offsetof(IkeAttrList::Entry, value) == offsetof(IkeDataPtr, data),
              "an attribute entry is read as an IkeDataPtr");

// Parse and form state of one transform: what its attribute handlers saw.
struct CrossDeps {
    uint32_t seen = 0;
    uint32_t permitted = 0;
    uint32_t required = 0;
    uint32_t error = 0;
    uint32_t errorBits = 0;
    // The IKEv1 SA payload's readers and writers: the transform kind (0
    // ISAKMP, 1 AH, 2 ESP, 3 IPCOMP), which attribute names apply (1 ISAKMP,
    // 2 IPsec; the writers' checks keep the kind of value tested), the
    // value an error is about, the attribute being read and the last Life
    // Type met (or the name of an unsupported value).
    uint8_t kind = 0;
    uint8_t table = 0;
    uint32_t value = 0;
    const char* name = nullptr;
    const void* ref = nullptr;
};

// Configuration groups.
enum : uint16_t { IKE_CFG_NETWORK = 1, IKE_CFG_XAUTH = 2, IKE_CFG_PMP = 3 };

// Error codes of CrossDeps.
enum : uint32_t { IKE_XDEP_MISSING = 17, IKE_XDEP_NOT_PERMITTED = 18 };

void formShortAttr(IkeOutMessage& out, uint16_t type, uint16_t value);
void formLongAttr(IkeOutMessage& out, uint16_t type, const uint8_t* data, uint32_t length);
// True when whole attributes cover length exactly; with longOnly a short one fails.
[[nodiscard]] bool checkAttrList(const uint8_t* data, uint32_t length, bool longOnly);

typedef bool (*IkeAttrHandler)(IkeAttribute attr, uint32_t flags, CrossDeps& deps, IkeSaParams* params);
// Runs the handler over a checked list, then the dependency checks within mask.
[[nodiscard]] bool processAttributes(const uint8_t* data, uint32_t length, CrossDeps& deps, uint32_t mask,
                                     uint32_t flags, IkeSaParams* params, IkeAttrHandler handler);

typedef void (*IkeAttrPrinter)(IkeAttribute attr, IkeLogBuffer& out, uint32_t flags);
void printAttributes(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t flags, IkeAttrPrinter printer,
                     const char* prefix, const char* suffix);
void printAttr_(IkeAttribute attr, IkeLogBuffer& out, uint32_t flags);
void printAttrValue_(const char* name, IkeAttribute attr, IkeLogBuffer& out, uint32_t flags);
void printAttrValueKEYLEN(const char* name, IkeAttribute attr, IkeLogBuffer& out, uint32_t flags);

// One configuration attribute by the table (names shown by version and vendor ids).
void printCfgAttribute(IkeAttribute attr, IkeLogBuffer& out, uint32_t vids, bool showLength, uint8_t version,
                       bool quietStatus);
void printCfgAttributes(const IkeAttrList& list, IkeLogBuffer& out, uint32_t vids, uint8_t version);
// The attributes of a payload's body as they lie, separated by ", "; a
// truncated last attribute ends the run.
void printCfgAttributeRun(const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t vids, uint8_t version);
void printSentCfgAttributes(uint32_t cfgType, const uint8_t* data, uint32_t length, IkeLogBuffer& out, uint32_t vids,
                            uint8_t version);
// Logs a client's request or acknowledgement into the exchange's log; an
// acknowledgement is confirmed to the host.
void processRcvdCfgAttributes(IkeExchange* x, uint32_t cfgType, const IkeAttrList& list, uint32_t vids,
                              uint8_t version);
// The add function of the configuration queries: appends the attribute for
// (group, index) to the payload being formed (query parameter 1, 1).
[[nodiscard]] bool addCfgAttribute(IkeExchange* x, IkeQueryParam kind, uint16_t group, int index, const uint8_t* value,
                                   uint32_t length);

// The attribute type of a configuration parameter (0 when the table has none).
uint16_t ikeCfgAttrType(uint16_t group, unsigned index);
