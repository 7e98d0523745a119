/*
 * Carries out the helpers the integration host and tests share. configure fills the process-wide
 * configuration object and hands it back for initialize. shutDownLogger ends the shared logger by
 * move-assigning a default-constructed one over it. failedLogsFolder rebuilds the store path the
 * library uses. threadsStartedInLibrary walks every thread of the process and counts those whose
 * start address falls inside GorseLogger.dll's image.
 */
#include "integration/integration_support.h"

#include <winternl.h>

#include <tlhelp32.h>

namespace gorse {
namespace test {

using namespace gorse::logger;

GorseLoggerConfiguration* configure(const std::string& projectKey, const std::string& version, int zone,
                                    bool crashReporter) {
    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    config->setProjectKey(projectKey.c_str());
    config->setProjectVersion(version.c_str());
    // The integer is cast unchecked, so the callers' 1 (beta, the default) and 2 (production, in
    // the usage runs) reach the library as they are.
    config->setServiceZone(static_cast<_GORSE_SERVICE_ZONE>(zone));
    config->enableCrashReporter(crashReporter);
    return config;
}

void shutDownLogger() { *GetGorseLogger() = GorseLogger(); }

std::wstring failedLogsFolder(const std::string& projectKey) {
    wchar_t temp[MAX_PATH + 1] = {};
    // GetTempPathW returns the folder with a trailing backslash, so "vantor" is appended without a
    // separator.
    GetTempPathW(MAX_PATH + 1, temp);
    return std::wstring(temp) + L"vantor\\" + std::wstring(projectKey.begin(), projectKey.end()) + L"\\failedlogs";
}

int threadsStartedInLibrary() {
    HMODULE library = GetModuleHandleW(L"GorseLogger.dll");
    using QueryThread = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    // NtQueryInformationThread is looked up at run time in ntdll.dll rather than linked.
    auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
    // -1, not 0, when the library is not loaded or the query is unavailable, so callers can tell
    // "cannot count" from "no threads".
    if (library == nullptr || query == nullptr) return -1;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    const ULONG kThreadQuerySetWin32StartAddress = 9;
    int count = 0;
    THREADENTRY32 entry;
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
        HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, entry.th32ThreadID);
        if (thread == nullptr) continue;
        void* start = nullptr;
        // Status 0 is success.
        if (query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof(start), nullptr) == 0) {
            MEMORY_BASIC_INFORMATION info;
            // A start address inside the DLL lies in a region whose allocation base is the module
            // handle.
            if (start != nullptr && VirtualQuery(start, &info, sizeof(info)) != 0 &&
                info.AllocationBase == reinterpret_cast<void*>(library)) {
                ++count;
            }
        }
        CloseHandle(thread);
    }
    CloseHandle(snapshot);
    return count;
}

}  // namespace test
}  // namespace gorse
