#include "integration/integration_support.h"

#include <winternl.h>

#include <tlhelp32.h>

#include <atomic>

namespace gorse {
namespace test {

using namespace gorse::logger;

std::string uniqueProjectKey(const std::string& label) {
    static std::atomic<int> counter{0};
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULARGE_INTEGER ticks;
    ticks.LowPart = now.dwLowDateTime;
    ticks.HighPart = now.dwHighDateTime;
    return "it-" + label + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(ticks.QuadPart / 10000 % 100000000) + "-" + std::to_string(counter++);
}

GorseLoggerConfiguration* configure(const std::string& projectKey, const std::string& version, int zone,
                                    bool crashReporter) {
    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    config->setProjectKey(projectKey.c_str());
    config->setProjectVersion(version.c_str());
    config->setServiceZone(static_cast<_GORSE_SERVICE_ZONE>(zone));
    config->enableCrashReporter(crashReporter);
    return config;
}

void shutDownLogger() { *GetGorseLogger() = GorseLogger(); }

std::wstring failedLogsFolder(const std::string& projectKey) {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    return std::wstring(temp) + L"vantor\\" + std::wstring(projectKey.begin(), projectKey.end()) + L"\\failedlogs";
}

std::vector<std::wstring> folderEntries(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::wstring name = data.cFileName;
        if (name != L"." && name != L"..") names.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

bool makeFolders(const std::wstring& folder) {
    for (size_t at = folder.find(L'\\', 3); at != std::wstring::npos; at = folder.find(L'\\', at + 1)) {
        CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
    }
    return CreateDirectoryW(folder.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS;
}

bool writeFileBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = bytes.empty() || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

std::string readFileBytes(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string bytes;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) bytes.append(buffer, read);
    CloseHandle(file);
    return bytes;
}

void emptyFolder(const std::wstring& folder) {
    for (const std::wstring& name : folderEntries(folder)) DeleteFileW((folder + L"\\" + name).c_str());
}

int threadsStartedInLibrary() {
    HMODULE library = GetModuleHandleW(L"GorseLogger.dll");
    using QueryThread = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    auto query = reinterpret_cast<QueryThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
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
        if (query(thread, kThreadQuerySetWin32StartAddress, &start, sizeof(start), nullptr) == 0) {
            MEMORY_BASIC_INFORMATION info;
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
