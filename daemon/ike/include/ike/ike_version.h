// The seam between the engine and the IKE versions: each version gives the
// engine one table of its operations (IkeVersionOps), and the engine reaches
// a version only through the table registered for its major number.
//
// Who fills it: each version fills its own (ike1Version, ike2Version;
// IKEv2's qcdDisabled asks IKEv2's unit table, ike2/ike2_units.h). tunneld
// registers both at the start of its IKE stage, before IKE_Init, and takes
// them back at its stop; a test or fuzz target registers the versions it
// runs, or fakes of them. IKE_Init refuses to start an engine with no
// version registered ("no IKE version registered"). A message, request or
// cluster record of a version with no table is treated as one of an unknown
// version.
#pragma once

#include <string>

#include "ike/ike_types.h"

class IkeExchange;
class IkeInMessage;
class IkeRequest;
class IkeRequestCreateIkeSa;
class IkeSa;
struct IkeSaTrial;

// What a version does for the engine, one entry per operation.
struct IkeVersionOps {
    // The major version of the header the table serves: 1 or 2.
    uint8_t major;
    // Sets the request's exchange type for the SA; false when the version
    // has no exchange for it.
    bool (*setExchangeType)(IkeRequest* request, IkeSa* sa);
    // A new initiator SA of the version (not yet in the table), or null.
    IkeSa* (*createSa)(IkeSaGoal goal, IkeExchangeType type, const IKE_RULE_ID& rule, const IkeIpPort& local,
                       const IkeIpPort& remote);
    // Whether another trial to that peer is wanted (x: the trial that ended,
    // null for a first one); fills the trial slot's flags and NAT traversal
    // policy and may change the addresses.
    bool (*nextSaTrial)(const IkeExchange* x, IkeRequestCreateIkeSa* request, IkeSaTrial* trial, IkeIpPort& remote,
                        IkeIpPort& local);
    // The SA of a received message (found, or made for a first message),
    // with a reference taken; null when there is none.
    IkeSa* (*getSa)(IkeInMessage* message);
    // An SA of the version rebuilt from a cluster record: only these fields
    // are set; its importSa fills the rest. Not yet in the table.
    IkeSa* (*importSa)(uint8_t version, uint64_t ref, IkeExchangeType exchangeType, uint16_t constFlags);
    // Whether Quick Crash Detection is off; fills secret with the current
    // one (with create true, makes and saves one when the setting asks for
    // it). Null in a version without QCD: it is off.
    bool (*qcdDisabled)(std::string& secret, bool create);
    // Sends the peer an unprotected INVALID_SPI notification for an SPI it
    // used that no IKE SA knows. Null in a version that sends none.
    void (*notifyPeerInvalidSpi)(const IkeIpPort& remote, const IkeIpPort& local, IkeProtocolNumber protocol,
                                 uint32_t spi);
};

// Puts the version's table in place (replacing one of the same major
// number); false, and nothing changes, for a major number other than 1 or
// 2. The table must outlive the engine's use of it.
bool ikeRegisterVersion(const IkeVersionOps* ops);
// Takes the table of that major number back (nothing when none is there).
void ikeUnregisterVersion(uint8_t major);
// The table of the major number, null when none is registered.
const IkeVersionOps* ikeVersionOps(uint8_t major);
// Whether any version is registered.
bool ikeAnyVersionRegistered();
// Whether Quick Crash Detection is off, as the IKEv2 table's qcdDisabled
// says (secret and create as there); off without IKEv2 or without QCD.
bool ikeQcdDisabled(std::string& secret, bool create);

// The versions' own operations, which their tables name. The engine never
// calls them by name.
//
// Sets the request's exchange type for the SA; false when the version has
// no exchange for it.
[[nodiscard]] bool setExchangeType1(IkeRequest* request, IkeSa* sa);
[[nodiscard]] bool setExchangeType2(IkeRequest* request, IkeSa* sa);
// A new initiator SA of the version (not yet in the table), or null.
IkeSa* createSA1(IkeSaGoal goal, IkeExchangeType type, const IKE_RULE_ID& rule, const IkeIpPort& local,
                 const IkeIpPort& remote);
IkeSa* createSA2(IkeSaGoal goal, IkeExchangeType type, const IKE_RULE_ID& rule, const IkeIpPort& local,
                 const IkeIpPort& remote);
// Whether another trial to that peer is wanted (x: the trial that ended,
// null for a first one); fills the trial slot's flags and NAT traversal
// policy and may change the addresses.
[[nodiscard]] bool nextSaTrial1(const IkeExchange* x, IkeRequestCreateIkeSa* request, IkeSaTrial* trial,
                                IkeIpPort& remote, IkeIpPort& local);
[[nodiscard]] bool nextSaTrial2(const IkeExchange* x, IkeRequestCreateIkeSa* request, IkeSaTrial* trial,
                                IkeIpPort& remote, IkeIpPort& local);
// The SA of a received message (found, or made for a first message), with
// a reference taken; null when there is none.
IkeSa* getSA1(IkeInMessage* message);
IkeSa* getSA2(IkeInMessage* message);
// Sends the peer an unprotected INVALID_SPI notification for an SPI it used
// that no IKE SA knows (IKEv2's informational answer outside an SA).
void notifyPeerInvalidSPI(const IkeIpPort& remote, const IkeIpPort& local, IkeProtocolNumber protocol, uint32_t spi);
// An SA of the version rebuilt from a cluster record: only these fields
// are set; its importSa fills the rest. Not yet in the table.
IkeSa* importSa1(uint8_t version, uint64_t ref, IkeExchangeType exchangeType, uint16_t constFlags);
IkeSa* importSa2(uint8_t version, uint64_t ref, IkeExchangeType exchangeType, uint16_t constFlags);
