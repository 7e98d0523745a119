// What the two benchmark programs (GorseLogger's and the peer's) share, so both measure a log call
// the same way: the timed loop, the thread start, the figures they print and the few words they
// exchange with bench/bench.py over stdin and stdout.
//
// Every figure goes to stdout as one line "RESULT <name> <value>"; bench.py reads those lines and
// prints the table. Lines of any other shape are for a person reading the raw output.
#pragma once

#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace gorse {
namespace bench {

// The load shape both programs use.
constexpr int kWarmUpCalls = 1000;
constexpr int kSingleThreadCalls = 20000;
constexpr int kThreads = 8;
constexpr int kCallsPerThread = 5000;

inline double ticksPerMicrosecond() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return static_cast<double>(frequency.QuadPart) / 1e6;
}

inline LONGLONG nowTicks() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

inline double microsecondsSince(LONGLONG start) {
    return static_cast<double>(nowTicks() - start) / ticksPerMicrosecond();
}

inline void result(const std::string& name, double value) {
    // Enough digits for a count of millions to read back exactly.
    std::printf("RESULT %s %.15g\n", name.c_str(), value);
    std::fflush(stdout);
}

inline void say(const char* word) {
    std::printf("%s\n", word);
    std::fflush(stdout);
}

// Blocks until the driver sends a line; false when stdin closed (the driver is gone).
inline bool awaitLine() {
    char line[64];
    return std::fgets(line, sizeof line, stdin) != nullptr;
}

// Resident bytes of this process. Wine leaves PrivateUsage at 0; the working set follows what the
// process has touched, which is what a backlog of records costs.
inline double workingSetBytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
    return static_cast<double>(counters.WorkingSetSize);
}

// Prints median, 99th percentile and maximum of per-call times under `name`.
inline void reportCallTimes(const std::string& name, std::vector<LONGLONG> ticks) {
    if (ticks.empty()) return;
    std::sort(ticks.begin(), ticks.end());
    const double perUs = ticksPerMicrosecond();
    auto at = [&](double q) {
        size_t index = static_cast<size_t>(q * static_cast<double>(ticks.size()));
        if (index >= ticks.size()) index = ticks.size() - 1;
        return static_cast<double>(ticks[index]) / perUs;
    };
    double sum = 0;
    for (LONGLONG t : ticks) sum += static_cast<double>(t);
    const double mean = sum / static_cast<double>(ticks.size()) / perUs;
    std::printf("%s: %zu calls, median %.2f us, p99 %.2f us, max %.2f us, mean %.2f us\n", name.c_str(), ticks.size(),
                at(0.5), at(0.99), static_cast<double>(ticks.back()) / perUs, mean);
    result(name + ".median_us", at(0.5));
    result(name + ".p99_us", at(0.99));
    result(name + ".max_us", static_cast<double>(ticks.back()) / perUs);
    result(name + ".mean_us", mean);
    result(name + ".calls", static_cast<double>(ticks.size()));
}

// One thread's share of a timed run: `calls` messages "<prefix><i>", each built before the clock
// starts, so only the log call itself is timed.
template <typename LogCall>
struct TimedJob {
    LogCall* log = nullptr;
    std::string prefix;
    int calls = 0;
    HANDLE go = nullptr;
    std::vector<LONGLONG> ticks;

    void run() {
        ticks.reserve(static_cast<size_t>(calls));
        if (go != nullptr) WaitForSingleObject(go, INFINITE);
        for (int i = 0; i < calls; ++i) {
            const std::string message = prefix + std::to_string(i);
            LARGE_INTEGER before, after;
            QueryPerformanceCounter(&before);
            (*log)(message);
            QueryPerformanceCounter(&after);
            ticks.push_back(after.QuadPart - before.QuadPart);
        }
    }

    static DWORD WINAPI thread(LPVOID parameter) {
        static_cast<TimedJob*>(parameter)->run();
        return 0;
    }
};

// Mean cost per call with each run timed as a whole (no clock read per call) and its messages
// built beforehand: 1 thread x 20,000, then 8 threads x 5,000 released together, each thread's
// loop timed on its own. Prints info.1t.whole_mean_us and info.8t.whole_mean_us.
template <typename LogCall>
struct WholeJob {
    LogCall* log = nullptr;
    std::vector<std::string> messages;
    HANDLE go = nullptr;
    double microseconds = 0;

