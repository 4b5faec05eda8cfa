// charon ends an IKEv1 SA it made with our responder on a parsed policy:
// Main Mode and Quick Mode float to the NAT traversal ports (charon's
// user-space IPsec fakes a NAT), and charon's terminate sends the child's
// Delete and then the IKE SA's, each in an informational message. Our end
// reads received datagrams concurrently, so it may take the IKE SA's Delete
// first; every other run the test's receive hook (the binary is linked
// with --wrap of the engine's entry point) holds the child's Delete back
// until the IKE SA's was processed.
#include <string.h>

#include <chrono>

#include "child_policy_peer_fixture.h"

using namespace ppt;

namespace {

// Set while the hook swaps the next two IKEv1 informational messages.
std::atomic<bool> swapInformationals{false};
std::mutex heldLock;
struct Held {
    IkeIpPort local, remote;
    std::vector<uint8_t> data;
};
std::unique_ptr<Held> held;  // the first of the two, under heldLock

// An IKEv1 informational message (after the marker of the NAT traversal port).
bool informational1(const uint8_t* data, uint32_t length) {
    static const uint8_t kMarker[4] = {0, 0, 0, 0};
    const uint32_t at = length >= 4 && memcmp(data, kMarker, 4) == 0 ? 4 : 0;
    return length >= at + 28 && data[at + 17] == 0x10 && data[at + 18] == 5;
}

}  // namespace

extern "C" {
void __real__Z19IkeProcessInMessageRK9IkeIpPortS1_PKhj(const IkeIpPort&, const IkeIpPort&, const uint8_t*, uint32_t);
void __wrap__Z19IkeProcessInMessageRK9IkeIpPortS1_PKhj(const IkeIpPort& local, const IkeIpPort& remote,
                                                       const uint8_t* data, uint32_t length) {
    if (!swapInformationals || !informational1(data, length))
        return __real__Z19IkeProcessInMessageRK9IkeIpPortS1_PKhj(local, remote, data, length);
    std::unique_ptr<Held> first;
    {
        std::lock_guard<std::mutex> l(heldLock);
        if (held == nullptr) {
            // The caller frees its buffer on return: the message is kept as a copy.
            held.reset(new Held{local, remote, std::vector<uint8_t>(data, data + length)});
            return;
        }
        first = std::move(held);
        swapInformationals = false;
    }
    __real__Z19IkeProcessInMessageRK9IkeIpPortS1_PKhj(local, remote, data, length);
    __real__Z19IkeProcessInMessageRK9IkeIpPortS1_PKhj(first->local, first->remote, first->data.data(),
                                                      (uint32_t)first->data.size());
}
}

namespace {

struct ChildDelete1Peer : FollowedChildPolicyPeer {
    void TearDown() override {
        swapInformationals = false;
        {
            std::lock_guard<std::mutex> l(heldLock);
            held.reset();
        }
        FollowedChildPolicyPeer::TearDown();
    }
};

}  // namespace

// Twenty runs on the same two ends, charon's order and the swapped one in
// turn: each time our bundle leaves within a second of the terminate, and
// no message of charon's is outside any IKE SA of ours.
TEST_F(ChildDelete1Peer, Ike1TerminateOverNatTraversalTakesTheBundleEitherOrder) {
    ASSERT_TRUE(
        loadChild("aes128-sha256", "10.9.1.0/24[tcp]", "10.1.2.0/24[tcp/80]", "tunnel", 1, "aes128-sha1-modp2048"));
    for (int run = 0; run < 20; ++run) {
        const bool swapped = run % 2 == 1;
        SCOPED_TRACE("run " + std::to_string(run) + (swapped ? ", the IKE SA's Delete read first" : ""));
        before = khost::sadb().bundles().size();
        const kt::CommandResult started = start();
        ASSERT_EQ(0, started.status) << started.output << logged();
        const std::vector<khost::Bundle> bundles = awaitBundles();
        ASSERT_EQ(1u, bundles.size()) << logged();
        const khost::Bundle& b = bundles[0];
        EXPECT_EQ(17, b.encap.mode) << "tunnel in UDP: the ports floated";
        ASSERT_EQ(1u, b.sas.size());
        // Looked up by its inbound SPI: the bundle of an IKEv1 SA that ends
        // stays under the peer's identity.
        const uint32_t in = b.sas[0].spi[1];
        ASSERT_NE(0u, khost::sadb().outOf(IKE_PROTO_ESP, in));
        logged();
        swapInformationals = swapped;
        const auto t0 = std::chrono::steady_clock::now();
        ASSERT_EQ(0, charon.swanctl("--terminate --ike t --timeout 20"));
        ASSERT_TRUE(kt::eventually([&] { return khost::sadb().outOf(IKE_PROTO_ESP, in) == 0; })) << logged();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_LE(took.count(), 1000) << "ms from the terminate until our bundle left";
        EXPECT_FALSE(swapInformationals) << "the hook saw both messages";
        // The IKE SA's Delete may still be on another worker when the
        // child's has taken the bundle: its line is awaited.
        std::string ours = logged();
        EXPECT_TRUE(kt::eventually([&] {
            ours += logged();
            return ours.find("IKE: \\x09self") != std::string::npos;
        })) << ours;
        EXPECT_EQ(std::string::npos, ours.find("outside any existing IKE SA")) << ours;
    }
}
