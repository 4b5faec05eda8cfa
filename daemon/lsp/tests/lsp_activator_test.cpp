// The activator thread with scripted source routines: queueing, the dispatch
// by source, the status record and the credential hooks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kern_log.h"
#include "kt/support.h"
#include "lsp/lsp_configdb.h"
#include "prodinfo.h"
#include "lsp/lsp_activator.h"
#include "lsp/lsp_request.h"
#include "settingstore/server.h"

namespace {

// What the scripted routines were asked, in order; a routine can be held
// until the test lets it go.
struct Script {
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> calls;
    // While this is true, record() keeps a routine inside its call, which leaves the activator
    // busy for as long as a test needs.
    bool hold = false;
    bool fileOk = true;
    bool hmcOk = true;

    // The entry is added and announced before the wait, so waitCalls() can see a routine that is
    // still held. The wait gives up the mutex, which lets release() and taken() in meanwhile. With
    // hold false the call returns at once.
    void record(const std::string& call) {
        std::unique_lock<std::mutex> guard(m);
        calls.push_back(call);
        cv.notify_all();
        cv.wait(guard, [&] { return !hold; });
    }
    // Counts all entries in the list, not those since the previous wait, so a test waits for 1 and
    // then for 2. After 20 seconds it returns false, and a missing call fails the test instead of
    // hanging it.
    bool waitCalls(size_t n) {
        std::unique_lock<std::mutex> guard(m);
        return cv.wait_for(guard, std::chrono::seconds(20), [&] { return calls.size() >= n; });
    }
    void release() {
        std::lock_guard<std::mutex> guard(m);
        hold = false;
        // record() and waitCalls() share the condition variable, so waking a single waiter could
        // pick the wrong one.
        cv.notify_all();
    }
    // Returns a copy made under the mutex, since the activator thread may still append while a
    // test compares.
    std::vector<std::string> taken() {
        std::lock_guard<std::mutex> guard(m);
        return calls;
    }
};

// The scripted routines capture nothing and reach the current test's script through this pointer,
// so it has to stay set as long as the activator thread can call one.
Script* g_script = nullptr;
// One entry for each clear-all call, with the mode and the reload flag, as in "0 keep". It has no
// lock; the tests read it after the activator has been stopped.
std::vector<std::string> g_cleared;

LSPsource_routines_t scripted() {
    LSPsource_routines_t r;
    r.activate_file = [](LSPactivator_t&, const std::string& path, const std::string& text, std::string& out) {
        g_script->record("file " + path + " " + text);
        if (!g_script->fileOk) out = "file failed";
        return g_script->fileOk;
    };
    r.activate_file_from_db = [](LSPactivator_t&, std::string&) {
        g_script->record("file_from_db");
        return true;
    };
    r.activate_ddp = [](LSPactivator_t&, int mode, std::string*) {
        g_script->record("ddp " + std::to_string(mode));
        return true;
    };
    r.activate_hmc = [](LSPactivator_t&, const std::string& text, std::string& out) {
        g_script->record("hmc " + text);
        if (!g_script->hmcOk) out = "hmc failed";
        return g_script->hmcOk;
    };
    r.activate_hmc_from_db = [](LSPactivator_t&, bool fallback, std::string* out) {
        // The last word tells whether the caller passed a string for the result text.
        g_script->record(std::string("hmc_from_db ") + (fallback ? "1" : "0") + (out ? " result" : " none"));
        if (out != nullptr) *out = "from db";
        return true;
    };
    r.start_pmp = [](LSPactivator_t&, const LSPpmp_params_t& params, std::string&) {
        g_script->record("pmp " + params.servers);
        return true;
    };
    return r;
}

// SetUp leaves this and g_ldefAnswers as they are, so a test that relies on one of them sets it
// itself.
uint32_t g_ldefCode = LSP_DDP_DROP_ALL;
bool g_ldefAnswers = true;
bool fakeLdef(uint32_t* code) {
    // Without an answer the code is left untouched, and the caller has to choose a mode of its
    // own.
    if (!g_ldefAnswers) return false;
    *code = g_ldefCode;
    return true;
}
time_t fakeNow() { return 1700000000; }
void fakeTitle(std::string& title) { title = "the title"; }

// The text may be empty: the dispatch then takes the stored copy ("file_from_db") and does not
// call the routine that activates a text.
LSPrequest_t fileRequest(const std::string& path, const std::string& text) {
    LSPrequest_t r;
    r.type = LSP_TYPE_FILE;
    r.path = path;
    r.text = text;
    return r;
}

class LspActivator : public ::testing::Test {
protected:
    void SetUp() override {
        // The hooks are in place before a test body calls lp_sadb_activator_init(), so the thread
        // it starts finds the scripted ones from its first request on.
        g_script = &script_;
        g_cleared.clear();
        savedSources_ = g_lsp_sources;
        savedLdef_ = g_lsp_ldef_get;
        g_lsp_sources = scripted();
        g_lsp_ldef_get = fakeLdef;
        g_lsp_now = fakeNow;
        g_lsp_get_title = fakeTitle;
        g_lsp_clearall = [](int mode, bool reload) {
            g_cleared.push_back(std::to_string(mode) + (reload ? " reload" : " keep"));
        };
        auto& p = LPARAMS::server.POLICY;
        // The settings are shared by the whole process, and the code under test writes the source
        // itself when a policy comes from the management server.
        savedSource_ = p.SYSTEM_LSP_SOURCE.getValue();
        savedPath_ = p.SYSTEM_LSP_FROM_FILE.getValue();
    }
    void TearDown() override {
        // The activator stops first, while the script and the hooks it calls are still there;
        // g_script is cleared last. This also runs after tests that stopped the activator
        // themselves or never started one.
        lp_sadb_activator_finit();
        g_lsp_sources = savedSources_;
        g_lsp_ldef_get = savedLdef_;
        g_lsp_clearall = nullptr;
        auto& p = LPARAMS::server.POLICY;
        p.SYSTEM_LSP_SOURCE.setValue(savedSource_);
        p.SYSTEM_LSP_FROM_FILE.setValue(savedPath_);
        g_script = nullptr;
    }

