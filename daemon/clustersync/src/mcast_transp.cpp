#include "clustersync/mcast_transp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>
#include <time.h>

#include <atomic>
#include <bitset>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "clustersync/multicast.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "ki/ki_byteorder.h"
#include "reactor.h"

namespace HA {

namespace {

constexpr char kSealSalt[] = "kormine cluster seal v1";
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kReceiverStack = 1048576;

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

// The generic error message (4) with its five texts.
void logGeneric(const char* a, const char* b, const char* c, const char* d, const char* e) {
    TLogMessage(LOG_MSG_TODO_ERROR_5ARGS, no_log_ident()).addStr(a).addStr(b).addStr(c).addStr(d).addStr(e);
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
        case open_result_t::old_epoch: return "epoch below the last one from this source";
        case open_result_t::not_peer: return "source is not the unicast peer";
    }
    return "?";
}

// ---- the seal ----

struct ChannelSeal::source_t {
    uint64_t epoch = 0;
    uint64_t top = 0;                    // the highest counter accepted
    bool any = false;                    // whether a counter was accepted yet
    std::bitset<HA_REPLAY_WINDOW> seen;  // bit i: counter top - i
    EVP_CIPHER_CTX* ctx = nullptr;       // keyed for this epoch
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

ChannelSeal::ChannelSeal(std::string_view key, uint32_t peer, uint64_t epoch) : key_(key), peer_(peer), epoch_(epoch) {
    if (sealed()) own_ = Keyed(epoch_);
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

std::unique_ptr<ChannelSeal::source_t> ChannelSeal::Keyed(uint64_t epoch) const {
    uint8_t info[8];
    storeBe64(info, epoch);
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

uint32_t ChannelSeal::Seal(const void* inner, uint32_t length, uint8_t* out) {
    if (length > HA_MAX_DATAGRAM) return 0;
    if (!sealed()) {
        memcpy(out, inner, length);
        return length;
    }
    if (!own_) return 0;
    const uint64_t counter = counter_++;
    storeBe64(out, epoch_);
    storeBe64(out + 8, counter);
    uint8_t nonce[kNonceBytes];
    nonceOf(counter, nonce);
    EVP_CIPHER_CTX* ctx = own_->ctx;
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
                                uint32_t* inner_length) {
    *offset = 0;
    *inner_length = length;
    if (!sealed()) return open_result_t::accepted;
    if (peer_ != 0 && source != peer_) return open_result_t::not_peer;
    if (length < HA_SEAL_OVERHEAD) return open_result_t::too_short;
    if (length > HA_MAX_DATAGRAM + HA_SEAL_OVERHEAD) return open_result_t::too_long;
    const uint64_t epoch = loadBe64(data);
    const uint64_t counter = loadBe64(data + 8);

    auto known = sources_.find(source);
    source_t* state = known == sources_.end() ? nullptr : known->second.get();
    std::unique_ptr<source_t> fresh;
    if (state != nullptr && epoch < state->epoch) return open_result_t::old_epoch;
    if (state != nullptr && epoch == state->epoch) {
        const open_result_t place = state->check(counter);
        if (place != open_result_t::accepted) return place;
    } else {
        // A new epoch from this source takes its place only once its tag holds.
        fresh = Keyed(epoch);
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

    if (fresh) sources_[source] = std::move(fresh);
    state->accept(counter);
    *offset = HA_SEAL_HEAD;
    *inner_length = body;
    return open_result_t::accepted;
}

// ---- the transport ----

namespace {

// One received datagram on its way to a worker; freed there.
struct receive_block_t {
    alignas(8) uint8_t data[HA_MAX_DATAGRAM + HA_SEAL_OVERHEAD];
    uint32_t offset;
    uint32_t length;
    IMulticastCallback* callback;
};

}  // namespace

struct MulticastTransport::impl_t {
    explicit impl_t(IMulticastCallback* cb) : callback(cb) {}

    IMulticastCallback* callback;
    McastSender sender;
    McastReceiver receiver;
    std::recursive_mutex send_lock;     // every send, start and stop
    std::recursive_mutex receive_lock;  // the receiver thread, start and stop
    std::atomic<bool> started{false};
    bool has_thread = false;
    pthread_t thread{};
    std::vector<std::unique_ptr<McastSocket>> sockets;
    secret::String key;                 // for the next start
    std::unique_ptr<ChannelSeal> seal;  // of the current start
    std::vector<uint8_t> wire = std::vector<uint8_t>(HA_MAX_DATAGRAM + HA_SEAL_OVERHEAD);
    // Wakes the receiver's pause after a receive error when the transport stops.
    std::mutex pause_mutex;
    std::condition_variable pause;

    void ReceiverThread();
    void Pause();
};

// Runs the callback on the worker; a call the event manager ran on the
// receiver thread itself (no pool, or a full queue) drops the datagram.
static void MulticastTransport_Receiver_Handler_(const _em_dest_t* event) {
    std::unique_ptr<receive_block_t> block(static_cast<receive_block_t*>(event->data));
    if (event->flag == 0) block->callback->received(block->data + block->offset, block->length);
}

static void* ReceiverThreadMain(void* transport) {
    static_cast<MulticastTransport::impl_t*>(transport)->ReceiverThread();
    return nullptr;
}

void MulticastTransport::impl_t::Pause() {
    std::unique_lock<std::mutex> lock(pause_mutex);
    pause.wait_for(lock, std::chrono::seconds(1), [this] { return !started.load(); });
}

void MulticastTransport::impl_t::ReceiverThread() {
    std::unique_ptr<receive_block_t> block;
    for (;;) {
        std::unique_lock<std::recursive_mutex> lock(receive_lock);
        if (!started) return;
        if (!block) block.reset(new receive_block_t);
        // Sealed, the room grows by the seal so that a whole inner datagram fits.
        const uint32_t room = seal->sealed() ? sizeof block->data : HA_MAX_DATAGRAM;
        uint32_t length = 0;
        sockaddr_in from{};
        const bool received = receiver.Receive(lock, block->data, room, &length, &from);
        if (!started) return;
        lock.unlock();
        if (!received) {
            // A failed read does not end reception: it goes on after a second.
            TLogMessage(LOG_MSG_HA_ERROR_WHEN_RECEIVING_MULTICAST, no_log_ident());
            Pause();
            continue;
        }
        if (length == 0) continue;
        uint32_t offset = 0, inner = 0;
        const open_result_t opened = seal->Open(from.sin_addr.s_addr, block->data, length, &offset, &inner);
        if (opened != open_result_t::accepted) {
            char source[INET_ADDRSTRLEN] = "";
            inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
            logGeneric("Cluster datagram dropped: ", OpenResultText(opened), " (from ", source, ")");
            callback->dropped(length);
            continue;
        }
        if (inner == 0) continue;
        block->offset = offset;
        block->length = inner;
        block->callback = callback;
        EM_AsyncCall(MulticastTransport_Receiver_Handler_, block.release());
    }
}

MulticastTransport::MulticastTransport(IMulticastCallback* callback) : impl_(new impl_t(callback)) {}

MulticastTransport::~MulticastTransport() {
    Stop();
    delete impl_;
}

void MulticastTransport::SetKey(const std::string& key) {
    std::lock_guard<std::recursive_mutex> guard(impl_->send_lock);
    impl_->key = key;
}

bool MulticastTransport::IsStarted() const { return impl_->started; }

void MulticastTransport::Start(const std::string& group, uint16_t port, const std::vector<uint32_t>& addresses) {
    Stop();
    const uint32_t port_number = port;
    if (addresses.empty()) {
        TLogMessage(LOG_MSG_HA_CLUSTER_MODE_YOU_MUST, no_log_ident())
            .addStr(group)
            .append_attr(elog::message_t::attr_t::u32, &port_number, sizeof port_number);
        return;
    }
    in_addr parsed{};
    if (inet_aton(group.c_str(), &parsed) == 0 || parsed.s_addr == 0 || parsed.s_addr == 0xFFFFFFFFu) {
        TLogMessage(LOG_MSG_HA_CANT_RESOLVE_MULTICAST_GROUP, no_log_ident())
            .addStr(group)
            .append_attr(elog::message_t::attr_t::u32, &port_number, sizeof port_number);
        return;
    }
    const uint32_t group_address = parsed.s_addr;
    const uint16_t port_network = htons(port);

    std::lock_guard<std::recursive_mutex> send_guard(impl_->send_lock);
    std::lock_guard<std::recursive_mutex> receive_guard(impl_->receive_lock);
    if (impl_->started) return;

    McastSocket* membership = nullptr;
    for (uint32_t address : addresses) {
        std::unique_ptr<McastSocket> s(new McastSocket);
        if (!s->Create(group_address, port_network, address)) continue;
        if (!s->Bind(s->unicast() ? address : group_address)) continue;
        if (s->unicast()) {
            impl_->receiver.AddRecvSocket(s.get());
        } else {
            if (membership == nullptr) membership = s.get();
            // Joining is logged; a socket that fails to join still sends.
            (void)membership->AddMembership(address);
            impl_->receiver.AddRecvSocket(membership);
            (void)s->SetMulticastIf(address);
        }
        impl_->sender.AddSendSocket(s.get());
        impl_->sockets.push_back(std::move(s));
    }
    const bool unicast = !impl_->sockets.empty() && impl_->sockets.front()->unicast();
    impl_->seal.reset(new ChannelSeal(impl_->key.view(), unicast ? group_address : 0, ChannelSeal::NewEpoch()));
    if (!impl_->seal->sealed())
        logGeneric("The cluster channel is unauthenticated: ", "no KEY is set, ", "so cluster datagrams ",
                   "travel unsealed and any sender is believed", "");
    impl_->started = true;

    if (!impl_->sockets.empty() && !impl_->has_thread) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
        pthread_attr_setscope(&attr, PTHREAD_SCOPE_SYSTEM);
        pthread_attr_setstacksize(&attr, kReceiverStack);
        // Without a thread the transport still sends.
        impl_->has_thread = pthread_create(&impl_->thread, &attr, ReceiverThreadMain, impl_) == 0;
        pthread_attr_destroy(&attr);
    }
}

void MulticastTransport::Stop() {
    bool join = false;
    pthread_t thread{};
    {
        std::lock_guard<std::recursive_mutex> send_guard(impl_->send_lock);
        std::lock_guard<std::recursive_mutex> receive_guard(impl_->receive_lock);
        if (impl_->started) {
            {
                std::lock_guard<std::mutex> pause_guard(impl_->pause_mutex);
                impl_->started = false;
            }
            impl_->pause.notify_all();
            impl_->sender.Stop();
            impl_->receiver.Stop();
            join = impl_->has_thread;
            thread = impl_->thread;
            impl_->has_thread = false;
        }
    }
    if (join) pthread_join(thread, nullptr);
    std::lock_guard<std::recursive_mutex> send_guard(impl_->send_lock);
    std::lock_guard<std::recursive_mutex> receive_guard(impl_->receive_lock);
    impl_->sockets.clear();
}

send_result_t MulticastTransport::Send(const void* data, uint32_t length, bool log) {
    std::lock_guard<std::recursive_mutex> guard(impl_->send_lock);
    if (!impl_->started) return send_result_t{};
    if (length > HA_MAX_DATAGRAM) return impl_->sender.Refuse(length, EMSGSIZE);
    send_result_t result;
    if (impl_->seal->sealed()) {
        const uint32_t wire_length = impl_->seal->Seal(data, length, impl_->wire.data());
        if (wire_length == 0) return impl_->sender.Refuse(length, EINVAL);
        result = impl_->sender.Send(impl_->wire.data(), wire_length, log);
    } else {
        result = impl_->sender.Send(data, length, log);
    }
    // The inner bytes count, sealed or not.
    result.bytes = length * result.sent;
    return result;
}

}  // namespace HA
