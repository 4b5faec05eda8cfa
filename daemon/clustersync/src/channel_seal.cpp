#include "clustersync/channel_seal.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <bitset>
#include <chrono>
#include <cstring>

#include "ki/ki_byteorder.h"

namespace HA {

namespace {

constexpr char kSealSalt[] = "kormine cluster seal v2";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
// Where the head's fields lie.
constexpr uint32_t kEpochAt = 0;
constexpr uint32_t kCounterAt = 8;
constexpr uint32_t kSenderAt = 16;

uint64_t loadBe64(const uint8_t* p) { return uint64_t(ki_load_be32(p)) << 32 | ki_load_be32(p + 4); }
void storeBe64(uint8_t* p, uint64_t value) {
    ki_store_be32(p, static_cast<uint32_t>(value >> 32));
    ki_store_be32(p + 4, static_cast<uint32_t>(value));
}

// The GCM nonce of a counter: 4 zero bytes, then the counter.
void nonceOf(uint64_t counter, uint8_t* nonce) {
    ki_store_be32(nonce, 0);
    storeBe64(nonce + 4, counter);
}

}  // namespace

const char* OpenResultText(open_result_t result) {
    switch (result) {
        case open_result_t::accepted: return "accepted";
        case open_result_t::too_short: return "shorter than the seal";
        case open_result_t::too_long: return "longer than the longest sealed datagram";
        case open_result_t::failed_tag: return "failed tag";
        case open_result_t::replayed: return "counter already seen";
        case open_result_t::below_window: return "counter below the replay window";
        case open_result_t::old_epoch: return "epoch below the last one from this sender";
        case open_result_t::not_peer: return "sender is not the unicast peer";
        case open_result_t::own_sender: return "sender is this node";
    }
    return "?";
}

struct ChannelSeal::source_t {
    uint64_t epoch = 0;
    uint64_t top = 0;                    // the highest counter accepted
    bool any = false;                    // whether a counter was accepted yet
    std::bitset<HA_REPLAY_WINDOW> seen;  // bit i: counter top - i
    uint64_t last = 0;                   // the node's accepted count at this sender's last datagram
    EVP_CIPHER_CTX* ctx = nullptr;       // keyed for this sender's epoch
    ~source_t() { EVP_CIPHER_CTX_free(ctx); }

    // The counter's place against the window, before any cryptography.
    open_result_t check(uint64_t counter) const {
        if (!any || counter > top) return open_result_t::accepted;
        const uint64_t behind = top - counter;
        if (behind >= HA_REPLAY_WINDOW) return open_result_t::below_window;
        return seen[behind] ? open_result_t::replayed : open_result_t::accepted;
    }
    void accept(uint64_t counter) {
        if (!any) {
            any = true;
            top = counter;
            seen.reset();
        } else if (counter > top) {
            const uint64_t ahead = counter - top;
            if (ahead >= HA_REPLAY_WINDOW)
                seen.reset();
            else
                seen <<= ahead;
            top = counter;
        }
        seen[top - counter] = true;
    }
};

ChannelSeal::ChannelSeal(std::string_view key, const std::vector<uint32_t>& own, uint32_t peer, uint64_t epoch)
    : key_(key), peer_(peer), epoch_(epoch) {
    if (!sealed()) return;
    // A sender whose key could not be made seals nothing (Seal gives 0).
    for (uint32_t sender : own) own_.emplace(sender, Keyed(sender, epoch_));
}

ChannelSeal::~ChannelSeal() = default;

uint64_t ChannelSeal::NewEpoch() {
    uint32_t random = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&random), sizeof random) != 1 &&
        getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    const uint64_t fresh = uint64_t(static_cast<uint32_t>(time(nullptr))) << 32 | random;
    // A transport restarted within the same second would otherwise draw a
    // lower epoch half the time, and peers drop every datagram of an epoch
    // below the last they saw from this node.
    static std::atomic<uint64_t> last{0};
    uint64_t previous = last.load();
    uint64_t next;
    do {
        next = fresh > previous ? fresh : previous + 1;
    } while (!last.compare_exchange_weak(previous, next));
    return next;
}

std::unique_ptr<ChannelSeal::source_t> ChannelSeal::Keyed(uint32_t sender, uint64_t epoch) const {
    uint8_t info[4 + 8];
    memcpy(info, &sender, 4);
    storeBe64(info + 4, epoch);
    uint8_t key[kKeyBytes];
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
    EVP_KDF_free(kdf);
    if (kctx == nullptr) return nullptr;
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<char*>(key_.data()), key_.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(kSealSalt), sizeof kSealSalt - 1),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info, sizeof info),
        OSSL_PARAM_construct_end(),
    };
    const bool derived = EVP_KDF_derive(kctx, key, sizeof key, params) == 1;
    EVP_KDF_CTX_free(kctx);
    std::unique_ptr<source_t> state;
    if (derived) {
        state.reset(new source_t);
        state->epoch = epoch;
        state->ctx = EVP_CIPHER_CTX_new();
        // Keyed once per epoch; each datagram then sets only its nonce.
        if (state->ctx == nullptr || EVP_CipherInit_ex(state->ctx, EVP_aes_256_gcm(), nullptr, key, nullptr, -1) != 1)
            state.reset();
    }
    secret::wipe(key, sizeof key);
    return state;
}

