// The seal of the cluster channel under the cluster KEY: every datagram names
// its sender (a node's sync address) under its tag, and the replay state is
// kept per sender, so that a datagram sent again from another address, sent
// back to the node that sealed it, or of an epoch no sender sealed under
// changes nothing. With an empty KEY the channel runs unsealed.
#pragma once

#include <stdint.h>

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "secret_wipe.h"

namespace HA {

// The longest inner datagram: longer ones are not sent (failed on every
// socket); unsealed, a read takes at most this much.
constexpr uint32_t HA_MAX_DATAGRAM = 8192;

// A sealed datagram: a head in clear (the sender's epoch and the datagram's
// counter, both big-endian, then the sender, its sync address in network
// order), then the inner datagram encrypted, then the tag, which covers the
// head too.
constexpr uint32_t HA_SEAL_HEAD = 20;
constexpr uint32_t HA_SEAL_TAG = 16;
constexpr uint32_t HA_SEAL_OVERHEAD = HA_SEAL_HEAD + HA_SEAL_TAG;
// Counters accepted behind the highest one seen from a sender in an epoch.
constexpr uint32_t HA_REPLAY_WINDOW = 1024;
// Senders whose replay state a multicast node keeps: a new one takes the
// place of the one that has been idle longest. A unicast node keeps its peer's.
constexpr uint32_t HA_MAX_SENDERS = 64;

// Why a received datagram was refused, or that it was accepted.
enum class open_result_t : uint8_t {
    accepted,
    too_short,     // shorter than the seal
    too_long,      // longer than a sealed HA_MAX_DATAGRAM
    failed_tag,    // altered, unsealed, or sealed under another KEY
    replayed,      // a counter already seen from the sender in the epoch
    below_window,  // a counter too far behind the highest one seen
    old_epoch,     // an epoch below the last one accepted from the sender
    not_peer,      // unicast: sealed by a sender other than the peer
    own_sender,    // names this node: one of its own datagrams sent back
};
// "failed tag" and the like, for the log.
const char* OpenResultText(open_result_t result);

// One node's seal of the channel. The datagram key of a sender's epoch is
// HKDF-SHA256 with the KEY as input key material, the salt
// "kormine cluster seal v2" and the sender (4 bytes, network order) and the
// epoch (8 bytes, big-endian) as info; AES-256-GCM with the nonce 4 zero
// bytes and the counter (big-endian), and the head as associated data.
class ChannelSeal {
public:
    // own: this node's sync addresses (network order), the senders it seals
    // as and refuses to open; peer: the unicast peer (network order), the
    // one sender it opens, 0 for a multicast group; epoch: the one this node
    // seals under.
    ChannelSeal(std::string_view key, const std::vector<uint32_t>& own, uint32_t peer, uint64_t epoch);
    ~ChannelSeal();
    ChannelSeal(const ChannelSeal&) = delete;
    ChannelSeal& operator=(const ChannelSeal&) = delete;

    bool sealed() const { return !key_.empty(); }
    // Start seconds in the high half, 32 random bits in the low one: a
    // restarted sender comes back with a higher epoch; within one process
    // each epoch is above the one before, also within one second.
    static uint64_t NewEpoch();

    // The datagram to send as the sender (one of own) for an inner one into
    // out, which holds HA_MAX_DATAGRAM + HA_SEAL_OVERHEAD bytes: its length,
    // or 0 when the inner datagram is longer than HA_MAX_DATAGRAM, the sender
    // is not one of own or the cipher failed. Unsealed, out receives the
    // inner datagram itself. Seal and Open may run at once on two threads;
    // each takes one caller at a time.
    [[nodiscard]] uint32_t Seal(uint32_t sender, const void* inner, uint32_t length, uint8_t* out);
    // Opens a received datagram in place (source: its address, network
    // order). Accepted: the inner datagram is inner_length bytes at data +
    // offset, *sender is the sender it names (unsealed: the source) and that
    // sender's replay state has moved. A refusal leaves every replay state as
    // it was (the bytes may be overwritten).
    [[nodiscard]] open_result_t Open(uint32_t source, uint8_t* data, uint32_t length, uint32_t* offset,
                                     uint32_t* inner_length, uint32_t* sender);
    // The senders whose replay state is kept.
    size_t senders() const { return sources_.size(); }

private:
    struct source_t;
    std::unique_ptr<source_t> Keyed(uint32_t sender, uint64_t epoch) const;
    void Keep(uint32_t sender, std::unique_ptr<source_t> state);

    secret::String key_;
    uint32_t peer_;
    uint64_t epoch_;
    uint64_t counter_ = 0;
    uint64_t accepted_ = 0;  // datagrams accepted: a sender's last one marks how long it is idle
    std::unordered_map<uint32_t, std::unique_ptr<source_t>> own_;      // the sending keys of this epoch
    std::unordered_map<uint32_t, std::unique_ptr<source_t>> sources_;  // by sender
};

}  // namespace HA
