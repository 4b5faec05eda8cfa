// Shared by the registry's and the provider's tests: a log hook that keeps
// the messages, and a clean registry directory for each case.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "cp/cp_conf.h"
#include "kt/support.h"
#include "prodinfo.h"

namespace cptest {

inline std::mutex g_log_lock;
inline std::vector<std::string> g_log;

inline void captureHook(const char* task, int set_level, int level, const char* text) {
    (void)task;
    if (level > set_level) return;
    std::lock_guard<std::mutex> lock(g_log_lock);
    g_log.push_back(text);
}

inline bool logged(const std::string& part) {
    std::lock_guard<std::mutex> lock(g_log_lock);
    for (const auto& l : g_log)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

inline std::string etc(const std::string& name) { return std::string(systemEtcDir()) + name; }

// Each case starts with no registry files, the log captured at level 4.
struct Registry : ::testing::Test {
    void SetUp() override {
        kt::shell("mkdir -p '" + std::string(systemEtcDir()) + "'");
        for (const char* f : {"cpm.cfg", "cpm.map", "cpm.bak"}) unlink(etc(f).c_str());
        {
            std::lock_guard<std::mutex> lock(g_log_lock);
            g_log.clear();
        }
        ASSERT_EQ(CP_Conf_InitLog(captureHook), CP_OK);
        CP_SetLogLevel(4);
    }
    void TearDown() override { CP_Conf_Finit(); }
};

}  // namespace cptest
