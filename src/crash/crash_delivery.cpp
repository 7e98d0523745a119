#include "crash/crash_delivery.h"

#include <windows.h>

#include <atomic>
#include <memory>

#include "crash/crash_handlers.h"
#include "crash/crash_reporter.h"
#include "crash/reporter_launch.h"
#include "crash/report_claim.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "platform/text_convert.h"
#include "record/collector_post.h"
#include "record/identity.h"
#include "record/log_settings.h"
#include "record/record_json.h"

namespace gorse {
namespace logger {
namespace {

constexpr DWORD kFreshClaimWaitMs = 5000;

}  // namespace

namespace {

std::atomic<uint64_t> g_reportsSent{0};

}  // namespace

uint64_t crashReportsSent() { return g_reportsSent.load(std::memory_order_relaxed); }

HRESULT sendRecord(const std::string& url, const LogRecord& record) {
    return postToCollector(acpToWide(url), recordToJson(record), AnswerRule::VerdictDecides);
}

bool deliverCrashReport(LogRecord report, const std::string& dumpBase64, const std::wstring& dumpPath,
                        const std::string& collectorUrl) {
    report["dmpData"] = acpToWide(dumpBase64);
    if (sendRecord(collectorUrl, report) < 0) return false;
    g_reportsSent.fetch_add(1, std::memory_order_relaxed);
    DeleteFileW(dumpPath.c_str());
    DeleteFileW(crashRecordPathFor(dumpPath).c_str());
    return true;
}

void GorseLoggerCrashReporter::sendCrashReport(const std::string& message, const std::wstring& dumpPath,
                                               const LogRecord& record, const Identity& identity,
                                               const LogSettings& settings) {
    registered_.store(false);

    // Claimed before the ".dat" file exists and held through the post, or handed to the reporter:
    // no other process's resend may read or post the report meanwhile. Another resend holds the
    // claim only for a moment (it finds no ".dat" yet and lets go); should it stay taken, the
    // report is this process's own and goes on unclaimed.
    ReportClaim claim;
    claim.claimWithin(dumpPath, kFreshClaimWaitMs);

    LogRecord fields;
    GorseCrashCallback callback = nullptr;
    void* callbackData = nullptr;
    crashPathCopy(fields, callback, callbackData);
    if (callback != nullptr) callback(callbackData);

    const std::wstring datPath = crashRecordPathFor(dumpPath);
    if (!settings.crashEnable) {
        clearCrashFields();
        DeleteFileW(dumpPath.c_str());
        DeleteFileW(datPath.c_str());
        return;
    }

    // The crash log's own fields win over crash fields of the same key.
    for (const auto& entry : record) fields[entry.first] = entry.second;
    fields["body"] = acpToWide(message);
    setCrashStepLimit(kCrashStoreStepMs);
    const std::string stored = recordToJson(fields);
    writeTextFile(datPath, stored);

    std::string base64;
    std::string errorText;
    if (!readFileAsBase64(dumpPath, base64, errorText)) {
        clearCrashFields();
        return;
    }
    setCrashStepLimit((settings.exposeExternalCrashReporterUI ? kReporterWaitWithUiMs : kReporterWaitSilentMs) +
                      kCrashDeliveryGraceMs);
    if (!settings.crashSilenceMode && sendCrashByCrashReporter(dumpPath, identity, settings, &claim)) {
        // The reporter has the report now and decides what happens to the two files.
        clearCrashFields();
        return;
    }
    // The post's own deadline, for the record with the dump added; should the exchange not end by
    // then (a TLS handshake nobody answers runs on for good under Wine) the crash path is given
    // up and both files stay for the next start's resend.
    const size_t bodyBytes = stored.size() + base64.size();
    setCrashStepLimit(postDeadlineMs(bodyBytes > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(bodyBytes)) +
                      kCrashDeliveryGraceMs);
    if (deliverCrashReport(std::move(fields), base64, dumpPath, identity.collectorUrl)) clearCrashFields();
}

}  // namespace logger
}  // namespace gorse
