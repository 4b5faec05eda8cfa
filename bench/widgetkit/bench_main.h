// The main of the widget library's benchmarks: an offscreen application around Google
// Benchmark's runner.
#pragma once

#include <QApplication>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#define WIDGETKIT_BENCHMARK_MAIN()                                        \
    int main(int argc, char** argv) {                                     \
        setenv("QT_QPA_PLATFORM", "offscreen", 0);                        \
        QApplication app(argc, argv);                                     \
        benchmark::Initialize(&argc, argv);                               \
        if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1; \
        benchmark::RunSpecifiedBenchmarks();                              \
        return 0;                                                         \
    }
