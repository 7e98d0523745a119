// GorseLogger's side of the benchmark: one measurement per process, chosen by the first argument,
// because initialize() runs once per process and every figure should start from a fresh logger.
//
//   gorse_bench.exe cost   KEY          info() cost: 1 thread x 20,000 calls, 8 threads x 5,000
//   gorse_bench.exe cost-c KEY          the same through the C interface's gorse_log (UTF-8 text)
//   gorse_bench.exe init   KEY          initialize() time, in whatever network state the driver set up
//   gorse_bench.exe e2e    KEY COUNT    logs COUNT records "e2e <i>" when told to; the driver times arrival
//   gorse_bench.exe idle   KEY          initializes when told to, then stays idle; the driver counts wake-ups
//   gorse_bench.exe memory KEY COUNT    working set growth while COUNT records stay pending
//   gorse_bench.exe soak   KEY THREADS RATE SECONDS
//                                       logs RATE records/s in all from THREADS threads for SECONDS,
//                                       then shuts the logger down and prints the delivery counts;
//                                       says SHUTDOWN and waits for a line (the driver reads peak memory)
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
#include <vector>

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

struct SoakJob {
    int thread = 0;
    double perSecond = 0;
    ULONGLONG until = 0;
    HANDLE go = nullptr;
    unsigned long long calls = 0;
};

// Paced in 10 ms ticks: each tick logs what the rate owes it so far, then sleeps to the next.
DWORD WINAPI soakThread(LPVOID parameter) {
    SoakJob* job = static_cast<SoakJob*>(parameter);
    WaitForSingleObject(job->go, INFINITE);
    GorseLogger* logger = GetGorseLogger();
    const std::string prefix = "soak t" + std::to_string(job->thread) + " record with some ordinary text n";
    const ULONGLONG start = GetTickCount64();
    for (ULONGLONG now = start; now < job->until; now = GetTickCount64()) {
        const unsigned long long owed = static_cast<unsigned long long>((now - start + 10) * job->perSecond / 1000);
        while (job->calls < owed) logger->info((prefix + std::to_string(job->calls++)).c_str());
        Sleep(10);
    }
    return 0;
}

int runSoak(const std::string& key, int threads, double rate, int seconds) {
    if (!initializeLogger(key, nullptr)) return 1;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<SoakJob> jobs(static_cast<size_t>(threads));
    std::vector<HANDLE> handles;
    const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(seconds) * 1000;
    for (int t = 0; t < threads; ++t) {
        jobs[t] = SoakJob{t, rate / threads, until, go, 0};
        handles.push_back(CreateThread(nullptr, 0, soakThread, &jobs[t], 0, nullptr));
    }
    SetEvent(go);
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
    unsigned long long calls = 0;
    for (int t = 0; t < threads; ++t) {
        CloseHandle(handles[t]);
        calls += jobs[t].calls;
    }
    // gorse_shutdown when the library has it (stores what is left); otherwise a flush, and what
    // it could not finish shows as "held".
    using Shutdown = int(__cdecl*)(unsigned int);
    auto shutdown = reinterpret_cast<Shutdown>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"GorseLogger.dll"), "gorse_shutdown")));
    const LONGLONG closing = bench::nowTicks();
    const int closed = shutdown != nullptr ? shutdown(20000) : gorse_flush(20000);
    bench::result("soak.close_ms", bench::microsecondsSince(closing) / 1000);
    bench::result("soak.close_result", closed);
    bench::result("soak.shutdown_used", shutdown != nullptr ? 1 : 0);
    gorse_stats stats;
    gorse_get_stats(&stats, sizeof(stats));
    const unsigned long long filtered = stats.dropped_by_log_type_filter + stats.dropped_by_log_level_filter +
                                        stats.dropped_by_duplicate_filter + stats.dropped_by_session_filter +
                                        stats.dropped_by_normal_filter + stats.dropped_by_crash_filter;
    bench::result("soak.calls", static_cast<double>(calls));
    bench::result("soak.logged", static_cast<double>(stats.records_logged));
    bench::result("soak.delivered", static_cast<double>(stats.records_delivered));
    bench::result("soak.stored", static_cast<double>(stats.records_stored));
    bench::result("soak.filtered", static_cast<double>(filtered));
    bench::result("soak.refused", static_cast<double>(stats.dropped_memory_cap));
    bench::result("soak.dropped_store_full", static_cast<double>(stats.dropped_store_cap));
    bench::result("soak.dropped_unreadable", static_cast<double>(stats.dropped_unreadable));
    bench::result("soak.dropped_expired", static_cast<double>(stats.dropped_resend_failed));
    bench::say("SHUTDOWN");
    bench::awaitLine();
    bench::endNow(0);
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
    if (mode == "soak" && argc == 6) {
        return runSoak(key, std::atoi(argv[3]), std::atof(argv[4]), std::atoi(argv[5]));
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
