// The transport: its sockets, the receiver thread that opens each datagram
// and queues it for its sender's worker, and the sends.
#include "clustersync/mcast_transp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "clustersync/multicast.h"
#include "journal/log_limiter.h"
#include "journal/log_ids.h"
#include "journal/log_message.h"
#include "reactor.h"

namespace HA {

namespace {

constexpr size_t kReceiverStack = 1048576;
// Datagrams a worker applies before it lets the pool's other work run.
constexpr unsigned kLaneBatch = 64;

// The generic error message (4) with its five texts.
void logGeneric(const char* a, const char* b, const char* c, const char* d, const char* e) {
    TLogMessage(LOG_MSG_TODO_ERROR_5ARGS, no_log_ident()).addStr(a).addStr(b).addStr(c).addStr(d).addStr(e);
}

// The datagrams waiting for their worker, a lane per sender: a lane exists
// while it holds datagrams, and then exactly one job of the event manager
// drains it, one datagram after the other. Shared by the transport and the
// jobs, which may outlive a stop.
struct lanes_t {
    explicit lanes_t(IMulticastCallback* cb) : callback(cb) {}
    IMulticastCallback* const callback;
    std::mutex mutex;
    std::unordered_map<uint32_t, std::deque<std::vector<uint8_t>>> lanes;  // by sender, under mutex
    uint64_t queued = 0;                                                   // HA_RECEIVE_QUEUE_BYTES' count, under mutex
};

uint64_t queuedSize(size_t length) { return length + HA_QUEUED_OVERHEAD; }

struct lane_job_t {
    std::shared_ptr<lanes_t> lanes;
    uint32_t sender;
};

// Applies the sender's datagrams in their order. A job the event manager
// ran on the caller's thread (no pool, or a full queue) drops what the lane
// holds, as a call run there always dropped its datagram.
void DrainLane(const _em_dest_t* event) {
    std::unique_ptr<lane_job_t> job(static_cast<lane_job_t*>(event->data));
    lanes_t& all = *job->lanes;
    for (unsigned applied = 0;; ++applied) {
        std::vector<uint8_t> datagram;
        {
            std::lock_guard<std::mutex> guard(all.mutex);
            const auto lane = all.lanes.find(job->sender);
            if (lane == all.lanes.end()) return;
            if (lane->second.empty() || event->flag != 0) {
                for (const std::vector<uint8_t>& d : lane->second) all.queued -= queuedSize(d.size());
                all.lanes.erase(lane);
                return;
            }
            if (applied == kLaneBatch) break;
            datagram = std::move(lane->second.front());
            lane->second.pop_front();
            all.queued -= queuedSize(datagram.size());
        }
        all.callback->received(datagram.data(), static_cast<uint32_t>(datagram.size()));
    }
    // The lane still holds datagrams and stays this job's: it goes on later.
    EM_AsyncCall(DrainLane, job.release());
}

}  // namespace

struct MulticastTransport::impl_t {
    explicit impl_t(IMulticastCallback* cb) : callback(cb), lanes(std::make_shared<lanes_t>(cb)) {}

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
    std::unique_ptr<ChannelSeal> seal;  // of the current start; opened under receive_lock
    std::vector<uint8_t> wire = std::vector<uint8_t>(HA_MAX_DATAGRAM + HA_SEAL_OVERHEAD);
    std::shared_ptr<lanes_t> lanes;
    // Refusals are what any sender on the link can cause: their lines are bounded.
    elog::LogLimiter refusals{elog::LogLimiter::kRefusalIntervalSeconds, 1, elog::LogLimiter::kRefusalBurst};
    // Wakes the receiver's pause after a receive error when the transport stops.
    std::mutex pause_mutex;
    std::condition_variable pause;

