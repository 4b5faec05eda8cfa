// The machine a benchmark ran on, named in its context: the CPU count and
// one openssl speed line (AES-128-GCM at 16 KiB), so that figures taken on
// different or differently loaded machines can be told apart.
#pragma once

#include <benchmark/benchmark.h>
#include <stdio.h>

#include <string>
#include <thread>

namespace bench {

// Adds "machine" to the benchmark context; "unknown" for the speed when
// openssl cannot be run. Call before benchmark::Initialize.
inline void addMachineContext() {
    std::string aes;
    if (FILE* p = popen("openssl speed -seconds 1 -bytes 16384 -evp aes-128-gcm 2>/dev/null | "
                        "awk '$1 == \"AES-128-GCM\" {sub(/k$/, \"\", $2); printf \"%.2f\", $2 / 1e6}'",
                        "r")) {
        char line[64];
        while (fgets(line, sizeof line, p) != nullptr) aes += line;
        pclose(p);
    }
    if (aes.empty()) aes = "unknown";
    benchmark::AddCustomContext("machine", std::to_string(std::thread::hardware_concurrency()) + " CPUs, AES-128-GCM " +
                                               aes + " GB/s (openssl speed, 16 KiB)");
}

// The whole main of a benchmark whose context names the machine.
inline int runWithMachineContext(int argc, char** argv) {
    addMachineContext();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace bench
