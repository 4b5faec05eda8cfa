// What the IKEv2 SA calls of IKEv2 units that are built apart (the four
// exchanges, cluster message-id synchronisation, fragments, Quick Crash
// Detection, the IKE_SA_INIT admission), declared with their final names.
// The library holds weak defaults that behave as for an SA or message that
// does not use the unit: no exchange is made, nothing is a fragment or a
// synchronisation message, no QCD token verifies or is made, IKE_SA_INIT is allowed,
// no inbound SA has an outbound pair.
// The unit's own definition replaces its default when it is linked.
#pragma once

#include <stdint.h>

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

// Exchange factories: for a received request (message) or a request of
// this side; null when the exchange cannot be made.
Ike2Exchange* newIke2ExchangeINIT(IkeInMessage* message, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeINIT(IkeRequest* request, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeAUTH(IkeRequest* request, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeCHILD(IkeInMessage* message, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeCHILD(IkeRequest* request, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeINFO(IkeInMessage* message, Ike2Sa* sa);
Ike2Exchange* newIke2ExchangeINFO(IkeRequest* request, Ike2Sa* sa);

// Whether an IKE_SA_INIT exchange may serve the creation request from local to remote.
bool allowedIke2ExchangeINIT(const IkeRequest* request, const IkeIpPort& local, const IkeIpPort& remote);

// The message belongs to cluster message-id synchronisation.
bool isHaSyncMessage(Ike2Sa* sa, IkeInMessage* message);

// A received fragment: newFragment keeps it when others of its message are
// still missing (true); oldFragment tells a retransmitted fragment already seen.
bool newFragment(Ike2Exchange* x, IkeInMessage* message);
bool oldFragment(const IkeExchangeStub* slot, IkeInMessage* message);
// A protected message offered for splitting (see ike2_fragment.h); true when split.
bool fragmentMessage(IkeOutMessage* out, IkeSa* sa, Ike2Exchange* x, IkePayload enc, unsigned int grow,
                     IkeLogBuffer* log);

// The message carries a valid QCD token for the SA.
bool verifyQcdToken(Ike2Sa* sa, IkeInMessage* message);
// The QCD_TOKEN notifies an INVALID_IKE_SPI answer carries: one 28-byte
// notify per usable secret (at most four) for the two 8-byte SPIs as on the
// wire, the caller filling each one's next-payload and critical bytes; the
// bytes written (none without QCD).
uint32_t fillQcdTokenNtf(const uint8_t* ownSpi, const uint8_t* peerSpi, uint8_t* out);
// The QCD_TOKEN notify of the exchange's SA, made with the first secret (the
// one a token renewal request carries, else the current setting's); nothing
// when no token can be made. Always true.
bool formNtf2_QCD(IkeExchange* x, IkeOutMessage* out, IkeEvent* request);
// The peer's QCD_TOKEN (16 to 128 bytes, else message error 127/16) replaces
// the one stored in the SA; in an INFORMATIONAL exchange the goal becomes 21.
// The caller ran the generic notify checks (as for IPSEC_REPLAY_COUNTER_SYNC;
// IKEV2_MESSAGE_ID_SYNC runs them itself, after its own exchange check).
void procNtf2_QCD(IkeExchange* x, IkeInMessage* msg, IkePayload pld);

// Cluster message-id synchronisation notifies (IKEV2_MESSAGE_ID_SYNC and
// IPSEC_REPLAY_COUNTER_SYNC), see ike2_mid_sync.h. Form handlers: true
// unless the notify cannot be formed.
bool formNtf2_MID_SYNC(IkeExchange* x, IkeOutMessage* out);
void procNtf2_MID_SYNC(IkeExchange* x, IkeInMessage* msg, IkePayload pld);
void procNtf2_SN_SYNC(IkeExchange* x, IkeInMessage* msg, IkePayload pld);
