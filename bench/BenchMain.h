#pragma once

#include <QGuiApplication>
#include <QtGlobal>
#include <benchmark/benchmark.h>

#include <type_traits>

// The main of a benchmark program: runs the registered benchmarks inside an application of type `App`.
// Programs with widgets draw offscreen unless a platform was chosen.
template <typename App> int runBenchmarks(int argc, char** argv) {
    if constexpr (std::is_base_of_v<QGuiApplication, App>) {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    App app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
