// Message-id synchronisation after a cluster failover (RFC 6311): the node
// that took over an IKE SA proposes new message-id window positions in an
// INFORMATIONAL exchange of message id 0 (IKEV2_MESSAGE_ID_SYNC), the peer
// answers with its own; IPSEC_REPLAY_COUNTER_SYNC is accepted, never sent.
//
// The handlers keep their values in the exchange, which must derive from
// Ike2MidSyncState: the INFORMATIONAL exchange does. The IKEv2 SA reaches
// them through its unit table (ike2_units.h), filled by ike2SetMidSyncUnit.
#pragma once

#include <stdint.h>

#include "ike/ike_wire.h"

class Ike2Sa;
class IkeExchange;
class IkeInMessage;
class IkeLogBuffer;
class IkeOutMessage;

// Both proposed positions lie this far beyond the windows' ends.
constexpr uint32_t IKE2_MID_SYNC_MARGIN = 1024;
constexpr uint32_t IKE2_MID_SYNC_NOTIFY_SIZE = 20;
// The exchange's goal while it synchronises.
constexpr uint8_t IKE2_GOAL_MID_SYNC = 18;
// A synchronisation request is decrypted into at most this many bytes.
constexpr uint32_t IKE2_MID_SYNC_MAX_PLAIN = 320;

// What one synchronisation exchange keeps: the nonce sent or to be echoed,
// the expected send and receive ids proposed (our request) or taken (an
// answer), and whether an answer may be formed.
struct Ike2MidSyncState {
    virtual ~Ike2MidSyncState() = default;
    uint32_t syncNonce = 0;
    uint32_t saveSnd = 0;
    uint32_t saveRcv = 0;
    bool syncAccepted = false;
};

// Whether a decrypted inner chain (first payload a Notify) is that of a
// synchronisation request: one IKEV2_MESSAGE_ID_SYNC of 20 bytes, alone or
// with one IPSEC_REPLAY_COUNTER_SYNC of 12 bytes, the last ending the chain.
bool ike2IsSyncPlaintext(const uint8_t* plain, uint32_t length);

// The message belongs to cluster message-id synchronisation.
bool isHaSyncMessage(Ike2Sa* sa, IkeInMessage* message);
// The notify handlers. Form: true unless the notify cannot be formed.
// IKEV2_MESSAGE_ID_SYNC runs its own exchange check before the generic
// notify checks; the caller ran them for IPSEC_REPLAY_COUNTER_SYNC.
bool formNtf2_MID_SYNC(IkeExchange* x, IkeOutMessage* out);
void procNtf2_MID_SYNC(IkeExchange* x, IkeInMessage* msg, IkePayload pld);
void procNtf2_SN_SYNC(IkeExchange* x, IkeInMessage* msg, IkePayload pld);

// Puts this unit's entries in IKEv2's unit table: what a program that runs
// cluster synchronisation calls once at start.
void ike2SetMidSyncUnit();

// Log renderings of the two notifies' data.
void printDataAsMID_SYNC(const uint8_t* data, uint32_t length, IkeLogBuffer& out);
void printDataAsSN_SYNC(const uint8_t* data, uint32_t length, IkeLogBuffer& out);
