// A host application for the integration tests that need more than one process or a process of
// their own: it initializes GorseLogger.dll from its command line, logs, shuts the logger down
// (which delivers what is queued) and exits.
//
//   integration_host usage  <project key> <version> <zone>
//       initializes and shuts down: the usage log is due or not.
//   integration_host log <project key> <version> <zone> <message> [drain]
//       initializes, logs the message once and shuts down: delivered, or stored as a failed bulk.
//       With "drain" it first waits (up to 30 s) until the failed-log store is empty: stored bulks
//       come back one per delivered bulk while the logger runs.
//   integration_host stress <project key> <threads> <logs per thread>
//       logs "<key> t<thread> n<index>" from each thread at once, prints "logged", and shuts
//       down once a line arrives on its standard input (or it closes): the driver decides when
//       the backlog has left.
//   integration_host exit <project key> <count> now|later
//       logs "<key> exit <i>" count times and returns from main without a flush or a shutdown:
//       "now" right away (the sender is absorbing, filtering or writing JSON), "later" after
//       300 ms (the sender is inside a post the collector holds). What the process took in must
//       reach the failed-log store through the exit spill.
//
// Exit code 0 on success, 2 when initialization failed, 3 on bad arguments.
#include <windows.h>

#include <GorseLogger.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "integration/integration_support.h"

using namespace gorse::logger;
using namespace gorse::test;

namespace {

struct StressJob {
    std::string key;
    int thread = 0;
    int count = 0;
    HANDLE go = nullptr;
};

DWORD WINAPI stressThread(LPVOID parameter) {
    StressJob* job = static_cast<StressJob*>(parameter);
    WaitForSingleObject(job->go, INFINITE);
    GorseLogger* logger = GetGorseLogger();
    std::string prefix = job->key + " t" + std::to_string(job->thread) + " n";
    for (int i = 0; i < job->count; ++i) logger->info((prefix + std::to_string(i)).c_str());
    return 0;
}

int runStress(const std::string& key, int threads, int count) {
    if (!GetGorseLogger()->initialize(configure(key))) return 2;
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<StressJob> jobs(static_cast<size_t>(threads));
    std::vector<HANDLE> handles;
    for (int t = 0; t < threads; ++t) {
        jobs[t] = StressJob{key, t, count, go};
        handles.push_back(CreateThread(nullptr, 0, stressThread, &jobs[t], 0, nullptr));
    }
    SetEvent(go);
    WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, INFINITE);
    for (HANDLE h : handles) CloseHandle(h);
    CloseHandle(go);
    std::printf("logged\n");
    std::fflush(stdout);
    std::getchar();
    shutDownLogger();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 4 && args[0] == "usage") {
        if (!GetGorseLogger()->initialize(configure(args[1], args[2], std::atoi(args[3].c_str())))) return 2;
        shutDownLogger();
        return 0;
    }
    if ((args.size() == 5 || (args.size() == 6 && args[5] == "drain")) && args[0] == "log") {
        if (!GetGorseLogger()->initialize(configure(args[1], args[2], std::atoi(args[3].c_str())))) return 2;
        GetGorseLogger()->info(args[4].c_str());
        if (args.size() == 6) {
            const std::wstring pattern = failedLogsFolder(args[1]) + L"\\*";
            waitUntil([&] {
                WIN32_FIND_DATAW entry;
                HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
                if (find == INVALID_HANDLE_VALUE) return true;
                bool empty = true;
                do {
                    if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) empty = false;
                } while (empty && FindNextFileW(find, &entry));
                FindClose(find);
                return empty;
            });
        }
        shutDownLogger();
        return 0;
    }
    if (args.size() == 4 && args[0] == "exit" && (args[3] == "now" || args[3] == "later")) {
        if (!GetGorseLogger()->initialize(configure(args[1]))) return 2;
        GorseLogger* logger = GetGorseLogger();
        const int count = std::atoi(args[2].c_str());
        for (int i = 0; i < count; ++i) logger->info((args[1] + " exit " + std::to_string(i)).c_str());
        if (args[3] == "later") Sleep(300);
        return 0;
    }
    if (args.size() == 4 && args[0] == "stress") {
        return runStress(args[1], std::atoi(args[2].c_str()), std::atoi(args[3].c_str()));
    }
    return 3;
}