    void ReceiverThread();
    void Pause();
    void Refused(const char* reason, const sockaddr_in& from, uint32_t length);
    bool Queue(uint32_t sender, const uint8_t* data, uint32_t length);
};

static void* ReceiverThreadMain(void* transport) {
    static_cast<MulticastTransport::impl_t*>(transport)->ReceiverThread();
    return nullptr;
}

void MulticastTransport::impl_t::Pause() {
    std::unique_lock<std::mutex> lock(pause_mutex);
    pause.wait_for(lock, std::chrono::seconds(1), [this] { return !started.load(); });
}

void MulticastTransport::impl_t::Refused(const char* reason, const sockaddr_in& from, uint32_t length) {
    uint32_t withheld = 0;
    if (refusals.Admit(std::string(), withheld)) {
        char source[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        const std::string tail =
            withheld == 0 ? ")" : "); " + std::to_string(withheld) + " more refused since the last line written";
        logGeneric("Cluster datagram dropped: ", reason, " (from ", source, tail.c_str());
    }
    callback->dropped(length);
}

// Queues the datagram in its sender's lane; false when the queue is full.
bool MulticastTransport::impl_t::Queue(uint32_t from, const uint8_t* data, uint32_t length) {
    bool start = false;
    {
        std::lock_guard<std::mutex> guard(lanes->mutex);
        if (lanes->queued + queuedSize(length) > HA_RECEIVE_QUEUE_BYTES) return false;
        auto lane = lanes->lanes.find(from);
        if (lane == lanes->lanes.end()) {
            lane = lanes->lanes.emplace(from, std::deque<std::vector<uint8_t>>()).first;
            start = true;
        }
        lane->second.emplace_back(data, data + length);
        lanes->queued += queuedSize(length);
    }
    // Posted outside the lock: a job the pool refuses runs here at once.
    if (start) EM_AsyncCall(DrainLane, new lane_job_t{lanes, from});
    return true;
}

void MulticastTransport::impl_t::ReceiverThread() {
    std::vector<uint8_t> block(HA_MAX_DATAGRAM + HA_SEAL_OVERHEAD);
    for (;;) {
        std::unique_lock<std::recursive_mutex> lock(receive_lock);
        if (!started) return;
        // Sealed, the room grows by the seal so that a whole inner datagram fits.
        const uint32_t room = seal->sealed() ? static_cast<uint32_t>(block.size()) : HA_MAX_DATAGRAM;
        uint32_t length = 0;
        sockaddr_in from{};
        const bool received = receiver.Receive(lock, block.data(), room, &length, &from);
        if (!started) return;
        if (!received) {
            lock.unlock();
            // A failed read does not end reception: it goes on after a second.
            TLogMessage(LOG_MSG_HA_ERROR_WHEN_RECEIVING_MULTICAST, no_log_ident());
            Pause();
            continue;
        }
        if (length == 0) continue;
        uint32_t offset = 0, inner = 0, sender = 0;
        const open_result_t opened = seal->Open(from.sin_addr.s_addr, block.data(), length, &offset, &inner, &sender);
        lock.unlock();
        if (opened != open_result_t::accepted) {
            Refused(OpenResultText(opened), from, length);
            continue;
        }
        if (inner == 0) continue;
        if (!Queue(sender, block.data() + offset, inner)) Refused("the receive queue is full", from, length);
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
    // Each socket seals as its own address: a unicast peer opens only what
    // comes from the address it is configured with.
    impl_->seal.reset(
        new ChannelSeal(impl_->key.view(), addresses, unicast ? group_address : 0, ChannelSeal::NewEpoch()));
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
    if (!impl_->seal->sealed()) return impl_->sender.Send(data, length, log);
    // The inner bytes count, sealed or not.
    send_result_t result;
    for (McastSocket* s : impl_->sender.sockets()) {
        const uint32_t wire_length = impl_->seal->Seal(s->ifaceIP(), data, length, impl_->wire.data());
        if (wire_length == 0) {
            impl_->sender.RefuseOn(*s, length, EINVAL, result);
        } else {
            impl_->sender.SendOn(*s, impl_->wire.data(), wire_length, length, log, result);
        }
    }
    return result;
}

size_t MulticastTransport::SealedSenders() const {
    std::lock_guard<std::recursive_mutex> guard(impl_->receive_lock);
    return impl_->started && impl_->seal ? impl_->seal->senders() : 0;
}

}  // namespace HA
