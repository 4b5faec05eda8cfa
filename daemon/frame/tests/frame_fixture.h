// What the frame's tests share: the event log of the test process running
// over the frame's own timers, and a bridge server of the test process with
// client sessions to it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "cmdlink/client.h"
#include "cmdlink/server.h"
#include "cmdlink/stream.h"
#include "frame/service_frame.h"
#include "frame/stages.h"
#include "kt/support.h"
#include "kt/wait.h"
#include "prodinfo.h"
#include "settingstore/server.h"

namespace ft {

inline std::string logFile() { return std::string(systemLogDir()) + "bin_log.txt"; }

// The event log in English at the most detailed level, written to the test
// root's log file as the daemon writes it; the timers run when a test waits.
class EventLog {
public:
    bool start() {
        kt::shell("mkdir -p '" + std::string(systemLogDir()) + "'");
        auto& log = LPARAMS::server.LOG;
        savedLevel_ = log.LOG_LEVEL.getValue();
        savedLanguage_ = log.LANGUAGE.getValue();
        log.LOG_LEVEL.setValue(3);
        log.LANGUAGE.setValue(0);
        if (timers_init() != 1) return false;
        running_ = x_log_init() == 0;
        if (!running_) timers_fini();
        return running_;
    }
    void stop() {
        if (!running_) return;
        x_log_fini();
        timers_fini();
        running_ = false;
        LPARAMS::server.LOG.LOG_LEVEL.setValue(savedLevel_);
        LPARAMS::server.LOG.LANGUAGE.setValue(savedLanguage_);
    }
    ~EventLog() { stop(); }

    // What the log file holds after the due timers have run.
    std::string text() {
        check_timers();
        return kt::fileExists(logFile()) ? kt::readFile(logFile()) : std::string();
    }
    // Runs the timers until the log file holds the text.
    bool waitFor(const std::string& part) {
        return kt::eventually([&] { return text().find(part) != std::string::npos; });
    }
    bool has(const std::string& part) { return text().find(part) != std::string::npos; }

private:
    bool running_ = false;
    int savedLevel_ = 1;
    int savedLanguage_ = 0;
};

// The bridge server of this process; a session's answers as code and reply.
class Bridge {
public:
    bool start() {
        BridgeServerSide_init();
        running_ = true;
        return kt::eventually([] {
            int fd = create_unix_socket(bridge::SocketName(), SOCKET_SIDE_CLIENT);
            if (fd < 0) return false;
            close(fd);
            return true;
        });
    }
    void stop() {
        if (!running_) return;
        if (session_ != nullptr) CommandSender::Instance().CloseSession(session_);
        session_ = nullptr;
        BridgeServerSide_finit();
        running_ = false;
    }
    ~Bridge() { stop(); }

    BridgeSession* session() {
        if (session_ == nullptr) session_ = CommandSender::Instance().OpenNewSession("frame test", RW_MODE_TIMEOUT);
        return session_;
    }
    // The response code of one command on the shared session.
    int call(ModuleIdType module, long command, const std::string& payload, std::string* reply = nullptr) {
        std::string ignored;
        BridgeSession* s = session();
        if (s == nullptr) return -1;
        s->__SendCommand(module, command, payload.data(), static_cast<unsigned>(payload.size()),
                         reply != nullptr ? reply : &ignored);
        return s->LastResponseCode();
    }

private:
    bool running_ = false;
    BridgeSession* session_ = nullptr;
};

// A payload written field by field.
template <class... Fields>
std::string payload(const Fields&... fields) {
    std::string out;
    CommandStreamOut stream(out);
    (void)std::initializer_list<int>{((void)(stream << fields), 0)...};
    return out;
}

}  // namespace ft
