#include "crash/crash_reporter.h"

#include <shlwapi.h>

#include <memory>

#include "api/key_rule.h"
#include "core/log_record.h"
#include "crash/crash_handlers.h"
#include "crash/crash_log.h"
#include "filter/log_settings.h"
#include "pipeline/delivery_stats.h"
#include "transport/file_helpers.h"
#include "transport/http_client.h"
#include "transport/log_queue.h"
#include "transport/log_sender.h"
#include "transport/storage.h"
#include "transport/text_convert.h"
#include "transport/win_locks.h"

namespace gorse {
namespace logger {

const wchar_t kCrashReporterName[] = L"crashReporter.exe";

namespace {

// Other threads hold the lock only for a copy; a lock still taken after this long was left taken
// by the crashing thread itself.
constexpr int kCrashPathLockTries = 200;
constexpr DWORD kCrashPathLockPauseMs = 10;

bool tryExclusive(SRWLOCK* lock) {
    for (int i = 0; i < kCrashPathLockTries; ++i) {
        if (TryAcquireSRWLockExclusive(lock)) return true;
        Sleep(kCrashPathLockPauseMs);
    }
    return false;
}

bool endsWithDmp(const wchar_t* name) {
    size_t n = wcslen(name);
    return n > 4 && _wcsicmp(name + n - 4, L".dmp") == 0;
}

std::wstring fullPath(const std::wstring& path) {
    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring out(needed, L'\0');
    DWORD n = GetFullPathNameW(path.c_str(), needed, &out[0], nullptr);
    if (n == 0 || n >= needed) return path;
    out.resize(n);
    return out;
}

void deletePair(const std::wstring& dumpPath, const std::wstring& datPath) {
    DeleteFileW(dumpPath.c_str());
    DeleteFileW(datPath.c_str());
}

}  // namespace

GorseLoggerCrashReporter::GorseLoggerCrashReporter() {
    InitializeSRWLock(&lock_);
    // Beside the host executable until start() looks further; never a bare name, which would
    // resolve against the current folder.
    std::vector<std::wstring> candidates = reporterPathCandidates(hostExecutableFolder());
    if (!candidates.empty()) reporterPath_ = candidates.front();
}

GorseLoggerCrashReporter& GorseLoggerCrashReporter::instance() {
    static GorseLoggerCrashReporter* instance = new GorseLoggerCrashReporter();
    return *instance;
}

void GorseLoggerCrashReporter::setCrashCallback(GorseCrashCallback callback, void* data) {
    ExclusiveLock guard(&lock_);
    crashCallback_ = callback;
    crashCallbackData_ = data;
}

void GorseLoggerCrashReporter::crashCallback(GorseCrashCallback& callback, void*& data) const {
    SharedLock guard(&lock_);
    callback = crashCallback_;
    data = crashCallbackData_;
}

void GorseLoggerCrashReporter::addCrashField(const std::string& key, const std::wstring& value) {
    std::string field = toUserFieldKey(key);
    ExclusiveLock guard(&lock_);
    crashFields_[field] = value;
}

LogRecord GorseLoggerCrashReporter::crashFieldsCopy() const {
    SharedLock guard(&lock_);
    return crashFields_;
}

void GorseLoggerCrashReporter::clearCrashFields() {
    if (!tryExclusive(&lock_)) return;
    crashFields_.clear();
    ReleaseSRWLockExclusive(&lock_);
}

std::wstring GorseLoggerCrashReporter::reporterPath() const {
    SharedLock guard(&lock_);
    return reporterPath_;
}

bool GorseLoggerCrashReporter::crashPathCopy(LogRecord& fields, GorseCrashCallback& callback, void*& data) const {
    if (!tryExclusive(&lock_)) return false;
    fields = crashFields_;
    callback = crashCallback_;
    data = crashCallbackData_;
    ReleaseSRWLockExclusive(&lock_);
    return true;
}

std::wstring hostExecutableFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return std::wstring();
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        if (path.size() >= 32768) return std::wstring();
        path.resize(path.size() * 2);
    }
    size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return std::wstring();
    return path.substr(0, slash);
}

