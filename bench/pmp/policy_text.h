// Generated policy text for the management benchmarks: many filters and
// rules with varying addresses, ports and names (bench/policy/gen_policy.py),
// repeated to the size asked; empty when python3 or the script is missing.
#pragma once

#include <stdio.h>

#include <algorithm>
#include <string>

inline std::string policyText(size_t size) {
    static std::string whole;
    if (whole.empty()) {
        // About 250 bytes a filter: several megabytes before it repeats.
        const std::string command = std::string("/usr/bin/python3 ") + GEN_POLICY + " 24000 2400";
        if (FILE* pipe = popen(command.c_str(), "r")) {
            char buffer[65536];
            for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) whole.append(buffer, n);
            pclose(pipe);
        }
    }
    if (whole.empty()) return {};
    std::string out;
    while (out.size() < size) out.append(whole, 0, std::min(whole.size(), size - out.size()));
    return out;
}
