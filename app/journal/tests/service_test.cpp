// The event log service: start, the LOG group applied on the timer thread,
// the kernel settings and the bridge commands of module 14.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>

#include <atomic>
#include <string>
#include <vector>

#include <unistd.h>

#include "cmdlink/client.h"
#include "cmdlink/receiver.h"
#include "cmdlink/server_sender.h"
#include "events_logger.h"
#include "journal/elog.h"
#include "journal/log_message.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "prodinfo.h"
#include "settingstore/server.h"
#include "settings_tree_guard.h"
#include "test_host.h"

namespace {

auto& LOG() { return LPARAMS::server.LOG; }

// Stands in for the administrator-authentication listener.
class FakeAuth : public CommandListener {
public:
    // Registers itself for module 21 and leaves again in the destructor, so the scope of the
    // object decides how long its answer holds.
    explicit FakeAuth(bool allow) : CommandListener(21), allow_(allow) { AddCommandListener(this); }
    ~FakeAuth() override { DelCommandListener(this); }
    bool ExecCommand(BridgeSession&, long, const std::string&, std::string&) override { return allow_; }

private:
    bool allow_;
};

// The kernel callbacks are plain functions without a context, so their calls are gathered in a
// static list. It outlives a case, and a case that reads it has to clear it first.
std::vector<std::string>& kernel_calls() {
    static std::vector<std::string> calls;
    return calls;
}
bool g_kernel_fails = false;
// The call is recorded before the outcome is chosen, so failed attempts show in the list as well.
// A result of 0 reports failure.
int set_kernel_level(int level) {
    kernel_calls().push_back("level " + std::to_string(level));
    return g_kernel_fails ? 0 : 1;
}
// Succeeds even while g_kernel_fails is set, so only the level can fail.
int set_kernel_verbose(int on) {
    kernel_calls().push_back("verbose " + std::to_string(on));
    return 1;
}

// A client program's listener of module 25: the daemon's notifications.
class Notifications : public bridge::client::CommandListener {
public:
    Notifications() : CommandListener(25) {}
    bool ExecServerCommand(bridge::client::RecvSession*, long command, const std::string&, std::string&) override {
        if (command == NOTIFY_LOG_CLEANUP) ++cleanups;
        return true;
    }
    void OnServerAttach() override { attached = true; }
    // The case polls these two while the receiver delivers notifications, hence the atomics.
    std::atomic<int> cleanups{0};
    std::atomic<bool> attached{false};
};

// The log directory starts empty for every case, and the settings tree is put
// back as the case found it.
class LogDirCase : public ::testing::Test {
protected:
    void SetUp() override {
        log_dir_ = systemLogDir();
        // A failed ASSERT leaves only this function, so a derived SetUp has to ask HasFatalFailure
        // before it goes on.
        ASSERT_EQ(kt::shell("rm -rf '" + log_dir_ + "' && mkdir -p '" + log_dir_ + "'").status, 0);
        path_ = log_dir_ + "bin_log.txt";
    }
    // Derived fixtures stop the log before they call this, so the directory is not removed under
    // an open log file.
    void TearDown() override {
        tree_.restore();
        kt::shell("rm -rf '" + log_dir_ + "'");
    }
    std::string log_dir_;
    std::string path_;

private:
    settings_test::SettingsTreeGuard tree_;
};

class Service : public LogDirCase {
protected:
    void SetUp() override {
        LogDirCase::SetUp();
        if (HasFatalFailure()) return;
        const _elog_timer_callbacks timers = jt::timer_host::callbacks();
        ASSERT_TRUE(elog::init(&timers));
        // GoogleTest runs TearDown even after a failed SetUp; the flag keeps fini from being
        // called for a log that never started.
        started_ = true;
    }
    void TearDown() override {
        if (started_) elog::fini();
        LogDirCase::TearDown();
    }

