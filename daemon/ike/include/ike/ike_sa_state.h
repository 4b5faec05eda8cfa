// IkeSaState: the IKE SA's state byte. The high nibble is the phase (live,
// rekeying, waiting, deleting, dead), the low nibble the negotiation
// progress; a phase change keeps the progress. The values are carried raw in
// cluster records and logs.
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
    IKE_STATE_REKEYING = 0xE0,       // rekey started
    IKE_STATE_REKEY_RUNNING = 0xC0,  // IKEv2: the rekey exchange runs
    IKE_STATE_WAITING = 0x40,        // not yet in service (a rekey heir or a cluster copy)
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
