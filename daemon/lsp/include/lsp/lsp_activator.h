// The policy activator: one object with its own thread that carries out one
// activation request at a time. Callers only fill the one pending request and
// wake the thread; a later request replaces a pending one. The status record
// that consoles read is kept here.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <ctime>
#include <mutex>
#include <string>

#include "lsp/lsp_records.h"
#include "reactor.h"

class BridgeSession;
namespace LPCFG {
struct auth_ike_t;
}

class LSPactivator_t;

// How each source is activated. The activator thread calls them without its
// lock; an empty slot is reported in the result text and the default driver
// policy routine is used in its place where one is set.
struct LSPsource_routines_t {
    bool (*activate_file)(LSPactivator_t& self, const std::string& path, const std::string& text,
                          std::string& result) = nullptr;
    bool (*activate_file_from_db)(LSPactivator_t& self, std::string& result) = nullptr;
    bool (*activate_ddp)(LSPactivator_t& self, int clear_mode, std::string* result) = nullptr;
    bool (*activate_hmc)(LSPactivator_t& self, const std::string& text, std::string& result) = nullptr;
    bool (*activate_hmc_from_db)(LSPactivator_t& self, bool fallback_to_ddp, std::string* result) = nullptr;
    bool (*start_pmp)(LSPactivator_t& self, const LSPpmp_params_t& params, std::string& result) = nullptr;
};

class LSPactivator_t {
public:
    LSPactivator_t();
    ~LSPactivator_t();
    LSPactivator_t(const LSPactivator_t&) = delete;
    LSPactivator_t& operator=(const LSPactivator_t&) = delete;

    // Logs the request and makes it `pending` (its text moves there), marks it
    // queued and wakes the thread.
    void queue(LSPrequest_t& request, const BridgeSession* session, const char* reason);
    // Carries out one request (thread only).
    void activate(const LSPrequest_t& request, LPCFG::auth_ike_t* auth, std::string& result);
    // Records a newly active policy; the caller holds the lock.
    void init_activeLSP(LSPtype_t kind, const std::string& hash, bool force);
    // The credential hooks' work: a flag set and a wake, only while idle.
    void credential_changed(bool appeared);

    [[nodiscard]] bool start();
    void stop();

    bool running = false;
    int32_t command = 0;  // 0 nothing, 1 stop (or only wake), 2 activate `pending`
    bool cred_appeared = false;
    bool cred_disappeared = false;
    pthread_t thread{};
    std::recursive_mutex lock;
    std::condition_variable_any cond;
    LSPrequest_t pending;
    LSPinfo_t info;
    std::string result;

private:
    static void* ThreadProc(void* self);
    void run();
    bool started_ = false;
};

// The one activator, from lp_sadb_activator_init to lp_sadb_activator_finit.
extern LSPactivator_t* g_lsp_activator;
// The source routines the dispatch calls.
extern LSPsource_routines_t g_lsp_sources;
// Stops a management session in which an activation is blocked; null while
// no management client is registered.
extern void (*g_lsp_pmp_stop_all)();
// The clock of the status record; replaceable for tests.
extern time_t (*g_lsp_now)();
// Empties everything when the activator stops (IKE clear mode, whether to
// reload interfaces and IKE sockets); null: nothing to clear.
extern void (*g_lsp_clearall)(int clear_mode, bool reload);
// The active policy's title; replaceable for tests.
extern void (*g_lsp_get_title)(std::string& title);

[[nodiscard]] bool lp_sadb_activator_init();
void lp_sadb_activator_finit();
[[nodiscard]] bool lp_sadb_activate_system_lsp(const BridgeSession* session, std::string& text, const char* reason);
// Makes the management server the system source (the local parameters saved)
// and queues its text; the flag is not used.
[[nodiscard]] bool lp_sadb_activate_system_lsp_from_hmc(const BridgeSession* session, std::string& text, bool flag);
// True when activating the system policy with this text would change the
// stored file-source policy.
[[nodiscard]] bool lp_sadb_activate_system_lsp_need_admin_auth(const std::string& text);
[[nodiscard]] bool lp_sadb_activate_current_lsp(const BridgeSession* session, const char* reason);
[[nodiscard]] bool lp_sadb_activate_ddp(const BridgeSession* session, const char* reason);
void lp_sadb_activator_get_info(LSPinfo_t& info, LSPrequest_t& request);

void lp_sadb_activate_current_lsp_on_schedule_(const _em_dest_t* event);
void lp_activator_pmp_stop_async_(const _em_dest_t* event);
