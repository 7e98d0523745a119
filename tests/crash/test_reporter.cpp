// Stands in for the external crash reporter in the crash tests: records how it was started and
// whether the two report files were there, then exits without touching them.
//
// The record goes to the file named by GORSE_TEST_REPORTER_LOG as one JSON object:
// {"self": its own path, "commandLine": the raw line, "args": [argv as the runtime splits it],
//  "dumpExists": bool, "datExists": bool (the dump being argv[3]), "claimInherited": whether
//  GORSE_CRASH_REPORT_CLAIM names an open file handle of this process, "claimOthersBlocked":
//  whether a fresh open of "<dump>.lock" fails meanwhile}.
// With GORSE_TEST_REPORTER_SLEEP_MS set it then sleeps that long and writes "<log>.done": a
// reporter that outlives the crashed process's wait.
#include <windows.h>

#include <shellapi.h>

#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>

#include "support/test_files.h"

using gorse_test::exists;
using gorse_test::toUtf8;

int main() {
    wchar_t logPath[32768] = {};
    if (GetEnvironmentVariableW(L"GORSE_TEST_REPORTER_LOG", logPath, 32768) == 0) return 2;
    wchar_t self[32768] = {};
    GetModuleFileNameW(nullptr, self, 32768);

    Json::Value root(Json::objectValue);
    root["self"] = toUtf8(self);
    root["commandLine"] = toUtf8(GetCommandLineW());
    root["args"] = Json::Value(Json::arrayValue);
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    for (int i = 0; argv != nullptr && i < argc; ++i) root["args"].append(toUtf8(argv[i]));
    bool dumpExists = argv != nullptr && argc > 3 && exists(argv[3]);
    bool datExists = argv != nullptr && argc > 3 && exists(std::wstring(argv[3]) + L".dat");
    root["dumpExists"] = dumpExists;
    root["datExists"] = datExists;
    wchar_t claimText[32] = {};
    bool claimInherited = false;
    if (GetEnvironmentVariableW(L"GORSE_CRASH_REPORT_CLAIM", claimText, 32) > 0) {
        HANDLE claim = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(wcstoull(claimText, nullptr, 10)));
        claimInherited = GetFileType(claim) == FILE_TYPE_DISK;
    }
    root["claimInherited"] = claimInherited;
    bool blocked = false;
    if (argv != nullptr && argc > 3) {
        HANDLE other = CreateFileW((std::wstring(argv[3]) + L".lock").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                   OPEN_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        blocked = other == INVALID_HANDLE_VALUE;
        if (other != INVALID_HANDLE_VALUE) CloseHandle(other);
    }
    root["claimOthersBlocked"] = blocked;
    if (argv != nullptr) LocalFree(argv);

    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    std::string text = Json::writeString(builder, root);
    HANDLE file = CreateFileW(logPath, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 3;
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);

    wchar_t sleepText[32] = {};
    if (GetEnvironmentVariableW(L"GORSE_TEST_REPORTER_SLEEP_MS", sleepText, 32) > 0) {
        Sleep(static_cast<DWORD>(wcstoul(sleepText, nullptr, 10)));
        HANDLE done = CreateFileW((std::wstring(logPath) + L".done").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (done != INVALID_HANDLE_VALUE) CloseHandle(done);
    }
    return 0;
}