std::vector<std::wstring> reporterPathCandidates(const std::wstring& exeFolder) {
    if (exeFolder.empty()) return {};
    const std::wstring name(kCrashReporterName);
    return {fullPath(exeFolder + L"\\" + name), fullPath(exeFolder + L"\\..\\" + name),
            fullPath(exeFolder + L"\\..\\..\\" + name)};
}

bool GorseLoggerCrashReporter::start() {
    // Relative names would resolve against whatever folder the host was started from, and a
    // program planted there would run with the crash report. The host executable's folder is
    // where the application ships the reporter.
    std::vector<std::wstring> candidates = reporterPathCandidates(hostExecutableFolder());
    std::wstring chosen;  // empty: no reporter, the library posts by itself
    for (const std::wstring& candidate : candidates) {
        chosen = candidate;
        if (PathFileExistsW(candidate.c_str())) break;
    }
    {
        ExclusiveLock guard(&lock_);
        reporterPath_ = chosen;
    }

    bool expected = false;
    if (registered_.compare_exchange_strong(expected, true)) setMinidumpCallback(&composeCrashLog);

    HANDLE thread = CreateThread(nullptr, 0, &GorseLoggerCrashReporter::resendThreadProc, this, 0, nullptr);
    HANDLE previous = nullptr;
    {
        ExclusiveLock guard(&lock_);
        previous = resendThread_;
        resendThread_ = thread;
    }
    if (previous != nullptr) CloseHandle(previous);
    if (thread == nullptr) resendCrashReport();
    return true;
}

void GorseLoggerCrashReporter::resetRegistration() { registered_.store(false); }

bool GorseLoggerCrashReporter::waitForResend(DWORD milliseconds) {
    HANDLE thread = nullptr;
    {
        SharedLock guard(&lock_);
        if (resendThread_ == nullptr) return true;
        if (!DuplicateHandle(GetCurrentProcess(), resendThread_, GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE, 0)) {
            return false;
        }
    }
    bool done = WaitForSingleObject(thread, milliseconds) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return done;
}

DWORD WINAPI GorseLoggerCrashReporter::resendThreadProc(void* parameter) {
    // Nothing may escape a thread procedure; a resend that fails waits for the next start.
    try {
        static_cast<GorseLoggerCrashReporter*>(parameter)->resendCrashReport();
    } catch (...) {
    }
    return 0;
}

void GorseLoggerCrashReporter::sendCrashReport(const std::string& message, const std::string& dumpPath,
                                               const LogRecord& record) {
    registered_.store(false);

    LogRecord fields;
    GorseCrashCallback callback = nullptr;
    void* callbackData = nullptr;
    crashPathCopy(fields, callback, callbackData);
    if (callback != nullptr) callback(callbackData);

    const std::string datPath = dumpPath + ".dat";
    std::shared_ptr<const LogSettings> settings = LogSettings::current();
    if (!settings->crashEnable) {
        clearCrashFields();
        DeleteFileA(dumpPath.c_str());
        DeleteFileA(datPath.c_str());
        return;
    }

    // The crash log's own fields win over crash fields of the same key.
    for (const auto& entry : record) fields[entry.first] = entry.second;
    fields["body"] = acpToWide(message);
    std::string text;
    mapToJson(fields, text);
    writeTextFile(datPath, text);

    std::string base64;
    std::string errorText;
    if (!readFileAsBase64(dumpPath, base64, errorText)) {
        clearCrashFields();
        return;
    }
    if (!settings->crashSilenceMode && sendCrashByCrashReporter(dumpPath)) {
        // The reporter has the report now and decides what happens to the two files.
        clearCrashFields();
        return;
    }
    fields["dmpData"] = acpToWide(base64);
    HRESULT result = sendRecord(GorseLoggerLogSender::getInstance().collectorUrl(), fields);
    if (result >= 0) {
        noteCrashReportSent();
        clearCrashFields();
        DeleteFileA(dumpPath.c_str());
        DeleteFileA(datPath.c_str());
    }
}