uint32_t ChannelSeal::Seal(uint32_t sender, const void* inner, uint32_t length, uint8_t* out) {
    if (length > HA_MAX_DATAGRAM) return 0;
    if (!sealed()) {
        memcpy(out, inner, length);
        return length;
    }
    const auto own = own_.find(sender);
    if (own == own_.end() || !own->second) return 0;
    const uint64_t counter = counter_++;
    storeBe64(out + kEpochAt, epoch_);
    storeBe64(out + kCounterAt, counter);
    memcpy(out + kSenderAt, &sender, 4);
    uint8_t nonce[kNonceBytes];
    nonceOf(counter, nonce);
    EVP_CIPHER_CTX* ctx = own->second->ctx;
    int n = 0, last = 0;
    if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_EncryptUpdate(ctx, nullptr, &n, out, HA_SEAL_HEAD) != 1 ||
        EVP_EncryptUpdate(ctx, out + HA_SEAL_HEAD, &n, static_cast<const uint8_t*>(inner), static_cast<int>(length)) !=
            1 ||
        EVP_EncryptFinal_ex(ctx, out + HA_SEAL_HEAD + n, &last) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, HA_SEAL_TAG, out + HA_SEAL_HEAD + length) != 1)
        return 0;
    return length + HA_SEAL_OVERHEAD;
}

open_result_t ChannelSeal::Open(uint32_t source, uint8_t* data, uint32_t length, uint32_t* offset,
                                uint32_t* inner_length, uint32_t* sender) {
    *offset = 0;
    *inner_length = length;
    *sender = source;
    if (!sealed()) return open_result_t::accepted;
    if (length < HA_SEAL_OVERHEAD) return open_result_t::too_short;
    if (length > HA_MAX_DATAGRAM + HA_SEAL_OVERHEAD) return open_result_t::too_long;
    const uint64_t epoch = loadBe64(data + kEpochAt);
    const uint64_t counter = loadBe64(data + kCounterAt);
    uint32_t named = 0;
    memcpy(&named, data + kSenderAt, 4);
    // Only the sender named under the tag counts, never the address it came
    // from: a copy sent from anywhere else meets the same replay state.
    if (own_.count(named) != 0) return open_result_t::own_sender;
    // Another sender than the unicast peer is told apart from a datagram
    // that does not open (sealed under another KEY, or not at all) by its
    // tag; it keeps no state either way.
    const bool stranger = peer_ != 0 && named != peer_;

    auto known = stranger ? sources_.end() : sources_.find(named);
    source_t* state = known == sources_.end() ? nullptr : known->second.get();
    std::unique_ptr<source_t> fresh;
    if (state != nullptr && epoch < state->epoch) return open_result_t::old_epoch;
    if (state != nullptr && epoch == state->epoch) {
        const open_result_t place = state->check(counter);
        if (place != open_result_t::accepted) return place;
    } else {
        // A new epoch of a sender takes its place only once its tag holds.
        fresh = Keyed(named, epoch);
        if (!fresh) return open_result_t::failed_tag;
        state = fresh.get();
    }

    const uint32_t body = length - HA_SEAL_OVERHEAD;
    uint8_t nonce[kNonceBytes];
    nonceOf(counter, nonce);
    uint8_t tag[HA_SEAL_TAG];
    memcpy(tag, data + HA_SEAL_HEAD + body, sizeof tag);
    EVP_CIPHER_CTX* ctx = state->ctx;
    int n = 0, last = 0;
    if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce) != 1 ||
        EVP_DecryptUpdate(ctx, nullptr, &n, data, HA_SEAL_HEAD) != 1 ||
        EVP_DecryptUpdate(ctx, data + HA_SEAL_HEAD, &n, data + HA_SEAL_HEAD, static_cast<int>(body)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, sizeof tag, tag) != 1 ||
        EVP_DecryptFinal_ex(ctx, data + HA_SEAL_HEAD + n, &last) != 1)
        return open_result_t::failed_tag;

    if (stranger) return open_result_t::not_peer;
    if (fresh) Keep(named, std::move(fresh));
    state->accept(counter);
    state->last = ++accepted_;
    *offset = HA_SEAL_HEAD;
    *inner_length = body;
    *sender = named;
    return open_result_t::accepted;
}

// A sender's state of a new epoch, in the place of its old one; a new
// sender beyond HA_MAX_SENDERS takes the place of the one idle longest.
void ChannelSeal::Keep(uint32_t sender, std::unique_ptr<source_t> state) {
    if (sources_.count(sender) == 0 && sources_.size() >= HA_MAX_SENDERS) {
        auto idlest = sources_.begin();
        for (auto it = sources_.begin(); it != sources_.end(); ++it)
            if (it->second->last < idlest->second->last) idlest = it;
        sources_.erase(idlest);
    }
    sources_[sender] = std::move(state);
}

}  // namespace HA
