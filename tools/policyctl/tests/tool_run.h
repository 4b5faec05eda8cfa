// Runs the built tool as a child of the test, under the test's product root
// (so it meets the stand-in daemon of this process), and the records the
// stand-in daemon answers the policy commands with.
#pragma once

#include <string>
#include <vector>

#include "kt/fake_daemon.h"
#include "kt/fake_records.h"
#include "kt/support.h"

namespace polctl_test {

inline kt::CommandResult tool(std::vector<std::string> words, const std::vector<std::string>& env = {},
                              const std::string& program = POLICYCTL_PROGRAM) {
    words.insert(words.begin(), program);
    return env.empty() ? kt::run(words) : kt::runWithEnv(env, words);
}

// The commands the daemon got, as "module/command" words.
inline std::vector<std::string> sent(const kt::FakeDaemon& daemon) {
    std::vector<std::string> out;
    for (const kt::FakeRequest& r : daemon.requests())
        out.push_back(std::to_string(r.module) + "/" + std::to_string(r.command));
    return out;
}

inline std::string joined(const std::vector<std::string>& words) {
    std::string line;
    for (const std::string& w : words) line += w + " ";
    return line;
}

const ModuleIdType kPolicy = 5;
enum PolicyCommand : long {
    STATUS = 2,
    GET_SETTINGS = 3,
    SET_SETTINGS = 4,
    ACTIVATE_CURRENT = 5,
    ACTIVATE_DDP = 6,
    ACTIVATE_SYSTEM = 7,
    VIEW_CURRENT = 9,
};

// A 5/4 or 5/7 answer: the one byte (saved, accepted) and for 5/7 a text.
inline std::string byteReply(uint8_t value) { return std::string(1, static_cast<char>(value)); }

}  // namespace polctl_test
