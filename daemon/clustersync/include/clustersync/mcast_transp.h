// The cluster transport: the cluster datagrams over UDP, one socket per local
// synchronisation address. To a multicast group every socket sends from its
// own interface and one socket, joined on every address, receives; to a
// unicast peer every socket sends and receives. One receiver thread hands
// each datagram to an event-manager worker. With a KEY set every datagram
// travels sealed (AES-256-GCM under a key derived per sender epoch, with a
// replay window per source); the datagrams handed in and out are the inner
// ones either way.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "secret_wipe.h"

namespace HA {

// The longest inner datagram: longer ones are not sent (failed on every
// socket); unsealed, a read takes at most this much.
constexpr uint32_t HA_MAX_DATAGRAM = 8192;

// A sealed datagram: the sender's epoch and the datagram's counter, both
// big-endian and in clear, then the inner datagram encrypted, then the tag.
constexpr uint32_t HA_SEAL_HEAD = 16;
constexpr uint32_t HA_SEAL_TAG = 16;
constexpr uint32_t HA_SEAL_OVERHEAD = HA_SEAL_HEAD + HA_SEAL_TAG;
// Counters accepted behind the highest one seen from a source in an epoch.
constexpr uint32_t HA_REPLAY_WINDOW = 1024;

// What one send achieved: sockets it went out on, sockets that failed, and
// the inner bytes sent (the length times the sockets that succeeded).
struct send_result_t {
    uint16_t sent = 0;
    uint16_t failed = 0;
    uint32_t bytes = 0;
};

class IMulticastCallback {
public:
    virtual ~IMulticastCallback() = default;
    // One inner datagram, on an event-manager worker; data lives for the call.
    virtual void received(const uint8_t* data, uint32_t length) = 0;
    // Not called any more: after a receive error the transport logs 566 and
    // reads on a second later. Kept so that callbacks written for it build.
    virtual bool processerror() = 0;
    // A datagram of that length (as received) that the seal refused, on the
    // receiver thread (which must not be stopped from here); already logged.
    virtual void dropped(uint32_t length) { (void)length; }
};

// Why a received datagram was refused, or that it was accepted.
enum class open_result_t : uint8_t {
    accepted,
    too_short,     // shorter than the seal
    too_long,      // longer than a sealed HA_MAX_DATAGRAM
    failed_tag,    // altered, unsealed, or sealed under another KEY
    replayed,      // a counter already seen in the epoch
    below_window,  // a counter too far behind the highest one seen
    old_epoch,     // an epoch below the last one accepted from the source
    not_peer,      // unicast: from an address other than the peer
};
// "failed tag" and the like, for the log.
const char* OpenResultText(open_result_t result);

// One node's seal of the channel under the cluster KEY. The datagram key of
// an epoch is HKDF-SHA256 with the KEY as input key material, the salt
// "kormine cluster seal v1" and the epoch (8 bytes, big-endian) as info;
// AES-256-GCM with the nonce 4 zero bytes and the counter (big-endian),
// and the 16-byte head as associated data. With an empty KEY the channel
// runs unsealed: datagrams pass unchanged both ways.
class ChannelSeal {
public:
    // peer: the unicast peer (network order), 0 for a multicast group; the
    // epoch is the one this node seals under.
    ChannelSeal(std::string_view key, uint32_t peer, uint64_t epoch);
    ~ChannelSeal();
    ChannelSeal(const ChannelSeal&) = delete;
    ChannelSeal& operator=(const ChannelSeal&) = delete;

    bool sealed() const { return !key_.empty(); }
    // Start seconds in the high half, 32 random bits in the low one: a
    // restarted sender comes back with a higher epoch; within one process
    // each epoch is above the one before, also within one second.
    static uint64_t NewEpoch();

    // The datagram to send for an inner one into out, which holds
    // HA_MAX_DATAGRAM + HA_SEAL_OVERHEAD bytes: its length, or 0 when the
    // inner datagram is longer than HA_MAX_DATAGRAM or the cipher failed.
    // Unsealed, out receives the inner datagram itself. Seal and Open may run
    // at once on two threads; each takes one caller at a time.
    [[nodiscard]] uint32_t Seal(const void* inner, uint32_t length, uint8_t* out);
    // Opens a received datagram in place (source in network order); when
    // accepted, the inner datagram is inner_length bytes at data + offset and
    // the source's replay state has moved; a refusal leaves the replay state
    // as it was (the bytes may be overwritten).
    [[nodiscard]] open_result_t Open(uint32_t source, uint8_t* data, uint32_t length, uint32_t* offset,
                                     uint32_t* inner_length);

private:
    struct source_t;
    std::unique_ptr<source_t> Keyed(uint64_t epoch) const;

    secret::String key_;
    uint32_t peer_;
    uint64_t epoch_;
    uint64_t counter_ = 0;
    std::unique_ptr<source_t> own_;  // the sending key of this node's epoch
    std::unordered_map<uint32_t, std::unique_ptr<source_t>> sources_;
};

class MulticastTransport {
public:
    explicit MulticastTransport(IMulticastCallback* callback);
    ~MulticastTransport();  // stops
    MulticastTransport(const MulticastTransport&) = delete;
    MulticastTransport& operator=(const MulticastTransport&) = delete;

    // The cluster KEY for the next Start: empty runs the channel unsealed
    // (logged at each start as unauthenticated).
    void SetKey(const std::string& key);
    // Stops, then opens the sockets for the group (or unicast peer) text,
    // the port (host order) and the local addresses (network order).
    void Start(const std::string& group, uint16_t port, const std::vector<uint32_t>& addresses);
    void Stop();
    // One inner datagram (sealed with a KEY) on every sending socket; all
    // zero when stopped; one longer than HA_MAX_DATAGRAM fails on every socket.
    send_result_t Send(const void* data, uint32_t length, bool log);
    bool IsStarted() const;

    struct impl_t;

private:
    impl_t* impl_;
};

}  // namespace HA
