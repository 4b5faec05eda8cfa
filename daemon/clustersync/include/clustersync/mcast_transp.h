// The cluster transport: the cluster datagrams over UDP, one socket per local
// synchronisation address. To a multicast group every socket sends from its
// own interface and one socket, joined on every address, receives; to a
// unicast peer every socket sends and receives. One receiver thread hands
// the datagrams of each sender, in their order, to an event-manager worker.
// With a KEY set every datagram travels sealed (channel_seal.h); the
// datagrams handed in and out are the inner ones either way.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "clustersync/channel_seal.h"

namespace HA {

// The most the datagrams waiting for their worker may take, over all
// senders, counting each at its length and HA_QUEUED_OVERHEAD: past it a
// received datagram is dropped.
constexpr uint64_t HA_RECEIVE_QUEUE_BYTES = uint64_t(64) << 20;
constexpr uint32_t HA_QUEUED_OVERHEAD = 64;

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
    // One inner datagram, on an event-manager worker; data lives for the
    // call. The datagrams of one sender come one at a time, in the order
    // they arrived; those of different senders may come at once.
    virtual void received(const uint8_t* data, uint32_t length) = 0;
    // Not called any more: after a receive error the transport logs 566 and
    // reads on a second later. Kept so that callbacks written for it build.
    virtual bool processerror() = 0;
    // A datagram of that length (as received) that the seal refused, or
    // that found the receive queue full, on the receiver thread (which must
    // not be stopped from here); already logged.
    virtual void dropped(uint32_t length) { (void)length; }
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
    // The senders whose replay state the seal keeps (0 when stopped or unsealed).
    size_t SealedSenders() const;

    struct impl_t;

private:
    impl_t* impl_;
};

}  // namespace HA
