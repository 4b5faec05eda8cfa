// IkeSaState: the IKE SA's state byte. The high nibble is the phase (live,
// rekeying, waiting, deleting, dead), the low nibble the negotiation
// progress; a phase change keeps the progress. Then the reason codes of an
// SA's deletion and of an exchange's result. The values of both are carried
// raw in cluster records and logs.
#pragma once

#include <stdint.h>

enum IkeSaState : uint8_t {
    // Live (phase F), by progress.
    IKE_STATE_NEW = 0xF0,             // nothing negotiated
    IKE_STATE_KEYED = 0xF1,           // shared key computed, not acknowledged
    IKE_STATE_ACKED = 0xF2,           // acknowledged by the peer, not keyed
    IKE_STATE_KEYED_ACKED = 0xF3,     // keyed and acknowledged
    IKE_STATE_AUTHENTICATING = 0xF4,  // keyed, authentication under way
    IKE_STATE_AUTHENTICATED = 0xF5,
    IKE_STATE_USER_AUTH = 0xF6,  // user authentication (XAUTH) under way
    IKE_STATE_ESTABLISHED = 0xF7,
    IKE_STATE_CONFIGURING = 0xF8,  // network configuration under way
    IKE_STATE_CONFIGURED = 0xF9,   // established and configured
    IKE_STATE_WITH_IPSEC = 0xFA,   // established with IPsec SAs under it

    // Phases (the high nibble; the progress is kept).
    IKE_STATE_LIVE = 0xF0,
    IKE_STATE_REKEYING = 0xE0,        // rekey started
    IKE_STATE_REKEY_RUNNING = 0xC0,   // IKEv2: the rekey exchange runs
    IKE_STATE_WAITING = 0x40,         // not yet in service (a rekey heir or a cluster copy)
    IKE_STATE_DELETE_WAITING = 0x30,  // deletion waits for running exchanges
    IKE_STATE_DELETING = 0x20,        // deletion exchange under way
    IKE_STATE_DELETED = 0x10,         // deletion exchange finished
    IKE_STATE_DEAD = 0x00,            // destroyed, waiting for its last reference
};

// The phase of a state (its high nibble), one of the phase names.
constexpr uint8_t ikeSaPhase(uint8_t state) { return state & 0xF0; }
constexpr bool ikeSaAlive(uint8_t state) { return ikeSaPhase(state) != IKE_STATE_DEAD; }
// The progress of a state, read as the live state that has it: compared with
// the live names whatever the phase.
constexpr uint8_t ikeSaProgress(uint8_t state) { return state | 0xF0; }
// The progress has reached that of `live`.
constexpr bool ikeSaReached(uint8_t state, IkeSaState live) { return ikeSaProgress(state) >= live; }
// The state moved to `phase`, its progress kept.
constexpr uint8_t ikeSaInPhase(uint8_t state, IkeSaState phase) { return (uint8_t)(phase | (state & 0x0F)); }

// Reason codes: the high half of an SA's deletion word and of an exchange's
// result word (the low half is the detail).
constexpr uint32_t ikeReason(unsigned code) { return code << 16; }
enum : unsigned {
    // Deletion reasons with a text of their own.
    IKE_DEL_SYSTEM = 4,
    IKE_DEL_CLEARING = 10,
    IKE_DEL_ERRONEOUS = 14,
    IKE_DEL_PEER_DELETE = 17,  // DELETE payload from the peer
    IKE_DEL_LIFETIME = 21,
    IKE_DEL_TRAFFIC_LIMIT = 25,
    IKE_DEL_CHILD_LIMIT = 29,
    IKE_DEL_AUTH_ERRORS = 34,
    IKE_DEL_DEAD_PEER = 38,
    IKE_DEL_INITIAL_CONTACT = 42,
    IKE_DEL_CREDENTIAL_REVOKED = 46,
    IKE_DEL_CLUSTER_SYNC = 50,
    IKE_DEL_NO_ACTIVITY = 54,
    IKE_DEL_TOO_MESHED = 58,
    IKE_DEL_QCD_NO_SA = 66,  // the peer knows no SA for our valid QCD token
    IKE_DEL_PEER_FATAL = 70,
    // Exchange results (also kept as an SA's reason).
    IKE_DEL_SA_DELETED = 78,  // the IKE SA went while the exchange ran
    IKE_DEL_NODE_PASSIVE = 80,
    IKE_DEL_INTERNAL = 81,
    IKE_DEL_POLICY = 82,       // a policy lookup failed
    IKE_DEL_CONFIG = 83,       // configuration
    IKE_DEL_CREDENTIALS = 84,  // the certificate manager
    IKE_DEL_QUERY = 85,        // an asynchronous query
    IKE_DEL_CRYPTO = 86,       // the crypto provider
    IKE_DEL_CANNOT_PROPOSE = 87,
    IKE_DEL_TIMEOUT = 88,
    IKE_DEL_PEER_ERROR = 90,
    IKE_DEL_NO_PROPOSAL_CHOSEN = 99,
    IKE_DEL_AUTH_FAILED = 100,
    IKE_DEL_NO_PEER_CREDENTIAL = 101,  // authentication failed: no credential of the peer
};
