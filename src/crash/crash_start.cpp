// Starting the crash module at initialization, and the resend of reports that earlier processes
// left in the dump folder.
#include <windows.h>

#include <shlwapi.h>

#include "crash/crash_delivery.h"
#include "crash/crash_handlers.h"
#include "crash/crash_log.h"
#include "crash/crash_reporter.h"
#include "crash/reporter_launch.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/host_executable.h"
#include "platform/locks.h"
#include "platform/storage.h"
#include "platform/text_convert.h"
#include "record/identity.h"
#include "record/log_record.h"
#include "record/record_json.h"

namespace gorse {
namespace logger {
namespace {

bool endsWithDmp(const wchar_t* name) {
    size_t n = wcslen(name);
    return n > 4 && _wcsicmp(name + n - 4, L".dmp") == 0;
}

void deletePair(const std::wstring& dumpPath, const std::wstring& datPath) {
    DeleteFileW(dumpPath.c_str());
    DeleteFileW(datPath.c_str());
}

}  // namespace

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

void GorseLoggerCrashReporter::resendCrashReport() {
    std::wstring folder;
    if (!getDumpFolder(folder) || folder.empty()) return;
    WIN32_FIND_DATAW entry = {};
    HANDLE search = FindFirstFileW((folder + L"/*.dmp").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;

    // This process's own dump belongs to its crashing thread, which may be writing it right now.
    const std::wstring ownDump = acpToWide(sessionId()) + L".dmp";
    const std::string collectorUrl = currentIdentity()->collectorUrl;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) == 0) continue;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !endsWithDmp(entry.cFileName)) continue;
        if (_wcsicmp(entry.cFileName, ownDump.c_str()) == 0) continue;

        const std::wstring dumpPath = folder + L"/" + entry.cFileName;
        const std::wstring datPath = crashRecordPathFor(dumpPath);
        std::string base64;
        std::string errorText;
        if (!readFileAsBase64(dumpPath, base64, errorText)) {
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
        if (!recordFromJson(text, report)) {
            deletePair(dumpPath, datPath);
            continue;
        }
        report["resend"] = L"true";
        deliverCrashReport(std::move(report), base64, dumpPath, collectorUrl);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

}  // namespace logger
}  // namespace gorse
