// GorseLogger's side of the benchmark: one measurement per process, chosen by the first argument,
// because initialize() runs once per process and every figure should start from a fresh logger.
//
//   gorse_bench.exe cost   KEY          info() cost: 1 thread x 20,000 calls, 8 threads x 5,000
//   gorse_bench.exe cost-c KEY          the same through the C interface's gorse_log (UTF-8 text)
//   gorse_bench.exe init   KEY          initialize() time, in whatever network state the driver set up
//   gorse_bench.exe e2e    KEY COUNT    logs COUNT records "e2e <i>" when told to; the driver times arrival
//   gorse_bench.exe idle   KEY          initializes when told to, then stays idle; the driver counts wake-ups
//   gorse_bench.exe memory KEY COUNT    working set growth while COUNT records stay pending
//   gorse_bench.exe tick                a thread of its own that wakes every 10 ms (no logger): what one
//                                       wake-up looks like to the driver's context-switch count
//
// The service URLs come from GORSE_LOGGER_COLLECTOR_URL and GORSE_LOGGER_SETTINGS_URL, which
// bench/bench.py sets per run. Figures are printed as "RESULT name value" lines (bench_support.h).
#include <GorseLogger.h>
#include <gorse_logger.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"

using namespace gorse::logger;
namespace bench = gorse::bench;

namespace {

bool initializeLogger(const std::string& key, double* microseconds) {
    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    config->setProjectKey(key.c_str());
    config->setProjectVersion("1.0.0.1");
    config->setServiceZone(GORSE_SERVICE_ZONE_BETA);
    config->enableCrashReporter(false);
    const LONGLONG start = bench::nowTicks();
    const bool ok = GetGorseLogger()->initialize(config);
    const double elapsed = bench::microsecondsSince(start);
    if (microseconds != nullptr) *microseconds = elapsed;
    if (!ok) std::fprintf(stderr, "gorse_bench: initialize() failed (%lu)\n", GetLastError());
    return ok;
}

void info(const std::string& message) { GetGorseLogger()->info(message.c_str()); }

void cInfo(const std::string& message) { gorse_log(GORSE_LEVEL_INFO, message.c_str(), nullptr); }

DWORD WINAPI tenMillisecondTicks(LPVOID) {
    HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (;;) WaitForSingleObject(never, 10);
}

int usage() {
    std::fprintf(stderr,
                 "usage: gorse_bench.exe cost|cost-c|init|idle KEY | e2e|memory KEY COUNT | tick\n"
                 "Run through bench/run.sh, which starts the collector and sets the environment.\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "tick") {
        bench::say("READY");
        if (!bench::awaitLine()) return 1;
        CreateThread(nullptr, 0, tenMillisecondTicks, nullptr, 0, nullptr);
        bench::say("STARTED");
        bench::awaitLine();
        bench::endNow(0);
    }
    if (argc < 3) return usage();
    const std::string mode = argv[1];
    const std::string key = argv[2];
    const int count = argc > 3 ? std::atoi(argv[3]) : 0;

    if (mode == "cost") {
        if (!initializeLogger(key, nullptr)) return 1;
        bench::runCostSeries(info);
        bench::endNow(0);
    }
    if (mode == "cost-c") {
        if (!initializeLogger(key, nullptr)) return 1;
        bench::runCostSeries(cInfo);
        bench::endNow(0);
    }
    if (mode == "init") {
        double us = 0;
        const bool ok = initializeLogger(key, &us);
        std::printf("initialize() returned %s after %.1f ms\n", ok ? "true" : "false", us / 1000);
        bench::result("init.ms", us / 1000);
        bench::endNow(ok ? 0 : 1);
    }
    if (mode == "e2e" && count > 0) {
        if (!initializeLogger(key, nullptr)) return 1;
        bench::say("READY");
        if (!bench::awaitLine()) return 1;
        const LONGLONG start = bench::nowTicks();
        GorseLogger* logger = GetGorseLogger();
        for (int i = 0; i < count; ++i) logger->info(("e2e " + std::to_string(i)).c_str());
        bench::result("e2e.log_ms", bench::microsecondsSince(start) / 1000);
        bench::say("LOGGED");
        // Stays alive until the driver has seen every record arrive (or gave up).
        bench::awaitLine();
        bench::endNow(0);
    }
    if (mode == "idle") {
        bench::say("READY");
        if (!bench::awaitLine()) return 1;
        if (!initializeLogger(key, nullptr)) return 1;
        bench::say("STARTED");
        bench::awaitLine();
        bench::endNow(0);
    }
    if (mode == "memory" && count > 0) {
        if (!initializeLogger(key, nullptr)) return 1;
        // The first records make the device id file and the session id; they are not counted.
        for (int i = 0; i < 100; ++i) info("warm " + std::to_string(i));
        Sleep(500);
        bench::runMemory("memory", count, info);
        bench::endNow(0);
    }
    return usage();
}
