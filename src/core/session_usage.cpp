/*
 * Produces the session log and the once-per-version usage log. The session log is a "SESSION"
 * record with the common fields, queued on the main log queue. The usage log goes out only when
 * the host app's version differs from the one saved in the project folder, and only for service
 * zone 2. Its record carries usage fields and is appended to the usage queue's pending list. The
 * product name comes from the executable's version resource.
 */
#include "core/session_usage.h"

#include <windows.h>

#include <utility>
#include <vector>

#include "core/device_info.h"
#include "core/log_record.h"
#include "filter/log_settings.h"
#include "transport/storage.h"

namespace gorse {
namespace logger {

const char kUsageLogType[] = "sdk-audit";
const char kUsageLogBody[] = "Rimu Cloud SDK(windows) usage log.";

const char* usageProjectKey() { return GORSE_USAGE_PROJECT_KEY; }

void sendSessionLog() {
    GorseLoggerLogQueue& queue = GorseLoggerLogQueue::getInstance();
    LogRecord record;
    // Level 5 stores "NONE" as the log level.
    buildLogRecord(record, "SESSION", 5, "SESSION");
    addCommonFields(queue, "SESSION", record);
    enqueueRecord(queue, "SESSION", record);
}

void sendUsageLogIfNewVersion(GorseLoggerUsageLogQueue& queue, const std::string& logType, const std::string& body) {
    if (isAppVersionRecorded(queue)) return;
    sendUsageLog(queue, logType, body);
}

bool isAppVersionRecorded(GorseLoggerUsageLogQueue& queue) {
    const std::string appKey = queue.hostProjectKey();
    const std::string appVersion = queue.projectVersion();
    std::wstring folder;
    // Without the project folder the version cannot be remembered: the log counts as due.
    if (getProjectFolder(appKey, folder)) {
        if (readTextFile(folder + L"\\appversion.db") == appVersion) return true;
    }
    // The version is written before the send decision, so a run in another zone still marks this
    // version as recorded.
    writeAppVersionFile(appKey, appVersion);
    return false;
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
    // Holds the SDK's version; the host app's version goes under "appVersion".
    putField(record, "projectVersion", getSdkVersion());
    if (LogSettings::current()->applyGDPR) putField(record, "host", "127.0.0.1");
    putField(record, "appID", queue.hostProjectKey());
    putFieldW(record, "appName", getProductName());
    putField(record, "appVersion", queue.projectVersion());
    putField(record, "sdkFunction", "vantor");
    putField(record, "os", "Windows");
    putField(record, "osVersion", getOsName());
    putField(record, "deviceID", getDeviceId());
    putField(record, "sessionID", sessionId());
    putField(record, "countryCode", getCountryCode());
}

std::wstring getProductName() {
    std::vector<unsigned char> info;
    if (!readExecutableVersionBlock(info)) return std::wstring();

    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translation = nullptr;
    UINT translationSize = 0;
    // Only the first translation entry is used, and the size check makes sure one full entry is
    // present.
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                        &translationSize) ||
        translation == nullptr || translationSize < sizeof(Translation)) {
        return std::wstring();
    }

    wchar_t query[64] = {};
    // Each WORD is formatted as four hex digits. For example, language 0x0409 with code page
    // 0x04b0 gives the key "040904b0".
    wsprintfW(query, L"\\StringFileInfo\\%04x%04x\\%s", translation->language, translation->codePage, L"ProductName");
    wchar_t* value = nullptr;
    UINT valueLength = 0;
    if (!VerQueryValueW(info.data(), query, reinterpret_cast<void**>(&value), &valueLength) || value == nullptr) {
        return std::wstring();
    }
    // The length counts characters and may include the terminator; the text ends at the first NUL.
    std::wstring name(value, valueLength);
    size_t nul = name.find(L'\0');
    if (nul != std::wstring::npos) name.resize(nul);
    return name;
}

}  // namespace logger
}  // namespace gorse
