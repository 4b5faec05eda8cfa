// Bridge module 20: an ALG proxy asks for its policy from the management
// server and polls for the answer; one request per bridge session.
#include <atomic>
#include <map>
#include <memory>

#include "basekit/locks.h"
#include "cmdlink/stream.h"
#include "frame/alg_listeners.h"
#include "listener_base.h"
#include "prodinfo.h"

namespace {

const ModuleIdType kModule = 20;
enum Command { REQUEST_POLICY = 3, POLL = 4 };
enum PollState : uint32_t { DONE = 1, FAILED = 2, RUNNING = 3 };
const uint16_t kProxyReportedError = 101;
const int kNotAvailable = 2;

// The fetch in force until another is set. It returns 2, so a poll after it answers FAILED with
// this text.
int no_management_protocol(AlgPolicyRequest_t& request) {
    request.errorText = "management protocol is not available";
    return kNotAvailable;
}

std::atomic<alg_policy_fetch_t> g_fetch{no_management_protocol};

// Keeps one request object per session, made by the first REQUEST_POLICY and reused until the
// session closes. The fetch runs on the request's own thread, so a poll returns at once with the
// state so far.
class ALGProxyCmdListener : public RegisteredListener {
public:
    ALGProxyCmdListener() : RegisteredListener(kModule) {}
    ~ALGProxyCmdListener() override {
        // Unregistered first, so that commands stop arriving before the running fetches are
        // joined.
        Unregister();
        for (auto& entry : requests_) entry.second->WaitStop();
    }

    bool ExecCommand(BridgeSession& session, long command, const std::string& in, std::string& out) override {
        if ((command == REQUEST_POLICY || command == POLL) && !peer_may_act(session, kModule, command)) return false;
        CommandStreamIn request(in);
        if (command == REQUEST_POLICY) {
            AlgPolicyRequest_t* policy;
            {
                // The lock covers only the map lookup. Waiting for a slow fetch under it would
                // hold up the requests and polls of other sessions.
                basekit::ObjectLevelLockable::Lock guard(lock_);
                std::unique_ptr<AlgPolicyRequest_t>& slot = requests_[&session];
                if (!slot) slot.reset(new AlgPolicyRequest_t);
                policy = slot.get();
            }
            // The worker reads and writes this same object, so its fields may be changed only
            // after it has ended. A second request therefore waits for the first.
            policy->WaitStop();
            std::string description, error;
            request >> description >> error;
            policy->clientDescription = description;
            policy->errorText = error;
            policy->errorCode = error.empty() ? 0 : kProxyReportedError;
            policy->replyText.clear();
            // Each request fetches anew: a body left by the last one (its
            // policy, or a part) would make this one resume behind it.
            policy->data.clear();
            policy->SendAsync(true);
            return true;
        }
        if (command == POLL) {
            AlgPolicyRequest_t* policy;
            {
                basekit::ObjectLevelLockable::Lock guard(lock_);
                auto found = requests_.find(&session);
                if (found == requests_.end()) return false;
                policy = found->second.get();
            }
            CommandStreamOut reply(out);
            // The worker stores its result last, under the request's mutex, so once a nonzero
            // value is read here the texts it wrote before are complete.
            const int result = policy->Result();
            if (result == 1) {
                reply << uint32_t(DONE) << policy->replyText;
            } else if (result == 0) {
                reply << uint32_t(RUNNING);
            } else {
                policy->data.clear();
                reply << uint32_t(FAILED) << policy->errorText;
            }
            return true;
        }
        return false;
    }

    void OnCloseSession(BridgeSession* session) override {
        basekit::ObjectLevelLockable::Lock guard(lock_);
        auto found = requests_.find(session);
        if (found == requests_.end()) return;
        // The worker holds a pointer to the request, so it must end before the entry is erased.
        found->second->WaitStop();
        requests_.erase(found);
    }

private:
    basekit::ObjectLevelLockable lock_;
    std::map<BridgeSession*, std::unique_ptr<AlgPolicyRequest_t>> requests_;
};

std::unique_ptr<ALGProxyCmdListener> g_algCmdListener;

}  // namespace

AlgPolicyRequest_t::AlgPolicyRequest_t() : clientDescription(productSpecs()) {}

AlgPolicyRequest_t::~AlgPolicyRequest_t() { WaitStop(); }

void AlgPolicyRequest_t::SendAsync(bool) {
    // Assigning to a thread that is still joinable would terminate the process.
    WaitStop();
    {
        std::lock_guard<std::mutex> guard(lock_);
        // Reset before the thread starts: later, it could overwrite the result of a quick fetch,
        // and polls would report RUNNING until the next request.
        result_ = 0;
    }
    // Read once here, so a fetch set later affects only later requests.
    const alg_policy_fetch_t fetch = g_fetch.load();
    worker_ = std::thread([this, fetch] {
        const int result = fetch(*this);
        std::lock_guard<std::mutex> guard(lock_);
        // 0 would read as still running.
        result_ = result == 0 ? kNotAvailable : result;
    });
}

void AlgPolicyRequest_t::WaitStop() {
    if (worker_.joinable()) worker_.join();
}

int AlgPolicyRequest_t::Result() {
    std::lock_guard<std::mutex> guard(lock_);
    return result_;
}

void ALGCmdListener_SetFetch(alg_policy_fetch_t fetch) { g_fetch = fetch != nullptr ? fetch : no_management_protocol; }

void ALGCmdListener_init() {
    std::unique_ptr<ALGProxyCmdListener> listener(new ALGProxyCmdListener);
    // When registration fails the listener is destroyed on return and the global stays null, which
    // the stop accepts.
    if (listener->Register()) g_algCmdListener = std::move(listener);
}

void ALGCmdListener_finit() { g_algCmdListener.reset(); }
