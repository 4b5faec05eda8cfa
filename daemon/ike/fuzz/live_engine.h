// The engine of the live-exchange fuzz targets: the real SA table, the
// real exchanges of both versions and the real crypto provider (the
// standard user-level plug-in) behind the fixed services of the IKE tests
// (fixed policy with a preshared key, recording host bindings, fake SA
// database). One responder at kOwn answers a peer at kPeer; each input
// starts from an empty table on the same clock and the same random draws,
// so a run depends on its input only.
#pragma once

#include <stdint.h>

#include <vector>

class IkeSa;

namespace livefuzz {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kOwn = 0x0A000001, kPeer = 0x0A000002;
// The preshared key of the fixed rule, as the peer knows it.
constexpr const char* kSecret = "test psk";

// What a version's target sets up around the common engine: once at the
// start (payload handlers, policy bindings), before each input (the fixed
// services' answers; host() is fresh already), and on each SA before it
// takes a datagram.
struct Services {
    void (*start)() = nullptr;
    void (*reset)() = nullptr;
    void (*prepare)(IkeSa* sa) = nullptr;
};

// Once per process, from LLVMFuzzerInitialize with its argv: the
// provider and its plug-in under a private root, the engine on.
void start(char** argv, const Services& services);
// A target's LLVMFuzzerInitialize: start(), the serving mode when
// LIVE_FUZZ_SERVE is set, and the self-check: the seed at selfCheck must
// still pass (a fault in either end's keys, or a change of the fixed
// services, would leave the fuzzer only shallow paths), or the target
// aborts with "<target>: <what>" and the seed's name.
void startChecked(char** argv, const Services& services, const char* target, const char* selfCheck,
                  bool (*passes)(const Bytes& seed), const char* what);
// Before each input: the fixed host answers again (fixed own SPIs), the
// version's reset, the clock and the random draws at their start.
void reset();
// After each input: every SA destroyed and its timers gone.
void finish();
// One datagram from the peer to that local port (500 or 4500; at 4500 the
// bytes carry the non-ESP marker when they should) through the header
// check, the version's SA lookup and the SA's receive; what the responder
// sent meanwhile, in order (without the marker).
std::vector<Bytes> deliver(const Bytes& datagram, uint16_t port);
// The local port the responder sent the last of those from (0 none): 4500
// once it moved there, as it does when it detects a NAT.
uint16_t answerPort();
// The fake clock moved on by that much; due timers fire. What was sent
// meanwhile.
std::vector<Bytes> advance(unsigned seconds);

// The same engine as a responder on real sockets (UDP 500 and 4500 at
// kOwn, datagrams from kPeer only) until nothing arrives for that long;
// then the process ends. For capturing a real peer's exchanges with ours
// (the seeds' scripts run the target so, with LIVE_FUZZ_SERVE set).
[[noreturn]] void serve(unsigned idleSeconds);

// With LIVE_FUZZ_TRACE set in the environment: a line per datagram sent
// and per answer (header fields and size), to see how far an input gets.
void trace(const Bytes& sent, const std::vector<Bytes>& answers);
bool tracing();

}  // namespace livefuzz
