// Helpers shared by the integration tests and their host program: a host process that links
// GorseLogger.dll, logs, and lets the development collector tell what arrived.
#pragma once

#include <windows.h>

#include <GorseLogger.h>

#include <string>
#include <vector>

namespace gorse {
namespace test {

// Fills the shared configuration: project key, version, zone, crash reporting off unless asked.
// The beta zone is the default: it sends no usage log, whose post would take a scripted answer.
gorse::logger::GorseLoggerConfiguration* configure(const std::string& projectKey,
                                                   const std::string& version = "1.0.0.1", int zone = 1,
                                                   bool crashReporter = false);

// Replaces the shared logger's implementation by moving a fresh logger into it: the replaced
// one drains its queues, stops and joins the sender. Records queued before the call arrive.
void shutDownLogger();

// "%TEMP%\vantor\<key>\failedlogs" as the library forms it (for plain keys).
std::wstring failedLogsFolder(const std::string& projectKey);

// Threads of this process that began in GorseLogger.dll.
int threadsStartedInLibrary();

// Polls `done` every 20 ms until it is true or `limitMs` passed: a hang guard, not a timing check.
template <typename Predicate>
bool waitUntil(Predicate done, DWORD limitMs = 30000) {
    DWORD start = GetTickCount();
    while (!done()) {
        if (GetTickCount() - start > limitMs) return done();
        Sleep(20);
    }
    return true;
}

}  // namespace test
}  // namespace gorse