    // A remote change of the LOG group, applied on the (test's) timer thread.
    static void changed() {
        // Every callback gets true before the first one gets false. The change takes effect only
        // when the timers run, so setValue without this call leaves the running log as it was.
        for (auto callback : LOG().applyCallbacks) callback(true);
        for (auto callback : LOG().applyCallbacks) callback(false);
        jt::timer_host::run_timers();
    }
    static void settle() { jt::timer_host::run_timers(); }
    std::string file() { return kt::readFile(path_); }
    // The texts of the file's lines after the time stamp, source and level.
    std::vector<std::string> texts() {
        // For "time, tab, tab, tab, NOTICE, tab, text" with an empty source, the second tab ends
        // the source. The search goes on two places later, past the empty field, and finds the tab
        // behind NOTICE; the text starts after it. Lines with too few tabs, such as the further
        // lines of a long text, are left out.
        std::vector<std::string> out;
        const std::string all = file();
        size_t start = 0;
        while (start < all.size()) {
            size_t end = all.find('\n', start);
            // A last line without a line break is taken up to the end of the file.
            if (end == std::string::npos) end = all.size();
            const std::string line = all.substr(start, end - start);
            // time stamp, source, an empty field, level word, text
            const size_t source_end = line.find('\t', line.find('\t') + 1);
            const size_t level_end = source_end == std::string::npos ? source_end : line.find('\t', source_end + 2);
            if (level_end != std::string::npos) out.push_back(line.substr(level_end + 1));
            start = end + 1;
        }
        return out;
    }
    bool started_ = false;
};

class ServiceStart : public LogDirCase {};

const char kLevelsDefault[] =
    "SYSTEM\tApplication log level: EVENTS (verbose mode: off). Kernel log level: DISABLED (verbose mode: off)";

// The first start of the log in a process writes what was held back; later
// starts never hold anything back, so this needs a process of its own.
TEST_F(ServiceStart, DeferredMessagesAreWrittenWhenTheLogStarts) {
    KT_RUN_IN_FRESH_PROCESS();
    const std::string dir = log_dir_;
    TLogMessageDeffered(12, no_log_ident()).addStr("early");
    const _elog_timer_callbacks timers = jt::timer_host::callbacks();
    ASSERT_TRUE(elog::init(&timers));
    // An ordinary message sent after the start, to show that the held back one is written ahead of
    // it.
    add_log_message(nullptr, 13, "later");
    jt::timer_host::run_timers();
    const std::string text = kt::readFile(dir + "bin_log.txt");
    // The three tabs in a row are the empty source and the empty field behind it.
    const size_t early = text.find("\t\t\tNOTICE\tSYSTEM\tVPN driver version: early\n");
    ASSERT_NE(early, std::string::npos) << text;
    EXPECT_GT(text.find("SYSTEM\tVPN service (later) started normally"), early);
    struct stat st;
    ASSERT_EQ(stat((dir + "bin_log.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // ServiceStart has no TearDown that stops the log, so the case does it itself.
    elog::fini();
}

TEST_F(Service, FileLogFollowsFILELOG_ON) {
    add_log_message(nullptr, 12, "one");
    // Lines are queued and written only when the timers run. Each one is settled before the next
    // switch, so that it meets the setting it was reported under; "two" is used up while the file
    // is off and does not turn up later.
    settle();
    LOG().FILELOG_ON.setValue(false);
    changed();
    add_log_message(nullptr, 12, "two");
    settle();
    LOG().FILELOG_ON.setValue(true);
    changed();
    add_log_message(nullptr, 12, "three");
    settle();
    EXPECT_EQ(texts(),
              (std::vector<std::string>{"SYSTEM\tVPN driver version: one", "SYSTEM\tVPN driver version: three"}));
}

TEST_F(Service, VerboseModeAndLanguage) {
    LOG().VERBOSE_MODE_ON.setValue(true);
    changed();
    // Verbose mode raises the level to 3 while the configured level stays EVENTS; switching it off
    // brings back 1.
    EXPECT_EQ(get_subsystem_log_level(0).level, 3);
    LOG().VERBOSE_MODE_ON.setValue(false);
    LOG().LANGUAGE.setValue(1);
    // One change carries both settings. The lines about verbose mode ending are already in the new
    // language, so the language is applied before they are formed.
    changed();
    EXPECT_EQ(get_subsystem_log_level(0).level, 1);
    const std::vector<std::string> expected = {
        "SYSTEM\tVerbose logging mode is enabled",
        "SYSTEM\tApplication log level: VERBOSE (verbose mode: on). Kernel log level: DISABLED (verbose mode: off)",
        "SYSTEM\tВыключен отладочный режим протоколирования. Уровень протоколирования по умолчанию: EVENTS",
        "SYSTEM\tУровень протоколирования приложения: EVENTS (отладочный режим: off). Уровень протоколирования "
        "драйвера: DISABLED (отладочный режим: off)",
    };
    EXPECT_EQ(texts(), expected);
    LOG().LANGUAGE.setValue(0);
}

TEST_F(Service, KernelSettingsAppliedOnceEnabledAndRetriedOnFailure) {
    kernel_calls().clear();
    LOG().LOG_LEVEL_KERNEL.setValue(2);
    // The level fails at the first attempt while the verbose setting succeeds.
    g_kernel_fails = true;
    const _elog_kernel_callbacks kernel = {set_kernel_level, set_kernel_verbose};
    ASSERT_TRUE(elog::init_kernel(&kernel));
    settle();
    g_kernel_fails = false;
    changed();  // the level still differs: tried again
    // The second "level 2" is the retry. "verbose 0" is not repeated, because that setting was
    // already applied.
    EXPECT_EQ(kernel_calls(), (std::vector<std::string>{"verbose 0", "level 2", "level 2"}));
    // The first two lines come from the verbose setting and still show the kernel level as
    // DISABLED. The failed attempt adds no line saying that the level is set; the last two follow
    // the retry.
    const std::vector<std::string> expected = {
        "SYSTEM\tVerbose logging mode is disabled for kernel module. The default log level: DISABLED",
        "SYSTEM\tApplication log level: EVENTS (verbose mode: off). Kernel log level: DISABLED (verbose mode: off)",
        "SYSTEM\tThe default log level for kernel module is DETAILS",
        "SYSTEM\tApplication log level: EVENTS (verbose mode: off). Kernel log level: DETAILS (verbose mode: off)",
    };
    EXPECT_EQ(texts(), expected);
    elog::fini_kernel();
    LOG().LOG_LEVEL_KERNEL.setValue(1);
}

// Syslog as the LOG group sets it, against a receiver at /dev/log.
class ServiceSyslog : public Service {
protected:
    void SetUp() override {
        KT_REQUIRE_ROOT();
        std::string error;
        // The receiver has to be open before the service starts. If this fails, Service::SetUp is
        // not run, started_ stays false and TearDown skips fini.
        ASSERT_TRUE(receiver_.open(&error)) << error;
        Service::SetUp();
    }
    void TearDown() override {
        Service::TearDown();
        LOG().SYSLOG_ON.setValue(false);
        LOG().FACILITY.setValue(0);
        LOG().ENCODING_TO.setValue(6);
        LOG().SYSLOG_SINGLELINE.setValue(false);
    }
    // Reports message 12 with the text and returns what syslog received.
    std::string report(const char* text, int* priority) {
        // Takes exactly one datagram per call, so a message left over from before would come back
        // in place of the expected one and fail the comparison.
        add_log_message(nullptr, 12, text);
        settle();
        std::string message;
        return receiver_.receive(priority, &message) ? message : "(nothing)";
    }
    jt::dev_log_receiver receiver_;
};

TEST_F(ServiceSyslog, FollowsSyslogSettings) {
    int priority = 0;
    LOG().SYSLOG_ON.setValue(true);
    changed();
    EXPECT_EQ(report("1", &priority), "Source = SYSTEM, VPN driver version: 1");
    // FACILITY counts from LOCAL0, so 0 gives LOCAL0 and 5 gives LOCAL5; the severity of message
    // 12 is NOTICE both times.
    EXPECT_EQ(priority, LOG_LOCAL0 | LOG_NOTICE);

    LOG().FACILITY.setValue(5);
    changed();
    report("2", &priority);
    EXPECT_EQ(priority, LOG_LOCAL5 | LOG_NOTICE);

    KT_REQUIRE_PROGRAM("iconv");
    LOG().ENCODING_TO.setValue(1251);
    LOG().SYSLOG_SINGLELINE.setValue(true);
    changed();
    // iconv supplies the expected bytes. The two words are converted apart because the line break
    // between them arrives as the plain text \x0a.
    const std::string converted = kt::run({"iconv", "-f", "UTF-8", "-t", "CP1251"}, "версия").output;
    EXPECT_EQ(report("версия\nдва", &priority), "Source = SYSTEM, VPN driver version: " + converted + "\\x0a" +
                                                    kt::run({"iconv", "-f", "UTF-8", "-t", "CP1251"}, "два").output);
    EXPECT_EQ(priority, LOG_LOCAL5 | LOG_NOTICE);

    // A multi-line catalogue text is one syslog line and several file lines.
    LOG().ENCODING_TO.setValue(6);
    changed();
    add_log_message(nullptr, 90, "p1");
    settle();
    std::string message;
    ASSERT_TRUE(receiver_.receive(&priority, &message));
    // A line break of the catalogue text becomes a blank in syslog, unlike one inside an argument,
    // which becomes \x0a. The file keeps the real line break.
    EXPECT_EQ(message, "Source = IKE, No Proposal chosen from the following:\\ \tp1");
    EXPECT_NE(file().find("No Proposal chosen from the following:\\\n\tp1\n"), std::string::npos);

    LOG().SYSLOG_ON.setValue(false);
    changed();
    add_log_message(nullptr, 12, "3");
    settle();
    // Switched on again, the next datagram is the next message: "3" never went out.
    LOG().SYSLOG_ON.setValue(true);
    changed();
    EXPECT_EQ(report("4", &priority), "Source = SYSTEM, VPN driver version: 4");
}

// Module 14 over the real bridge, from a client session of this process.
class ServiceBridge : public Service {
protected:
    void SetUp() override {
        Service::SetUp();
        if (HasFatalFailure()) return;
        BridgeServerSide_init();
        // Opening a session can fail until the server is ready to accept, so it is tried again
        // until it works or the wait runs out.
        kt::eventually([&] {
            session_ = CommandSender::Instance().OpenNewSession("journal test", RW_MODE_TIMEOUT);
            return session_ != nullptr;
        });
        ASSERT_NE(session_, nullptr);
    }
    void TearDown() override {
        // The session is closed while the server still runs, then the server stops, and the log
        // goes last. The pointer is null when SetUp did not get a session.
        if (session_ != nullptr) CommandSender::Instance().CloseSession(session_);
        BridgeServerSide_finit();
        Service::TearDown();
    }
    bool send(long command) { return session_->__SendCommand(14, command, nullptr, 0, nullptr); }
    BridgeSession* session_ = nullptr;
};

TEST_F(ServiceBridge, LevelsCommandReportsTheConfiguredValues) {
    // No changed() follows, so the running log is not verbose yet. The command's line shows "on"
    // all the same, because it reads the settings tree; the kernel level shows EVENTS for the same
    // reason, although no kernel callbacks are installed.
    LOG().VERBOSE_MODE_ON.setValue(true);
    EXPECT_TRUE(send(1));
    // A command number the module does not know is answered with failure and writes no line.
    EXPECT_FALSE(send(7));
    settle();
    EXPECT_EQ(texts(), std::vector<std::string>{"SYSTEM\tApplication log level: EVENTS (verbose mode: on). Kernel "
                                                "log level: EVENTS (verbose mode: off)"});
    LOG().VERBOSE_MODE_ON.setValue(false);
}

TEST_F(ServiceBridge, CleanupNeedsTheAdministratorAndRotates) {
    Notifications client;
    // The listener is added before the receiver starts and removed after it stops. The object is
    // declared after client, so it is destroyed first and the receiver never outlives its
    // listener.
    struct Receiver {
        explicit Receiver(Notifications* l) : listener(l) {
            bridge::client::AddCommandListener(listener);
            bridge::client::CommandReceiver_init();
        }
        ~Receiver() {
            bridge::client::CommandReceiver_fini();
            bridge::client::DelCommandListener(listener);
        }
        Notifications* listener;
    } receiver(&client);
    // A notification sent before the client is attached could be missed and spoil the count of
    // cleanups.
    ASSERT_TRUE(kt::eventually([&] { return client.attached.load(); }));
    add_log_message(nullptr, 12, "before");
    // Written out before the cleanup, so that the line lands in the backup and not in the new
    // file.
    settle();
    {
        FakeAuth refuse(false);
        EXPECT_FALSE(send(0));
        // An empty timer list shows that the refused command scheduled no work.
        EXPECT_TRUE(jt::timer_host::armed().empty());
    }
    // Stays registered to the end of the case, so the second cleanup is allowed too.
    FakeAuth allow(true);
    EXPECT_TRUE(send(0));
    settle();
    EXPECT_TRUE(kt::eventually([&] { return client.cleanups.load() == 1; }));
    // Backups are numbered from zero with ten digits; the second cleanup makes ...0001.
    const std::string backup = log_dir_ + "bin_log_0000000000.bak";
    EXPECT_NE(kt::readFile(backup).find("SYSTEM\tVPN driver version: before"), std::string::npos);
    // The new file opens with the note about the backup, followed by the levels line.
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "SYSTEM\tEvent log was backed up to file " + backup + ". VPN service: " + productSpecs(),
                           kLevelsDefault}));

    // With the file log off: opened for the cleanup, rotated, closed again.
    LOG().FILELOG_ON.setValue(false);
    changed();
    EXPECT_TRUE(send(0));
    settle();
    // The cleanup opens the file for its own use and must not switch the setting on; the line
    // reported next has to stay out of the file.
    EXPECT_FALSE(LOG().FILELOG_ON.getValue());
    EXPECT_TRUE(kt::fileExists(log_dir_ + "bin_log_0000000001.bak"));
    add_log_message(nullptr, 12, "while off");
    settle();
    EXPECT_EQ(file().find("while off"), std::string::npos);
    EXPECT_TRUE(kt::eventually([&] { return client.cleanups.load() == 2; }));
    LOG().FILELOG_ON.setValue(true);
}

}  // namespace