    kt45::KernLog log_;
    Script script_;
    LSPsource_routines_t savedSources_;
    bool (*savedLdef_)(uint32_t*) = nullptr;
    int32_t savedSource_ = 0;
    std::string savedPath_;
};

// The pending slot holds one request. A is running, B waits in the slot and C takes its place,
// which leaves "file /a A" and "file /c C".
TEST_F(LspActivator, OfTwoRequestsQueuedDuringAnActivationOnlyTheSecondRuns) {
    ASSERT_TRUE(lp_sadb_activator_init());
    script_.hold = true;
    LSPrequest_t first = fileRequest("/a", "A");
    g_lsp_activator->queue(first, nullptr, nullptr);
    // A must have been taken up before the others are queued; otherwise B could replace it in the
    // slot and A would not run.
    ASSERT_TRUE(script_.waitCalls(1));
    LSPrequest_t second = fileRequest("/b", "B");
    LSPrequest_t third = fileRequest("/c", "C");
    g_lsp_activator->queue(second, nullptr, nullptr);
    g_lsp_activator->queue(third, nullptr, nullptr);
    EXPECT_TRUE(second.text.empty()) << "the text moves into the pending request";
    script_.release();
    ASSERT_TRUE(script_.waitCalls(2));
    // After the stop no further call can be recorded, so the exact comparison also shows that B
    // did not run late.
    lp_sadb_activator_finit();
    EXPECT_EQ(script_.taken(), (std::vector<std::string>{"file /a A", "file /c C"}));
    EXPECT_EQ(g_cleared, std::vector<std::string>{"0 keep"}) << "the stop clears everything once";
    EXPECT_EQ(g_lsp_activator, nullptr);
}

TEST_F(LspActivator, StopDuringAnActivationWaitsForItAndEndsCleanly) {
    ASSERT_TRUE(lp_sadb_activator_init());
    script_.hold = true;
    LSPrequest_t request = fileRequest("/a", "A");
    g_lsp_activator->queue(request, nullptr, nullptr);
    ASSERT_TRUE(script_.waitCalls(1));
    // The stop waits for the held activation, so it gets its own thread: on this one it would
    // block before release() is reached. release() may come before or after the stop begins, and
    // either order has to end with one call and one clear.
    std::thread stopper([] { lp_sadb_activator_finit(); });
    script_.release();
    stopper.join();
    EXPECT_EQ(g_lsp_activator, nullptr);
    EXPECT_EQ(script_.taken().size(), 1u);
    EXPECT_EQ(g_cleared.size(), 1u);
}

// The dispatch by source, its fallbacks and what reaches the result text.
TEST_F(LspActivator, DispatchBySource) {
    struct Case {
        LSPrequest_t request;
        bool fileOk, hmcOk;
        std::vector<std::string> calls;
        std::string result;
    } cases[] = {
        {fileRequest("/p", ""), true, true, {"file_from_db"}, ""},
        {fileRequest("/p", "T"), true, true, {"file /p T"}, ""},
        {fileRequest("/p", "T"), false, true, {"file /p T", "ddp 0"}, "file failed"},
        {[] {
             LSPrequest_t r;
             r.type = LSP_TYPE_HMC;
             r.text = "H";
             return r;
         }(),
         true,
         true,
         {"hmc H"},
         ""},
        {[] {
             LSPrequest_t r;
             r.type = LSP_TYPE_HMC;
             // This text is refused (hmcOk is false), so the dispatch falls back to the stored
             // policy. It passes no result string on that path, and "hmc failed" is not
             // overwritten by "from db".
             r.text = "H";
             return r;
         }(),
         true,
         false,
         {"hmc H", "hmc_from_db 1 none"},
         "hmc failed"},
        {[] {
             LSPrequest_t r;
             // With no text the stored policy is tried first, so the result string is passed on
             // and "from db" reaches the caller.
             r.type = LSP_TYPE_HMC;
             return r;
         }(),
         true,
         true,
         {"hmc_from_db 1 result"},
         "from db"},
        {[] {
             LSPrequest_t r;
             r.type = LSP_TYPE_PMP;
             r.pmp.servers = "10.0.0.1";
             return r;
         }(),
         true,
         true,
         {"pmp 10.0.0.1"},
         ""},
        {LSPrequest_t(), true, true, {"ddp 0"}, ""},
        {[] {
             LSPrequest_t r;
             // An unknown type ends in the same "ddp 0" as a default-constructed request.
             r.type = LSP_TYPE_UNKNOWN;
             return r;
         }(),
         true,
         true,
         {"ddp 0"},
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls.front());
        // activate() is called directly, with no activator thread, so the calls are complete when
        // it returns. A new activator for each case keeps its state from carrying over; the script
        // is shared and has to be emptied by hand.
        LSPactivator_t activator;
        script_.calls.clear();
        script_.fileOk = c.fileOk;
        script_.hmcOk = c.hmcOk;
        std::string result;
        activator.activate(c.request, nullptr, result);
        EXPECT_EQ(script_.taken(), c.calls);
        EXPECT_EQ(result, c.result);
    }
}

TEST_F(LspActivator, AMissingSourceRoutineIsNamedInTheResult) {
    // A default-constructed table holds no routines, so the dispatch must report the gap and not
    // call through an empty entry.
    g_lsp_sources = LSPsource_routines_t();
    LSPactivator_t activator;
    LSPrequest_t request;
    request.type = LSP_TYPE_PMP;
    std::string result;
    activator.activate(request, nullptr, result);
    EXPECT_EQ(result, "no source routine for the management protocol");
}

TEST_F(LspActivator, CredentialHooksSetTheirFlagOnlyWhileIdle) {
    LSPactivator_t activator;
    activator.command = 2;
    activator.credential_changed(true);
    activator.credential_changed(false);
    EXPECT_FALSE(activator.cred_appeared);
    EXPECT_FALSE(activator.cred_disappeared);
    activator.command = 0;
    activator.credential_changed(true);
    EXPECT_TRUE(activator.cred_appeared);
    EXPECT_FALSE(activator.cred_disappeared);
    activator.credential_changed(false);
    EXPECT_TRUE(activator.cred_disappeared);
}

TEST_F(LspActivator, RecordingANewlyActivePolicy) {
    // Old values fill the fields first, so the checks can tell a field that is reset from one that
    // is kept.
    LSPactivator_t activator;
    activator.info.type = LSP_TYPE_FILE;
    activator.info.path = "/old";
    activator.info.pmp.servers = "old";
    activator.info.pmp_cert_subject = "CN=old";
    activator.info.pmp_session = "session";
    activator.info.from_db = true;
    activator.result = "#warn: something";
    // The kernel's code differs from LSP_DDP_PASS_ALL, the mode a new record starts with, so
    // info.ddp shows whether the kernel's answer was taken over.
    g_ldefCode = LSP_DDP_DROP_ALL;

    // Same kind, not forced: the time, title and mode stay.
    activator.init_activeLSP(LSP_TYPE_FILE, "HASH1", false);
    EXPECT_EQ(activator.info.time, 0);
    EXPECT_TRUE(activator.info.title.empty());
    EXPECT_EQ(activator.info.hash, "HASH1");
    EXPECT_TRUE(activator.info.path.empty());
    EXPECT_TRUE(activator.info.pmp.servers.empty());
    EXPECT_TRUE(activator.info.pmp_cert_subject.empty());
    EXPECT_FALSE(activator.info.from_db);
    // The session outlives the reset that empties the servers and the certificate subject.
    EXPECT_EQ(activator.info.pmp_session, "session");
    EXPECT_EQ(activator.info.last_error, "#warn: something");
    EXPECT_EQ(activator.info.ddp, LSP_DDP_PASS_ALL);

    // Another kind forces the time, the title and the kernel's mode.
    activator.init_activeLSP(LSP_TYPE_DDP, "", false);
    EXPECT_EQ(activator.info.type, LSP_TYPE_DDP);
    EXPECT_EQ(activator.info.time, 1700000000);
    EXPECT_EQ(activator.info.title, "the title");
    EXPECT_EQ(activator.info.ddp, LSP_DDP_DROP_ALL);
}

TEST_F(LspActivator, SystemFileSourceWithAnEmptyTextRestoresTheStoredCopy) {
    auto& p = LPARAMS::server.POLICY;
    // 1 selects the file as the system source; the path comes from the next setting, not from the
    // caller.
    p.SYSTEM_LSP_SOURCE.setValue(1);
    p.SYSTEM_LSP_FROM_FILE.setValue("/etc/policy.txt");
    ASSERT_TRUE(lp_sadb_activator_init());
    std::string text;
    ASSERT_TRUE(lp_sadb_activate_system_lsp(nullptr, text, "test"));
    // Waiting here keeps the second request from replacing the first while that is still pending.
    ASSERT_TRUE(script_.waitCalls(1));
    text = "the text";
    ASSERT_TRUE(lp_sadb_activate_system_lsp(nullptr, text, "test"));
    EXPECT_TRUE(text.empty()) << "the caller gets the request's empty text";
    ASSERT_TRUE(script_.waitCalls(2));
    lp_sadb_activator_finit();
    EXPECT_EQ(script_.taken(), (std::vector<std::string>{"file_from_db", "file /etc/policy.txt the text"}));
    EXPECT_FALSE(log_.textsOf(465).empty()) << "each request is logged";
}

TEST_F(LspActivator, CurrentAndDdpRequests) {
    ASSERT_TRUE(lp_sadb_activator_init());
    {
        // The activator thread is already running, so info is changed under its lock, which the
        // end of the block releases before anything is queued.
        std::lock_guard<std::recursive_mutex> guard(g_lsp_activator->lock);
        g_lsp_activator->info.type = LSP_TYPE_DDP;
        g_lsp_activator->info.ddp = LSP_DDP_DROP_ALL_EXCEPT_DHCP;
    }
    // The held routine keeps the first activation in progress, so its request can be read back and
    // the later ones are not yet taken up.
    script_.hold = true;
    ASSERT_TRUE(lp_sadb_activate_current_lsp(nullptr, "again"));
    ASSERT_TRUE(script_.waitCalls(1));
    LSPinfo_t info;
    LSPrequest_t pending;
    lp_sadb_activator_get_info(info, pending);
    EXPECT_EQ(pending.type, LSP_TYPE_DDP);
    EXPECT_EQ(pending.ddp, LSP_DDP_DROP_ALL_EXCEPT_DHCP) << "the recorded mode, not the kernel's";
    EXPECT_TRUE(info.in_progress);

    g_ldefCode = LSP_DDP_PASS_ALL;
    ASSERT_TRUE(lp_sadb_activate_ddp(nullptr, "ddp"));
    lp_sadb_activator_get_info(info, pending);
    EXPECT_EQ(pending.ddp, LSP_DDP_PASS_ALL) << "the kernel's current mode";
    g_ldefAnswers = false;
    ASSERT_TRUE(lp_sadb_activate_ddp(nullptr, "ddp"));
    // The mode is fixed when the request is queued, so the kernel's answer can be switched back on
    // before the pending request is read.
    g_ldefAnswers = true;
    lp_sadb_activator_get_info(info, pending);
    EXPECT_EQ(pending.ddp, LSP_DDP_DROP_ALL_EXCEPT_DHCP) << "without the kernel's answer, not pass-all";
    script_.release();
    // Three requests make two calls, because the second DDP request replaced the first in the
    // pending slot.
    ASSERT_TRUE(script_.waitCalls(2));
}

TEST_F(LspActivator, TheChangeTimeCallbackLogsAndQueuesTheActiveSource) {
    ASSERT_TRUE(lp_sadb_activator_init());
    {
        std::lock_guard<std::recursive_mutex> guard(g_lsp_activator->lock);
        // An active policy of this type is requested again without a text, hence the call
        // "hmc_from_db 1 result".
        g_lsp_activator->info.type = LSP_TYPE_HMC;
    }
    lp_sadb_activate_current_lsp_on_schedule_(nullptr);
    ASSERT_TRUE(script_.waitCalls(1));
    EXPECT_EQ(script_.taken().front(), "hmc_from_db 1 result");
    EXPECT_EQ(log_.textsOf(477).size(), 1u);
}

TEST_F(LspActivator, ActivationFromTheManagementServerMakesItTheSystemSource) {
    ASSERT_TRUE(lp_sadb_activator_init());
    LPARAMS::server.POLICY.SYSTEM_LSP_SOURCE.setValue(1);
    std::string text = "server text";
    ASSERT_TRUE(lp_sadb_activate_system_lsp_from_hmc(nullptr, text, true));
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(LPARAMS::server.POLICY.SYSTEM_LSP_SOURCE.getValue(), 3);
    ASSERT_TRUE(script_.waitCalls(1));
    EXPECT_EQ(script_.taken().front(), "hmc server text");
    size_t saves = 0;
    // The three ids are counted together, so the test accepts any of these outcomes of the save as
    // long as exactly one is logged.
    for (const kt45::Logged& l : log_.take()) saves += l.id >= 649 && l.id <= 651;
    EXPECT_EQ(saves, 1u) << "the save's outcome is logged";
}

// Whether activating the system policy would change the stored file policy.
TEST_F(LspActivator, AdministratorNeededForTheSystemPolicy) {
    const std::string etc = systemVarEtcDir();
    kt::shell("rm -rf '" + etc + "' && mkdir -p '" + etc + "'");
    auto& p = LPARAMS::server.POLICY;
    p.SYSTEM_LSP_FROM_FILE.setValue("/etc/p.lsp");
    p.SYSTEM_LSP_SOURCE.setValue(0);
    EXPECT_FALSE(lp_sadb_activate_system_lsp_need_admin_auth("x")) << "not the file source";
    p.SYSTEM_LSP_SOURCE.setValue(1);
    EXPECT_TRUE(lp_sadb_activate_system_lsp_need_admin_auth("")) << "nothing stored";

    const std::string stored = "stored text";
    CONFIGDB::FROM_FILE_t entry;
    entry.path = "/etc/p.lsp";
    entry.hash = LPSADB::calc_lsp_hash(stored);
    // The entry holds a pointer to the text, so the string must live until save() has returned.
    entry.text = &stored;
    ASSERT_TRUE(entry.save());
    // No administrator is needed when the path is the stored one and the text is empty or has the
    // stored hash. "other text" fails on the hash, and /etc/q.lsp on the path even with an empty
    // text.
    struct Case {
        const char* path;
        std::string text;
        bool need;
    } cases[] = {
        {"/etc/p.lsp", "", false},
        {"/etc/p.lsp", stored, false},
        {"/etc/p.lsp", "other text", true},
        {"/etc/q.lsp", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + (" " + c.text));
        p.SYSTEM_LSP_FROM_FILE.setValue(c.path);
        EXPECT_EQ(lp_sadb_activate_system_lsp_need_admin_auth(c.text), c.need);
    }
    // The same digest but the body file gone.
    p.SYSTEM_LSP_FROM_FILE.setValue("/etc/p.lsp");
    std::string body;
    // The record with the path and the hash stays and just the body file goes, so a matching hash
    // alone must not count as a stored policy.
    ASSERT_TRUE(CONFIGDB::get_lsp_path_by_hash(entry.hash, body));
    kt::shell("rm -f '" + body + "'");
    EXPECT_TRUE(lp_sadb_activate_system_lsp_need_admin_auth(stored));
    kt::shell("rm -rf '" + etc + "'");
}

}  // namespace