    void run() {
        if (go != nullptr) WaitForSingleObject(go, INFINITE);
        const LONGLONG start = nowTicks();
        for (const std::string& message : messages) (*log)(message);
        microseconds = microsecondsSince(start);
    }
    static DWORD WINAPI thread(LPVOID parameter) {
        static_cast<WholeJob*>(parameter)->run();
        return 0;
    }
};

template <typename LogCall>
void runWholeSeries(LogCall& log) {
    auto messages = [](const std::string& prefix, int count) {
        std::vector<std::string> out;
        out.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) out.push_back(prefix + std::to_string(i));
        return out;
    };
    WholeJob<LogCall> single{&log, messages("whole ", kSingleThreadCalls), nullptr, 0};
    single.run();
    result("info.1t.whole_mean_us", single.microseconds / kSingleThreadCalls);

    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<WholeJob<LogCall>> jobs(kThreads);
    std::vector<HANDLE> threads;
    for (int t = 0; t < kThreads; ++t) {
        jobs[t] = WholeJob<LogCall>{&log, messages("whole t" + std::to_string(t) + " ", kCallsPerThread), go, 0};
        threads.push_back(CreateThread(nullptr, 0, WholeJob<LogCall>::thread, &jobs[t], 0, nullptr));
    }
    SetEvent(go);
    WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);
    double sum = 0;
    for (int t = 0; t < kThreads; ++t) {
        CloseHandle(threads[t]);
        sum += jobs[t].microseconds / kCallsPerThread;
    }
    CloseHandle(go);
    result("info.8t.whole_mean_us", sum / kThreads);
}

// The info() cost runs: a warm-up, then 1 thread x 20,000 calls, then 8 threads x 5,000 calls
// released together. Prints info.1t.* and info.8t.*.
template <typename LogCall>
void runCostSeries(LogCall log) {
    TimedJob<LogCall> warm{&log, "warm ", kWarmUpCalls, nullptr, {}};
    warm.run();

    TimedJob<LogCall> single{&log, "single ", kSingleThreadCalls, nullptr, {}};
    single.run();
    reportCallTimes("info.1t", single.ticks);

    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<TimedJob<LogCall>> jobs(kThreads);
    std::vector<HANDLE> threads;
    for (int t = 0; t < kThreads; ++t) {
        jobs[t] = TimedJob<LogCall>{&log, "multi t" + std::to_string(t) + " ", kCallsPerThread, go, {}};
        HANDLE thread = CreateThread(nullptr, 0, TimedJob<LogCall>::thread, &jobs[t], 0, nullptr);
        if (thread == nullptr) {
            std::fprintf(stderr, "cannot start thread %d (%lu)\n", t, GetLastError());
            std::exit(2);
        }
        threads.push_back(thread);
    }
    SetEvent(go);
    WaitForMultipleObjects(kThreads, threads.data(), TRUE, INFINITE);
    std::vector<LONGLONG> all;
    for (int t = 0; t < kThreads; ++t) {
        CloseHandle(threads[t]);
        all.insert(all.end(), jobs[t].ticks.begin(), jobs[t].ticks.end());
    }
    CloseHandle(go);
    reportCallTimes("info.8t", all);
    runWholeSeries(log);
}

// Logs `count` records "<prefix><i>" and prints the working-set growth per record under `name`.
template <typename LogCall>
void runMemory(const std::string& name, int count, LogCall log) {
    std::vector<std::string> messages;
    messages.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) messages.push_back("pending " + std::to_string(i));
    const double before = workingSetBytes();
    const LONGLONG start = nowTicks();
    for (const std::string& message : messages) log(message);
    const double loggedUs = microsecondsSince(start);
    Sleep(200);
    const double after = workingSetBytes();
    std::printf("%s: working set %.0f -> %.0f bytes over %d records (logged in %.0f ms)\n", name.c_str(), before,
                after, count, loggedUs / 1000);
    result(name + ".records", count);
    result(name + ".bytes_before", before);
    result(name + ".bytes_after", after);
    result(name + ".log_ms", loggedUs / 1000);
}

// Ends the process at once: what a log library does at exit is not measured here, and waiting for
// its drain would only make the run longer.
[[noreturn]] inline void endNow(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    std::exit(code);
}

}  // namespace bench
}  // namespace gorse
