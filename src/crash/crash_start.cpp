// Starting the crash module at initialization, and the resend of reports that earlier processes
// left in the dump folder.
#include <windows.h>

#include <shlwapi.h>

#include "crash/crash_delivery.h"
#include "crash/crash_handlers.h"
#include "crash/crash_log.h"
#include "crash/crash_reporter.h"
#include "crash/report_claim.h"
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

// A dump without its ".dat" may belong to a process that is crashing right now (the record is
// written after the dump); only one this old was left by a process that died on the way.
// Orphan dumps kept 24 hours: departure: docs/compatibility.md
constexpr ULONGLONG kOrphanDumpAge = 24ULL * 60 * 60 * 10000000;  // 24 hours in 100 ns units

ULONGLONG fileTimeValue(const FILETIME& time) {
    return (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

bool olderThan(const FILETIME& written, ULONGLONG age) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG a = fileTimeValue(now), b = fileTimeValue(written);
    return a > b && a - b > age;
}

bool fileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// A dump that can never be sent: empty, or over the size the post carries. Any other read
// failure (the file is busy, a scanner holds it) may pass at a later attempt.
bool dumpCanNeverBeSent(const std::wstring& dumpPath) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(dumpPath.c_str(), GetFileExInfoStandard, &data)) return false;
    ULONGLONG size = (static_cast<ULONGLONG>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return size == 0 || size > static_cast<ULONGLONG>(kMaxBase64FileSize);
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
        identityAtStart_ = currentIdentity();
    }
    startCrashWorker();
    installStackOverflowHandler();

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
    HANDLE search = FindFirstFileW(dumpFolderEntryPath(folder, L"*.dmp").c_str(), &entry);
    if (search == INVALID_HANDLE_VALUE) return;

    // This process's own dump belongs to its crash path, which may be writing it right now.
    const std::wstring ownDump = dumpFileName(acpToWide(sessionId()));
    std::shared_ptr<const Identity> identity = currentIdentity();
    const std::wstring project = acpToWide(identity->projectKey);
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_ARCHIVE) == 0) continue;
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !endsWithDmp(entry.cFileName)) continue;
        if (_wcsicmp(entry.cFileName, ownDump.c_str()) == 0) continue;

        const std::wstring dumpPath = dumpFolderEntryPath(folder, entry.cFileName);
        const std::wstring datPath = crashRecordPathFor(dumpPath);
        // Nothing is read, posted or deleted without the claim: when another process holds it,
        // that process is delivering the report or its reporter is asking the user.
        ReportClaim claim;
        if (!claim.tryClaim(dumpPath)) continue;
        // A report file with a second name is not one this library wrote: posting it would send
        // whatever file the other name belongs to. Left alone, as crashReporter.exe leaves it,
        // and never deleted either, since the library cannot tell who else relies on that name.
        if (hasOtherHardLinks(dumpPath) || hasOtherHardLinks(datPath)) continue;
        if (!fileExists(datPath)) {
            if (olderThan(entry.ftLastWriteTime, kOrphanDumpAge)) DeleteFileW(dumpPath.c_str());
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
        // The folder is shared by every application under the account: a report goes only to
        // the collector of its own project, and waits for that application otherwise. One that
        // names no project belongs to none and can never be delivered.
        auto owner = report.find("projectName");
        if (owner == report.end() || owner->second.empty()) {
            deletePair(dumpPath, datPath);
            continue;
        }
        if (owner->second != project) continue;
        std::string base64;
        std::string errorText;
        if (!readFileAsBase64(dumpPath, base64, errorText)) {
            if (dumpCanNeverBeSent(dumpPath)) deletePair(dumpPath, datPath);
            continue;
        }
        report["resend"] = L"true";
        deliverCrashReport(std::move(report), base64, dumpPath, identity->collectorUrl);
    } while (FindNextFileW(search, &entry));
    FindClose(search);
}

}  // namespace logger
}  // namespace gorse
