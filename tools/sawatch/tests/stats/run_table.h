// Runs the shipped command table in process, as sawatch's main would.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sawatch/monitor_main.h"

namespace statstest {

// The table's status for "sawatch" and words.
inline int runTable(std::vector<std::string> words) {
    words.insert(words.begin(), "sawatch");
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    return MON::RunCommandTable(static_cast<int>(words.size()), argv.data(), MON::CommandTable(MON::ShippedHandlers()));
}

// The same; what it printed on standard output.
inline std::string run(std::vector<std::string> words, int* status = nullptr) {
    testing::internal::CaptureStdout();
    const int st = runTable(std::move(words));
    fflush(stdout);
    if (status != nullptr) *status = st;
    return testing::internal::GetCapturedStdout();
}

}  // namespace statstest
