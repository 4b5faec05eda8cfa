// The engine's entry point for received datagrams: a one-byte NAT
// keepalive is dropped, anything else is checked and run on its IKE SA.
#pragma once

#include <stdint.h>

#include <map>
#include <vector>

#include "ike/ike_types.h"

struct IkePartner;

// The datagram is copied; the caller keeps (and frees) its buffer.
void IkeProcessInMessage(const IkeIpPort& local, const IkeIpPort& remote, const uint8_t* data, uint32_t length);

// Requests on the IKE SA named by its ref (0 names none: false). Each takes
// a reference for the call and gives it back.
// Deletes one IPsec SA of the protocol (not IKE, 8) by its SPI (not 0);
// reasons 2 and 3 only where the version deletes children for them.
[[nodiscard]] bool IkeDeleteSa(uint64_t ref, IkeProtocolNumber protocol, uint32_t spi, uint32_t reason);
// Deletes the IKE SA ("Request from system").
[[nodiscard]] bool IkeDeleteIkeSa(uint64_t ref);
// Rekeys an established IKEv2 IKE SA; false for IKEv1 or an SA already rekeying.
[[nodiscard]] bool IkeRekeyIkeSa(uint64_t ref);
// Asks an established SA for a liveness check; whether it was established.
[[nodiscard]] bool IkeCheckLiveness(uint64_t ref);

// Creates an IPsec SA for the selector: on an IKE SA that serves it, or on
// one made for it. False only when the engine may not initiate.
[[nodiscard]] bool IkeCreateSa(const IkeSimpleTrSel& selector, const FILTER_ID& filter, const IPSEC_RULE_ID& rule);
// Rekeys IPsec SAs (old SPIs: AH, ESP, IPComp; 0 none) on their IKE SA; when
// that is gone and ref is an identity reference, on a new IKE SA.
[[nodiscard]] bool IkeRekeySa(uint64_t ref, const IkeTrSel& selector, const FILTER_ID& filter,
                              const IPSEC_RULE_ID& rule, uint32_t ahSpi, uint32_t espSpi, uint32_t ipcompSpi,
                              uint32_t reason);
// Deletes the bundle's IPsec SAs (SPIs 0: none); true also when none was named.
[[nodiscard]] bool IkeDeleteSaBundle(uint64_t ref, uint32_t ahSpi, uint32_t espSpi, uint32_t ipcompSpi,
                                     uint32_t reason);
// Tells the peer of an IPsec SA about an unknown SPI (type 1: INVALID_SPI;
// without an IKE SA, unprotected when IKEv2 is enabled) or about selectors it
// refused (type 2: INVALID_SELECTORS, IKEv2, the packet's first bytes).
[[nodiscard]] bool IkeNotifyPeer(unsigned type, const IkePartner& partner, const IkeIpPort& local,
                                 IkeProtocolNumber protocol, uint32_t spi, const uint8_t* data, uint16_t length);
// Starts a management session on the IKE SA of ref, or on one made for the goal.
[[nodiscard]] bool IkeInitiatePmpSession(uint64_t ref, IkeSaGoal goal, void* session, const IPSEC_RULE_ID& rule);
// Deletes the IKE SAs of a peer whose credential was revoked (reason 1 a
// fresh revocation list, 2 forced); always true.
bool IkePeerCredentialRevoked(const IkeId& peer, uint32_t reason);
// Not served: always false.
[[nodiscard]] bool IkeRedirectPeer(uint64_t ref, const IkeId& peer);
void IkeUpdateRemoteIpPort(uint64_t ref, const IkeIpPort& address);
void IkeUpdateIkeRule(uint64_t ref, const IKE_RULE_ID& rule);
