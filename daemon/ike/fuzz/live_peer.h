// The peer's side of the live-exchange fuzz targets, computed over OpenSSL
// apart from our code, so that a fault in our derivations cannot hide: the
// MODP-2048 group with the peer's fixed key, HMAC-SHA2-256, payload chains
// taken apart and put together, and the input's framing (a byte of
// choices, then records of tag, 2-byte length and bytes).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <vector>

#include "live_engine.h"

namespace livefuzz {

constexpr size_t kModpLength = 256;

// The peer's MODP-2048 key: a fixed private value, so runs stay
// deterministic and the public value is computed once.
const Bytes& modpPublic();
// The shared secret with the other end's public value; empty when that is
// not one (out of range).
Bytes modpShared(const Bytes& other);

Bytes hmacSha256(const Bytes& key, const Bytes& data);
// The parts one after the other.
Bytes cat(std::initializer_list<const Bytes*> parts);

struct Payload {
    uint8_t type, flags;
    Bytes body;
};
// The chain starting with payload type first as payloads; false when a
// length does not fit, or (exact) when bytes follow the last payload.
bool split(uint8_t first, const uint8_t* p, size_t n, bool exact, std::vector<Payload>& out);
// The payloads from index from on as a chain, headers and lengths filled in.
Bytes join(const std::vector<Payload>& payloads, size_t from = 0);
// The first payload of the type, null when none.
const Payload* find(const std::vector<Payload>& payloads, uint8_t type);

void put16(Bytes& b, size_t at, size_t v);
void put32(Bytes& b, size_t at, uint32_t v);

// Each record of an input after its choice byte: its tag and an exact-size
// copy of its bytes (a length past the end takes what is left), so reading
// past a record is caught.
void forEachRecord(const uint8_t* data, size_t size, const std::function<void(uint8_t tag, const Bytes& body)>& take);
// The bytes of a seed file; empty when it cannot be read (a program run
// away from its source tree skips its start-up check).
Bytes readSeed(const char* path);

// A raw record: sent as it is to the port (at 4500 behind the non-ESP
// marker when marker); an empty one moves the clock 30 s on instead.
void sendRaw(const Bytes& body, uint16_t port, bool marker);

}  // namespace livefuzz
