// Test doubles of the IKE codec's neighbours: a version SA, an exchange, a
// slot whose timer records its arming, a received message, a fake clock, a
// recording event log and the recording host bindings (ike_fakes.cpp).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ike/ike_clock.h"
#include "ike/ike_exchange.h"
#include "ike/ike_host.h"
#include "ike/ike_in_message.h"
#include "ike/ike_sa.h"

namespace ikt {

using Bytes = std::vector<uint8_t>;

struct FakeCrypto : IkeCrypto {
    uint32_t source = 0;
    uint32_t randomSource() const override { return source; }
};

struct FakeSa : IkeSa {
    explicit FakeSa(uint8_t version = IKE_VERSION_2, uint16_t constFlags = 0)
        : IkeSa(version, 0x0807060504030201ull, IKE_XCHG_NONE, constFlags) {}
    IkeCrypto* crypto() override { return &cryptoObj; }
    FakeCrypto cryptoObj;
};

struct FakeExchange : IkeExchange {
    uint8_t type = 34;
    IkeExchangeType cls = IKE_XCHG_SA_INIT;
    unsigned postforms = 0;
    uint8_t exchange() const override { return type; }
    IkeExchangeType exchangeType() const override { return cls; }
    // Protection as the version bases do it: the header's total length.
    bool postform(IkeOutMessage* out) override {
        ++postforms;
        out->header().setLength(out->size() - IKE_NON_ESP_MARKER_SIZE);
        return true;
    }
};

struct FakeStub : IkeExchangeStub {
    mutable std::vector<uint32_t> armed;
    mutable unsigned disarmed = 0;
    void addTimer(uint32_t seconds) const override { armed.push_back(seconds); }
    bool delTimer() const override {
        ++disarmed;
        return true;
    }
};

// A received datagram that owns a copy of its bytes.
struct Message : IkeInMessage {
    Message(const Bytes& b, uint16_t localPort = 500)
        : IkeInMessage(IkeIpPort(0x0A000002, 500), IkeIpPort(0x0A000001, localPort), nullptr, (uint32_t)b.size()),
          bytes_(b) {
        data_ = bytes_.data();
    }
    IkeEvent* clone() override { return nullptr; }
    void process(IkeSa*) override {}
    std::string error() {
        IkeLogBuffer out(1);
        return describeError(out);
    }

private:
    Bytes bytes_;
};

// A SA, its exchange and slot, tied together.
struct Bound {
    explicit Bound(uint8_t version = IKE_VERSION_2) : sa(version) {
        stub.sa = &sa;
        stub.exchange = &x;
        x.stub = &stub;
        sa.local = IkeIpPort(0x7F000001, 500);
        sa.remote = IkeIpPort(0x7F000002, 500);
        sa.peerSpi = 0x1122334455667788ull;
    }
    FakeSa sa;
    FakeExchange x;
    FakeStub stub;
};

// The fake clock: tests set now.
extern time_t g_now;
inline time_t fakeClock() { return g_now; }

// What the host bindings saw.
struct Datagram {
    IkeIpPort local, remote;
    Bytes bytes;
};
struct Host {
    std::vector<Datagram> sent;
    std::vector<std::string> ruleNames;
    int certQueries = 0, certRequestQueries = 0, confirmQueries = 0;
    // Answers of the certificate queries: (kind, bytes) added in order.
    std::vector<std::pair<int, Bytes>> certs;
    std::vector<std::pair<int, Bytes>> certRequests;
    // The fake certificate manager's keys: name -> value (null: use the reader).
    std::vector<std::pair<std::string, std::string>> psks;
    bool (*pskReader)(const std::string& name, std::string& value) = nullptr;
    bool randomFails = false;
    void reset() { *this = Host(); }
};
Host& host();

// The event log captured: each written line's text.
struct LogCapture {
    explicit LogCapture(int level = 3);
    ~LogCapture();
    // Everything written so far (drains the queue).
    std::vector<std::string> lines();
    bool has(const std::string& part);
    int count(const std::string& part);
};

Bytes hex(const std::string& s);
std::string toHex(const uint8_t* p, size_t n);

// A datagram builder: header then payloads, lengths filled in.
struct Builder {
    Bytes b;
    size_t lastNext = 16;
    explicit Builder(uint8_t version = 0x20, uint8_t exchange = 34, uint8_t flags = 0x08, uint32_t mid = 0);
    Builder& payload(uint8_t type, const Bytes& body, uint8_t flags = 0);
    Bytes done(int lengthDelta = 0) const;  // header length = size + delta
};

}  // namespace ikt
