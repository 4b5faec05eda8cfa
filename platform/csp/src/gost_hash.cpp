// Streaming GOST digests over the foundation library's block functions.
#include "csp/gost_hash.h"

#include <cstring>
#include <new>
#include <type_traits>

#include "basekit/gost3411_2012.h"
#include "basekit/gost3411_94.h"

namespace {

struct State {
    int alg;
    unsigned buffered;
    unsigned char buffer[64];
    union {
        HashGOST3411_Calc h94;
        GOST34_11_2012 h2012;
    };
    State() : alg(0), buffered(0), buffer(), h94() {}
};

static_assert(sizeof(State) <= GOST_HASH_CONTEXT_SIZE, "gost_hash_t too small");
static_assert(std::is_trivially_copyable<HashGOST3411_Calc>::value, "copied as memory");
static_assert(std::is_trivially_copyable<GOST34_11_2012>::value, "copied as memory");

State* state(gost_hash_t* h) { return reinterpret_cast<State*>(h->opaque); }

unsigned blockSize(int alg) { return alg == GOST_HASH_94 ? 32 : 64; }

}  // namespace

extern "C" int gost_hash_init(gost_hash_t* h, int alg) {
    State* s = new (h->opaque) State();
    s->alg = alg;
    switch (alg) {
        case GOST_HASH_94: new (&s->h94) HashGOST3411_Calc(); return 0;
        case GOST_HASH_2012_256: new (&s->h2012) GOST34_11_2012(256); return 0;
        case GOST_HASH_2012_512: new (&s->h2012) GOST34_11_2012(512); return 0;
        default: s->alg = 0; return -1;
    }
}

static void feedBlock(State* s, const unsigned char* block) {
    if (s->alg == GOST_HASH_94) {
        s->h94.Update(block, 32);
    } else {
        s->h2012.addPortion(block, 64);
    }
}

extern "C" void gost_hash_update(gost_hash_t* h, const void* data, size_t length) {
    State* s = state(h);
    if (s->alg == 0 || data == nullptr) return;
    const unsigned block = blockSize(s->alg);
    const unsigned char* in = static_cast<const unsigned char*>(data);
    // A full block goes into the digest at once, so that a state copied
    // after a whole number of blocks (an HMAC key block) carries them
    // compressed: a copy restarted per message does not compress them again.
    // R 34.11-2012's final step adds its empty last portion after a message
    // that ends on a block boundary, so nothing has to wait for more data.
    while (length > 0) {
        if (s->buffered == 0 && length >= block) {
            feedBlock(s, in);
            in += block;
            length -= block;
            continue;
        }
        size_t take = block - s->buffered;
        if (take > length) take = length;
        std::memcpy(s->buffer + s->buffered, in, take);
        s->buffered += unsigned(take);
        in += take;
        length -= take;
        if (s->buffered == block) {
            feedBlock(s, s->buffer);
            s->buffered = 0;
        }
    }
}

extern "C" void gost_hash_final(gost_hash_t* h, uint8_t* out) {
    State* s = state(h);
    switch (s->alg) {
        case GOST_HASH_94: {
            if (s->buffered > 0) s->h94.Update(s->buffer, s->buffered);
            HashGOST3411 digest(s->h94, true);
            std::memcpy(out, digest.bytes(), 32);
            break;
        }
        case GOST_HASH_2012_256:
        case GOST_HASH_2012_512: {
            // Fewer than 64 bytes wait here: the final portion.
            s->h2012.addPortion(s->buffer, s->buffered);
            std::memcpy(out, s->h2012.getHash(), s->alg == GOST_HASH_2012_512 ? 64 : 32);
            break;
        }
        default: break;
    }
    std::memset(h->opaque, 0, sizeof h->opaque);
}

extern "C" unsigned gost_hash_size(int alg) {
    switch (alg) {
        case GOST_HASH_94:
        case GOST_HASH_2012_256: return 32;
        case GOST_HASH_2012_512: return 64;
        default: return 0;
    }
}

extern "C" int gost_hash_digest(int alg, const void* data, size_t length, uint8_t* out) {
    gost_hash_t h;
    if (gost_hash_init(&h, alg) != 0) return -1;
    gost_hash_update(&h, data, length);
    gost_hash_final(&h, out);
    return 0;
}
