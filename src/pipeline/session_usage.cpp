/*
 * Builds the library's own session and usage records at initialization. The session record gets
 * the common identity fields and goes to the capture path, after which the sender thread is woken.
 * The usage record is gated first by the application-version file, then by the service zone, and
 * is filled with usage fields. It is appended straight to the usage queue's pending list. In
 * sendUsageLogIfNewVersion the version file is rewritten before sendUsageLog runs, so the file
 * changes even when the zone check then appends nothing.
 */
#include "pipeline/session_usage.h"

#include <time.h>

#include <memory>
#include <utility>

#include "pipeline/capture.h"
#include "pipeline/log_queue.h"
#include "platform/clock.h"
#include "platform/device_info.h"
#include "platform/host_executable.h"
#include "platform/storage.h"
#include "record/identity.h"
#include "record/log_record.h"
#include "record/log_settings.h"

namespace gorse {
namespace logger {

const char kUsageLogType[] = "sdk-audit";
const char kUsageLogBody[] = "Rimu Cloud SDK(windows) usage log.";

const char* usageProjectKey() { return GORSE_USAGE_PROJECT_KEY; }

void sendSessionLog() {
    // The record is owned here until the capture path takes it. release() runs only on Taken, so
    // any other result frees the record when the function returns.
    std::unique_ptr<LogRecord> record(new LogRecord());
    buildLogRecord(*record, "SESSION", 5, "SESSION");
    addCommonFields(*currentIdentity(), LogSettings::current()->applyGDPR, "SESSION", *record);
    CaptureRequest request;
    request.kind = CaptureSlot::Record;
    request.timeSeconds = unixTimeSeconds();
    request.record = record.get();
    // Filtered on the sender thread like every log, with the settings it fetches first.
    if (captureCall(request) == CaptureResult::Taken) {
        record.release();
        // The wake comes after captureCall has handed over the record, so the woken sender can
        // find it.
        senderWake().notify();
    }
}

void sendUsageLogIfNewVersion(GorseLoggerUsageLogQueue& queue, const std::string& logType, const std::string& body) {
    if (!recordNewAppVersion(queue)) return;
    sendUsageLog(queue, logType, body);
}

// Rewritten before the usage log is sent, delivered or not: kept on purpose: docs/compatibility.md
bool recordNewAppVersion(GorseLoggerUsageLogQueue& queue) {
    const std::string appKey = queue.hostProjectKey();
    const std::string appVersion = queue.projectVersion();
    // Without the project folder the version cannot be remembered: the log counts as due.
    if (readAppVersionFile(appKey) == appVersion) return false;
    // The write result is ignored, so a failed write leaves the old content, and the log counts as
    // due again on the next initialization.
    writeAppVersionFile(appKey, appVersion);
    return true;
}

void sendUsageLog(GorseLoggerUsageLogQueue& queue, const std::string& logType, const std::string& body) {
    if (queue.serviceZone() != 2) return;  // alpha and beta never report usage
    LogRecord record;
    buildUsageLogRecord(record, logType, body);
    addUsageFields(queue, record);
    queue.appendPending(std::move(record));
}

void addUsageFields(const GorseLoggerUsageLogQueue& queue, LogRecord& record) {
    putField(record, "projectName", queue.projectKey());
    putField(record, "projectVersion", getSdkVersion());
    // "host" is set to the loopback address only under GDPR; otherwise this function adds no
    // "host" field.
    if (LogSettings::current()->applyGDPR) putField(record, "host", "127.0.0.1");
    putField(record, "appID", queue.hostProjectKey());
    putFieldW(record, "appName", executableProductName());
    putField(record, "appVersion", queue.projectVersion());
    putField(record, "sdkFunction", "vantor");
    putField(record, "os", "Windows");
    putField(record, "osVersion", getOsName());
    putField(record, "deviceID", getDeviceId());
    putField(record, "sessionID", sessionId());
    putField(record, "countryCode", getCountryCode());
}

}  // namespace logger
}  // namespace gorse
