// Benchmark: the host-thread cost of one GorseLogger::info call (median and 99th percentile, with
// the default settings and the sender running, from one thread and from eight at once), and the
// records per second delivered end to end to the local collector.
//
// Needs the environment bench/run.sh sets: GORSE_LOGGER_COLLECTOR_URL and
// GORSE_LOGGER_SETTINGS_URL (the collector) and GORSE_TEST_CONTROL_URL (its control port, where
// arrivals are counted).
#include <windows.h>

#include <GorseLogger.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/collector_client.h"

using namespace gorse::logger;

namespace {

constexpr int kSingleThreadCalls = 20000;
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 5000;
constexpr int kEndToEndRecords = 20000;

double ticksPerNanosecond() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart) / 1e9;
}

double nowSeconds() {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart) / static_cast<double>(frequency.QuadPart);
}

struct Job {
    std::string prefix;
    int calls = 0;
    HANDLE go = nullptr;
    std::vector<LONGLONG> ticks;
};

DWORD WINAPI timedCalls(LPVOID parameter) {
    Job* job = static_cast<Job*>(parameter);
    GorseLogger* logger = GetGorseLogger();
    job->ticks.reserve(static_cast<size_t>(job->calls));
    if (job->go != nullptr) WaitForSingleObject(job->go, INFINITE);
    for (int i = 0; i < job->calls; ++i) {
        std::string message = job->prefix + std::to_string(i);
        LARGE_INTEGER before, after;
        QueryPerformanceCounter(&before);
        logger->info(message.c_str());
        QueryPerformanceCounter(&after);
        job->ticks.push_back(after.QuadPart - before.QuadPart);
    }
    return 0;
}

void report(const char* label, std::vector<LONGLONG> ticks) {
    std::sort(ticks.begin(), ticks.end());
    const double perNs = ticksPerNanosecond();
    auto at = [&](double q) {
        size_t index = static_cast<size_t>(q * static_cast<double>(ticks.size()));
        if (index >= ticks.size()) index = ticks.size() - 1;
        return static_cast<double>(ticks[index]) / perNs / 1000.0;
    };
    std::printf("info() cost, %-10s %7zu calls: median %8.2f us, p99 %8.2f us, max %9.2f us\n", label, ticks.size(),
                at(0.5), at(0.99), at(1.0));
}

// Counts records whose body starts with `marker` in the log posts the collector received since
// `*seen`; advances `*seen`.
size_t countArrivals(gorse::test::CollectorClient& collector, size_t* seen, const std::string& marker) {
    gorse::test::ControlReply reply = collector.call(L"GET", "/requests?since=" + std::to_string(*seen));
    if (!reply.ok()) return 0;
    const Json::Value& requests = reply.json["requests"];
    *seen += requests.size();
    size_t count = 0;
    for (const Json::Value& request : requests) {
        if (request["path"].asString() != "/v2/log") continue;
        const std::string body = request["body"].asString();
        for (size_t at = body.find("\"body\":\"" + marker); at != std::string::npos;
             at = body.find("\"body\":\"" + marker, at + 1)) {
            ++count;
        }
    }
    return count;
}

// Waits until `expected` records with the marker arrived; false when arrivals stall for 60 s.
bool waitForArrivals(gorse::test::CollectorClient& collector, size_t* seen, const std::string& marker, size_t expected,
                     double* lastArrival) {
    size_t arrived = 0;
    double lastChange = nowSeconds();
    while (arrived < expected) {
        size_t more = countArrivals(collector, seen, marker);
        if (more > 0) {
            arrived += more;
            lastChange = nowSeconds();
            *lastArrival = lastChange;
        } else if (nowSeconds() - lastChange > 60) {
            std::printf("  only %zu of %zu records arrived\n", arrived, expected);
            return false;
        }
        Sleep(more > 0 ? 0 : 20);
    }
    return true;
}

}  // namespace

int main() {
    gorse::test::CollectorClient collector;
    if (!collector.configured() || collector.call(L"GET", "/state").status != 200) {
        std::fprintf(stderr, "gorse_bench: no collector control port (GORSE_TEST_CONTROL_URL); use bench/run.sh\n");
        return 2;
    }
    size_t seen = collector.call(L"GET", "/requests").json["count"].asUInt();

    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    std::string key = "bench-" + std::to_string(GetCurrentProcessId());
    config->setProjectKey(key.c_str());
    config->setProjectVersion("1.0.0.1");
    config->setServiceZone(GORSE_SERVICE_ZONE_BETA);
    config->enableCrashReporter(false);
    if (!GetGorseLogger()->initialize(config)) {
        std::fprintf(stderr, "gorse_bench: initialization failed (%lu)\n", GetLastError());
        return 2;
    }

    // Warm-up: first calls make the device id file and the process's session id.
    Job warm{"warm ", 1000, nullptr, {}};
    timedCalls(&warm);

    Job single{"single ", kSingleThreadCalls, nullptr, {}};
    timedCalls(&single);
    report("1 thread,", single.ticks);

    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<Job> jobs(kThreads);
    std::vector<HANDLE> threads;
    for (int t = 0; t < kThreads; ++t) {
        jobs[t] = Job{"multi t" + std::to_string(t) + " ", kCallsPerThread, go, {}};
        threads.push_back(CreateThread(nullptr, 0, timedCalls, &jobs[t], 0, nullptr));
    }
    SetEvent(go);
    WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);
    std::vector<LONGLONG> all;
    for (int t = 0; t < kThreads; ++t) {
        CloseHandle(threads[t]);
        all.insert(all.end(), jobs[t].ticks.begin(), jobs[t].ticks.end());
    }
    CloseHandle(go);
    report("8 threads,", all);

    // Let the backlog of the cost runs leave first, so the end-to-end run starts on empty queues.
    double ignored = 0;
    const size_t backlog = 1000 + kSingleThreadCalls + static_cast<size_t>(kThreads) * kCallsPerThread;
    if (!waitForArrivals(collector, &seen, "", backlog, &ignored)) return 1;

    const double start = nowSeconds();
    GorseLogger* logger = GetGorseLogger();
    for (int i = 0; i < kEndToEndRecords; ++i) logger->info(("e2e " + std::to_string(i)).c_str());
    const double logged = nowSeconds();
    double lastArrival = logged;
    if (!waitForArrivals(collector, &seen, "e2e ", kEndToEndRecords, &lastArrival)) return 1;
    std::printf("end to end: %d records logged in %.2f s, all at the collector after %.2f s: %.0f records/s\n",
                kEndToEndRecords, logged - start, lastArrival - start, kEndToEndRecords / (lastArrival - start));
    return 0;
}
