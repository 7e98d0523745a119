/*
 * Runs a crash program's host side: runHost reads the options file named in argv[1] into
 * g_options, installs the library's exception filter, terminate handler and SIGABRT handler, and
 * registers onCrash with g_options as its context. It then configures and initializes the logger,
 * logs the requested bodies, and either waits for the dump folder to empty and returns 0, or waits
 * for the go event and calls crash(). onCrash reports to the driver through files alone: copies of
 * the dumps in snapshotDir and one line per call in callbackLog. Exit codes tell the driver where
 * the host stopped: 11 for bad arguments or options, 10 when initialization fails, 12 when crash()
 * returns.
 */
#include "crash_host.h"

#include <shellapi.h>

#include <GorseLogger.h>
#include <json/json.h>

#include <signal.h>

#include <exception>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace gorse_crash_test {
namespace {

using namespace gorse::logger;
using gorse_test::fromUtf8;
using gorse_test::readBytes;

// One field per key of the options file, with the defaults the header lists.
struct HostOptions {
    std::string project;
    bool silence = true;
    bool exposeUi = false;
    std::map<std::string, std::string> crashFields;
    std::wstring callbackLog;
    std::wstring snapshotDir;
    std::wstring goEvent;
    bool waitResend = false;
    int recentLogs = 0;
    std::vector<std::string> logs;
};

// Global so that the address handed over as the crash callback's context is still valid on the
// crash thread.
HostOptions g_options;

bool loadOptions(const std::wstring& path, HostOptions& options) {
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    // A missing file reads as "", which fails to parse, so runHost returns 11.
    std::istringstream in(readBytes(path, std::string()));
    if (!Json::parseFromStream(builder, in, &root, &errors) || !root.isObject()) return false;
    options.project = root.get("project", "").asString();
    options.silence = root.get("silence", true).asBool();
    options.exposeUi = root.get("exposeUi", false).asBool();
    const Json::Value& fields = root["crashFields"];
    if (fields.isObject()) {
        for (const std::string& key : fields.getMemberNames()) options.crashFields[key] = fields[key].asString();
    }
    options.callbackLog = fromUtf8(root.get("callbackLog", "").asString());
    options.snapshotDir = fromUtf8(root.get("snapshotDir", "").asString());
    options.goEvent = fromUtf8(root.get("goEvent", "").asString());
    options.waitResend = root.get("waitResend", false).asBool();
    options.recentLogs = root.get("recentLogs", 0).asInt();
    // A missing "logs" member is null and iterates as empty.
    for (const Json::Value& body : root["logs"]) options.logs.push_back(body.asString());
    return true;
}

std::wstring dumpFolder() {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW ends in a backslash, so "C:\Temp\" gives "C:\Temp\vantor\dmpfile".
    return std::wstring(temp) + L"vantor\\dmpfile";
}

int countFiles(const std::wstring& pattern) {
    WIN32_FIND_DATAW entry;
    HANDLE find = FindFirstFileW(pattern.c_str(), &entry);
    // No match returns 0 without a handle to close.
    if (find == INVALID_HANDLE_VALUE) return 0;
    int n = 0;
    do {
        ++n;
    } while (FindNextFileW(find, &entry));
    FindClose(find);
    return n;
}

void appendLine(const std::wstring& path, const std::string& line) {
    // OPEN_ALWAYS creates the file on the first call, and FILE_APPEND_DATA puts every write after
    // the earlier lines.
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

// Runs on the crash path (the library's crash thread), between the dump and the ".dat" file.
void onCrash(void* context) {
    const HostOptions* options = static_cast<const HostOptions*>(context);
    const std::wstring folder = dumpFolder();
    // Dumps are copied here because delivery may delete them before the driver looks; FALSE lets a
    // later copy overwrite an earlier one.
    if (!options->snapshotDir.empty()) {
        WIN32_FIND_DATAW entry;
        HANDLE find = FindFirstFileW((folder + L"\\*.dmp").c_str(), &entry);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                CopyFileW((folder + L"\\" + entry.cFileName).c_str(),
                          (options->snapshotDir + L"\\" + entry.cFileName).c_str(), FALSE);
            } while (FindNextFileW(find, &entry));
            FindClose(find);
        }
    }
    if (!options->callbackLog.empty()) {
        // For example, "callback 1 0" when the dump exists but its ".dat" does not yet.
        std::string line = "callback " + std::to_string(countFiles(folder + L"\\*.dmp")) + " " +
                           std::to_string(countFiles(folder + L"\\*.dat")) + "\n";
        appendLine(options->callbackLog, line);
    }
}

void waitForResend() {
    const std::wstring pattern = dumpFolder() + L"\\*.dmp";
    // At most 600 polls of 100 ms, which is 60 s, ending early once no ".dmp" is left.
    for (int i = 0; i < 600 && countFiles(pattern) > 0; ++i) Sleep(100);
}

}  // namespace

HMODULE universalRuntime() { return LoadLibraryW(L"ucrtbase.dll"); }

int runHost(void (*crash)()) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    // 11: no options path or an options file that is not a JSON object.
    if (argv == nullptr || argc < 2 || !loadOptions(argv[1], g_options)) return 11;

    GorseLogger* logger = GetGorseLogger();
    // What an application does at start-up: the filter for the whole process, the C++ handlers
    // of its own runtime, and the previous filter saved for DestroyGorseLogger.
    logger->previousExceptionFilter = SetUnhandledExceptionFilter(&GetHandleException);
    std::set_terminate(GetHandleTerminateCall());
    logger->setPreviousAbortSignalHandler(signal(SIGABRT, GetHandleAbortSignal()));
    logger->setCrashCallback(&onCrash, &g_options);
    // Crash fields are added before initialize, as the header describes.
    for (const auto& field : g_options.crashFields) logger->addCrashField(field.first.c_str(), field.second.c_str());

    GorseLoggerConfiguration* config = GetGorseLoggerConfiguration();
    config->setProjectKey(g_options.project.c_str());
    config->setProjectVersion("1.0.0.0");
    config->setServiceZone(GORSE_SERVICE_ZONE_REAL);
    config->enableCrashReporter(true);
    config->enableCrashSilenceMode(g_options.silence);
    config->exposeExternalCrashReporterUI(g_options.exposeUi);
    config->setCrashRecentLogs(g_options.recentLogs);
    if (!logger->initialize(config)) return 10;
    logger->info("crash host ready");
    for (const std::string& body : g_options.logs) logger->warn(body.c_str());

    // This mode never crashes; it only lets the resend of earlier reports finish.
    if (g_options.waitResend) {
        waitForResend();
        return 0;
    }
    if (!g_options.goEvent.empty()) {
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, g_options.goEvent.c_str());
        // Opens the driver's event when it already exists, or creates it; after 60 s without a
        // signal, the host crashes anyway.
        if (go != nullptr) WaitForSingleObject(go, 60000);
    }
    if (crash != nullptr) crash();
    // Reached only when crash() returns, which the driver reads as a failed crash.
    return 12;
}

}  // namespace gorse_crash_test
