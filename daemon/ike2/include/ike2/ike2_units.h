// The seam between the IKEv2 SA and the IKEv2 units built apart (the four
// exchanges, fragments, Quick Crash Detection, cluster message-id
// synchronisation, the IKE_SA_INIT admission): the IKEv2 library reaches a
// unit only through the one table below (Ike2UnitOps).
//
// Who fills it: every entry starts as the library's default, which behaves
// as for an SA or message that does not use the unit (said at each group).
// Each unit library puts its own entries in place with its one function
// (ike2SetExchangeUnit, ike2SetFragmentUnit, ike2SetQcdUnit,
// ike2SetMidSyncUnit); tunneld calls them where it registers the IKE
// versions and puts the defaults back at its stop. A test or fuzz target
// sets the units, or doubles of them, it runs.
#pragma once

#include <stdint.h>

#include <string>

#include "ike/ike_types.h"
#include "ike/ike_wire.h"

class Ike2Exchange;
class Ike2Sa;
class IkeEvent;
class IkeExchange;
class IkeExchangeStub;
class IkeInMessage;
class IkeRequest;
class IkeOutMessage;
class IkeLogBuffer;
class IkeSa;

// What the units do for the IKEv2 SA, one entry per operation.
struct Ike2UnitOps {
    // The exchanges: a new exchange for a received request (answer...) or a
    // request of this side (start...); null when it cannot be made. By
    // default none is made.
    Ike2Exchange* (*answerINIT)(IkeInMessage* message, Ike2Sa* sa);
    Ike2Exchange* (*startINIT)(IkeRequest* request, Ike2Sa* sa);
    Ike2Exchange* (*startAUTH)(IkeRequest* request, Ike2Sa* sa);
    Ike2Exchange* (*answerCHILD)(IkeInMessage* message, Ike2Sa* sa);
    Ike2Exchange* (*startCHILD)(IkeRequest* request, Ike2Sa* sa);
    Ike2Exchange* (*answerINFO)(IkeInMessage* message, Ike2Sa* sa);
    Ike2Exchange* (*startINFO)(IkeRequest* request, Ike2Sa* sa);
    // Whether an IKE_SA_INIT exchange may serve the creation request from
    // local to remote. By default it may.
    bool (*allowedExchangeINIT)(const IkeRequest* request, const IkeIpPort& local, const IkeIpPort& remote);

    // Fragments (see ike2_fragment.h): newFragment keeps a received fragment
    // while others of its message are missing (true); oldFragment tells a
    // retransmitted fragment already seen; fragmentMessage splits a
    // protected message (true when split). By default nothing is a fragment
    // and nothing is split.
    bool (*newFragment)(Ike2Exchange* x, IkeInMessage* message);
    bool (*oldFragment)(const IkeExchangeStub* slot, IkeInMessage* message);
    bool (*fragmentMessage)(IkeOutMessage* out, IkeSa* sa, Ike2Exchange* x, IkePayload enc, unsigned int grow,
                            IkeLogBuffer* log);

    // Quick Crash Detection (see ike2_qcd.h). By default QCD is off, no
    // token verifies or is made, and its notify is formed nowhere and, once
    // the generic checks passed, changes nothing.
    //
    // Whether QCD is off; fills secret with the current one (with create
    // true, makes and saves one when the setting asks for it).
    bool (*qcdDisabled)(std::string& secret, bool create);
    // The message carries a valid QCD token for the SA.
    bool (*verifyQcdToken)(Ike2Sa* sa, IkeInMessage* message);
    // The QCD_TOKEN notifies an INVALID_IKE_SPI answer carries: one 28-byte
    // notify per usable secret (at most four) for the two 8-byte SPIs as on
    // the wire, the caller filling each one's next-payload and critical
    // bytes; the bytes written.
    uint32_t (*fillQcdTokenNtf)(const uint8_t* ownSpi, const uint8_t* peerSpi, uint8_t* out);
    // Forms the QCD_TOKEN notify of the exchange's SA; true unless it cannot
    // be formed.
    bool (*formNtf2_QCD)(IkeExchange* x, IkeOutMessage* out, IkeEvent* request);
    // Takes the peer's QCD_TOKEN, once the caller ran the generic notify checks.
    void (*procNtf2_QCD)(IkeExchange* x, IkeInMessage* msg, IkePayload pld);

    // Cluster message-id synchronisation (see ike2_mid_sync.h). By default
    // no message is a synchronisation message, and its notifies are formed
    // nowhere and change nothing.
    bool (*isHaSyncMessage)(Ike2Sa* sa, IkeInMessage* message);
    // Forms IKEV2_MESSAGE_ID_SYNC; true unless it cannot be formed.
    bool (*formNtf2_MID_SYNC)(IkeExchange* x, IkeOutMessage* out);
    // IKEV2_MESSAGE_ID_SYNC runs its own exchange check before the generic
    // notify checks; IPSEC_REPLAY_COUNTER_SYNC comes after them.
    void (*procNtf2_MID_SYNC)(IkeExchange* x, IkeInMessage* msg, IkePayload pld);
    void (*procNtf2_SN_SYNC)(IkeExchange* x, IkeInMessage* msg, IkePayload pld);
};

// The units' table as the IKEv2 SA calls it.
const Ike2UnitOps& ike2Units();
// The table to fill: a unit's function, a test's doubles. Constant-
// initialised with the defaults, so that entries set at static start-up
// find it in place whatever the order of initialisation.
Ike2UnitOps& ike2UnitTable();
// Puts every entry back to its default (tunneld's stop).
void ike2ResetUnits();
