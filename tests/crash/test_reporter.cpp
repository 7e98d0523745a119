// Stands in for the external crash reporter in the crash tests: records how it was started and
// whether the two report files were there, then exits without touching them.
//
// The record goes to the file named by GORSE_TEST_REPORTER_LOG as one JSON object:
// {"self": its own path, "commandLine": the raw line, "args": [argv as the runtime splits it],
//  "dumpExists": bool, "datExists": bool} (the dump being argv[3]).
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
    return 0;
}
