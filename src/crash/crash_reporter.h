// The process-wide crash module: the application's crash fields and crash callback, the delivery
// of a crash report (external reporter program or the library's own post) and the resend of
// reports an earlier process left behind. Made on first use and never destroyed, because a
// crashing thread may reach it while the process is going down.
//
// Not to be taken for crashReporter.exe (tools/crash_reporter), the external program a report may
// be handed to: this class is the crash module inside the DLL. Its name is kept as it has always
// been known.
//
// Its members are implemented by job: state (crash_reporter.cpp), delivery (crash_delivery.cpp),
// the external reporter (reporter_launch.cpp), start and resend (crash_start.cpp).
#pragma once

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "record/types.h"

namespace gorse {
namespace logger {

struct Identity;
struct LogSettings;
class ReportClaim;

using GorseCrashCallback = void (*)(void*);

class GorseLoggerCrashReporter {
public:
    static GorseLoggerCrashReporter& instance();

    GorseLoggerCrashReporter(const GorseLoggerCrashReporter&) = delete;
    GorseLoggerCrashReporter& operator=(const GorseLoggerCrashReporter&) = delete;

    // Replaces the callback and its context; both may be null. Any thread, any time.
    void setCrashCallback(GorseCrashCallback callback, void* data);
    // The callback and context set last, read as one pair.
    void crashCallback(GorseCrashCallback& callback, void*& data) const;

    // Stores value under toUserFieldKey(key), replacing an earlier value; empty values are kept.
    // The caller has already checked the key rule.
    void addCrashField(const std::string& key, const std::wstring& value);
    // A consistent copy of the crash fields.
    LogRecord crashFieldsCopy() const;
    void clearCrashFields();

    // Path of the external crash reporter program; start() resolves it against the folder of the
    // host executable.
    std::wstring reporterPath() const;

    // Initialization, once per start with crash reporting enabled: finds the reporter, keeps a
    // copy of the identity for the crash path, starts the crash worker and the stack overflow
    // handler, registers the crash log composer as the post-dump callback and resends old
    // reports on a thread of its own (on the calling thread when no thread can be made). Always
    // true.
    bool start();
    // Clears the started mark so that a later start() registers again (logger shutdown).
    void resetRegistration();
    bool isRegistered() const { return registered_.load(); }
    // Waits up to `milliseconds` for the resend thread of the last start(); true when none runs.
    bool waitForResend(DWORD milliseconds);

    // The crash path (crash worker or crashing thread), once per crash: claim, callback, ".dat"
    // file, delivery. record is the composed crash log; identity and settings were read once,
    // with a bounded wait, by the composer.
    void sendCrashReport(const std::string& message, const std::wstring& dumpPath, const LogRecord& record,
                         const Identity& identity, const LogSettings& settings);
    // True when the external reporter was started; it then has the report, whether it ended in
    // time or not.
    bool sendCrashByCrashReporter(const std::wstring& dumpPath, const Identity& identity, const LogSettings& settings,
                                  ReportClaim* claim);
    // Starts the reporter with its five arguments, handing it the claim when one is given (else
    // the reporter takes the claim itself), and waits for it at most kReporterWaitWithUiMs or
    // kReporterWaitSilentMs (reporter_launch.h). True when it was started.
    static bool launchCrashReporter(const std::wstring& exePath, const std::string& collectorUrl, bool exposeUi,
                                    const std::wstring& dumpPath, const std::string& projectKey,
                                    ReportClaim* claim = nullptr);

    // Delivers, with "resend" "true", the reports in the dump folder that belong to the running
    // project, each under its claim, and deletes what was delivered or can never be: see
    // crash_start.cpp for the rules. Any thread.
    void resendCrashReport();

    // The identity the crash path uses when the published one stays locked (a fault inside a
    // publish): the one in force at the last start(), or null. Bounded wait.
    std::shared_ptr<const Identity> identityAtStart() const;

private:
    GorseLoggerCrashReporter();
    static DWORD WINAPI resendThreadProc(void* parameter);
    // The crash path must not hang on a lock its own thread left taken (a fault inside
    // addCrashField): it waits a bounded time and goes on without the guarded data.
    bool crashPathCopy(LogRecord& fields, GorseCrashCallback& callback, void*& data) const;

    // Guards every member below; held only for copies, never across a call out.
    mutable SRWLOCK lock_;
    std::wstring reporterPath_;
    LogRecord crashFields_;
    GorseCrashCallback crashCallback_ = nullptr;
    void* crashCallbackData_ = nullptr;
    HANDLE resendThread_ = nullptr;
    std::shared_ptr<const Identity> identityAtStart_;

    std::atomic<bool> registered_{false};
};

}  // namespace logger
}  // namespace gorse
