// The listeners of the application-level gateway proxies that run beside the
// daemon: module 20 fetches a proxy's policy from the management server,
// module 23 keeps the proxies' status records and writes their log lines.
#pragma once

#include <stdint.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

// One proxy's policy request (request name "algproxy"), run off the bridge
// thread by the management protocol's fetch.
class AlgPolicyRequest_t {
public:
    AlgPolicyRequest_t();
    ~AlgPolicyRequest_t();
    AlgPolicyRequest_t(const AlgPolicyRequest_t&) = delete;
    AlgPolicyRequest_t& operator=(const AlgPolicyRequest_t&) = delete;

    // Starts the fetch; a request still running is waited for first.
    void SendAsync(bool async);
    // Returns once no fetch of this request runs.
    void WaitStop();
    // 1 done (replyText holds the answer), 0 still running, any other failed.
    int Result();

    const char* name() const { return "algproxy"; }

    std::string clientDescription;  // the product description unless the proxy names itself
    uint16_t errorCode = 0;         // 101 when the proxy reports an error text
    std::string errorText;
    std::string replyText;
    std::string data;

private:
    std::mutex lock_;
    std::thread worker_;
    int result_ = 0;
};

// The management protocol's exchange for one request: fills replyText and
// returns 1, or fills errorText and returns a failure code. Runs on the
// request's own thread.
typedef int (*alg_policy_fetch_t)(AlgPolicyRequest_t& request);
// Installed by the management protocol client; without one every request
// fails with the text "management protocol is not available".
void ALGCmdListener_SetFetch(alg_policy_fetch_t fetch);

// Module 20, created and deleted with the policy listener.
void ALGCmdListener_init();
void ALGCmdListener_finit();
// Module 23 registers itself while the program loads; these do nothing.
void ALGProxyControlListener_init();
void ALGProxyControlListener_fini();
