// Runs the probe program (optionally copied elsewhere, under a changed
// environment) and collects its "name=value" answers.
#pragma once

#include "kt/support.h"

#include <map>
#include <string>
#include <vector>

namespace prodinfo_test {

using Answers = std::map<std::string, std::string>;

// env: "NAME=value" to set, "-NAME" to unset; queries: function names.
inline Answers runProbe(const std::string& program, const std::vector<std::string>& env,
                        const std::vector<std::string>& queries) {
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), queries.begin(), queries.end());
    const kt::CommandResult result = kt::runWithEnv(env, argv);
    Answers answers;
    if (result.status != 0) return answers;
    size_t start = 0;
    while (start < result.output.size()) {
        size_t end = result.output.find('\n', start);
        if (end == std::string::npos) end = result.output.size();
        const std::string line = result.output.substr(start, end - start);
        const size_t eq = line.find('=');
        if (eq != std::string::npos) answers[line.substr(0, eq)] = line.substr(eq + 1);
        start = end + 1;
    }
    return answers;
}

// A copy of the probe at <root>/<relative path>, with its directories made.
inline std::string placeProbe(const std::string& root, const std::string& relative) {
    const std::string target = root + "/" + relative;
    kt::shell("mkdir -p \"$(dirname '" + target + "')\" && cp '" + PRODINFO_PROBE + "' '" + target + "'");
    return target;
}

}  // namespace prodinfo_test
