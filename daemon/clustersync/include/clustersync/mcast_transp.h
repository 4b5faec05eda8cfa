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

#include <string>
#include <vector>

namespace HA {

// The longest inner datagram: longer ones are not sent (failed on every
// socket), and a receive block holds exactly this much.
constexpr uint32_t HA_MAX_DATAGRAM = 8192;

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
    // A receive error: true keeps the receiver thread running.
    virtual bool processerror() = 0;
};

class MulticastTransport {
public:
    explicit MulticastTransport(IMulticastCallback* callback);
    ~MulticastTransport();  // stops
    MulticastTransport(const MulticastTransport&) = delete;
    MulticastTransport& operator=(const MulticastTransport&) = delete;

    // The cluster KEY for the next Start: empty runs the channel unsealed.
    void SetKey(const std::string& key);
    // Stops, then opens the sockets for the group (or unicast peer) text,
    // the port (host order) and the local addresses (network order).
    void Start(const std::string& group, uint16_t port, const std::vector<uint32_t>& addresses);
    void Stop();
    // One inner datagram on every sending socket; all zero when stopped.
    send_result_t Send(const void* data, uint32_t length, bool log);
    bool IsStarted() const;

    struct impl_t;

private:
    impl_t* impl_;
};

}  // namespace HA