bool GorseLoggerCrashReporter::sendCrashByCrashReporter(const std::string& dumpPath) {
    std::wstring exePath = reporterPath();
    if (exePath.empty() || !PathFileExistsW(exePath.c_str())) return false;
    std::string collectorUrl = GorseLoggerLogSender::getInstance().collectorUrl();
    std::string projectKey = GorseLoggerLogQueue::getInstance().projectKey();
    return launchCrashReporter(exePath, collectorUrl, LogSettings::current()->exposeExternalCrashReporterUI, dumpPath,
                               projectKey);
}

std::wstring quoteCommandLineArgument(const std::wstring& argument) {
    std::wstring out(1, L'"');
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only right before a quotation mark.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        out += c;
        backslashes = 0;
    }
    // Trailing backslashes sit before the closing quotation mark.
    out.append(2 * backslashes, L'\\');
    out += L"\" ";
    return out;
}

std::wstring buildReporterCommandLine(const std::wstring& exePath, const std::string& collectorUrl, bool exposeUi,
                                      const std::string& dumpPath, const std::string& projectKey) {
    // Quoted after the conversion: in a double-byte code page the second byte of a character may
    // be 0x5C, which is no backslash once converted.
    std::wstring line = quoteCommandLineArgument(exePath);
    line += quoteCommandLineArgument(acpToWide(collectorUrl));
    line += quoteCommandLineArgument(exposeUi ? L"1" : L"0");
    line += quoteCommandLineArgument(acpToWide(dumpPath));
    line += quoteCommandLineArgument(acpToWide(projectKey));
    return line;
}

bool GorseLoggerCrashReporter::launchCrashReporter(const std::wstring& exePath, const std::string& collectorUrl,
                                                   bool exposeUi, const std::string& dumpPath,
                                                   const std::string& projectKey) {
    std::wstring line = buildReporterCommandLine(exePath, collectorUrl, exposeUi, dumpPath, projectKey);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(exePath.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

void GorseLoggerCrashReporter::resendCrashReport() {
    std::wstring folder;
    if (!getDumpFolder(folder) || folder.empty()) return;
    WIN32_FIND_DATAW entry = {};
    HANDLE search = FindFirstFileW((folder + L"/*.dmp").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;

    // This process's own dump belongs to its crashing thread, which may be writing it right now.
    const std::wstring ownDump = acpToWide(sessionId()) + L".dmp";
    const std::string collectorUrl = GorseLoggerLogSender::getInstance().collectorUrl();
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) == 0) continue;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !endsWithDmp(entry.cFileName)) continue;
        if (_wcsicmp(entry.cFileName, ownDump.c_str()) == 0) continue;

        const std::wstring dumpPath = folder + L"/" + entry.cFileName;
        const std::wstring datPath = dumpPath + L".dat";
        std::string base64;
        std::string errorText;
        if (!readFileAsBase64(wideToAcp(dumpPath), base64, errorText)) {
            deletePair(dumpPath, datPath);
            continue;
        }
        std::string text = readTextFile(datPath);
        if (text.empty()) {
            deletePair(dumpPath, datPath);
            continue;
        }
        // A record of its own for every dump: the application's crash fields stay untouched, and
        // a stored crash log that is not an object of plain values is dropped instead of being
        // sent with what an earlier entry left behind.
        LogRecord report;
        if (!jsonToMap(text, report)) {
            deletePair(dumpPath, datPath);
            continue;
        }
        report["dmpData"] = acpToWide(base64);
        report["resend"] = L"true";
        if (sendRecord(collectorUrl, report) >= 0) {
            noteCrashReportSent();
            deletePair(dumpPath, datPath);
        }
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

}  // namespace logger
}  // namespace gorse
