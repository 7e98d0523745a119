/*
 * Builds the wide-text key/value records sent to the collector. The build functions set the base
 * fields, and addCommonFields adds project, user, device and session fields from an Identity
 * snapshot. Narrow text is converted from the ANSI code page on the way in, and user keys pass
 * through toUserFieldKey so they cannot replace the library's own keys. The session id is made
 * once per process and is shared by every record.
 */
#include "record/log_record.h"

#include "platform/device_info.h"
#include "platform/text_convert.h"
#include "platform/uuid.h"
#include "record/field_keys.h"
#include "record/identity.h"

namespace gorse {
namespace logger {
namespace {

// Indexed by level number 0 to 5. levelFromName searches only the first five, so "NONE" or any
// unknown name maps to 5.
const char* const kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE"};

void writeBaseFields(LogRecord& record, const std::string& logType, const std::string& source, const std::string& level,
                     const std::wstring& body) {
    putField(record, "logType", logType);
    putField(record, "logSource", source);
    putField(record, "logLevel", level);
    putFieldW(record, "body", body);
    putField(record, "logVersion", "v2");
}

}  // namespace

std::string levelName(int level) {
    // An out-of-range level gives an empty logLevel value instead of an out-of-bounds read; for
    // example, level 7 yields "".
    if (level < 0 || level > 5) return std::string();
    return kLevelNames[level];
}

int levelFromName(const std::string& name) {
    for (int level = 0; level < 5; ++level) {
        if (name == kLevelNames[level]) return level;
    }
    return 5;
}

int levelOf(const LogRecord& record) {
    auto it = record.find("logLevel");
    // A record without logLevel counts as level 5, the same as NONE.
    if (it == record.end()) return 5;
    return levelFromName(wideToAcp(it->second));
}

void buildLogRecord(LogRecord& record, const std::string& logType, int level, const std::string& body) {
    writeBaseFields(record, logType, "gorse-logger", levelName(level), acpToWide(body));
}

void buildLogRecordW(LogRecord& record, const std::string& logType, int level, const std::wstring& body) {
    writeBaseFields(record, logType, "gorse-logger", levelName(level), body);
}

void buildUsageLogRecord(LogRecord& record, const std::string& logType, const std::string& body) {
    // Usage records get the source "real", a fixed INFO level and a "[Windows] " prefix on the
    // body, whatever logType says.
    writeBaseFields(record, logType, "real", "INFO", acpToWide("[Windows] " + body));
}

void addCommonFields(const Identity& identity, bool applyGDPR, const std::string& logType, LogRecord& record) {
    // Reads the device facts anew on each call; callers that already hold them use the overload
    // below.
    addCommonFields(identity, readDeviceFacts(), applyGDPR, logType, record);
}

void addCommonFields(const Identity& identity, const DeviceFacts& device, bool applyGDPR, const std::string& logType,
                     LogRecord& record) {
    putField(record, "projectName", identity.projectKey);
    putField(record, "projectVersion", identity.projectVersion);
    // With applyGDPR, host is set to a loopback address.
    if (applyGDPR) putField(record, "host", "127.0.0.1");
    if (!identity.userId.empty()) putFieldW(record, "UserID", identity.userId);
    // Reserved names in any letter case come out prefixed, so a user field cannot replace UserID
    // or the device fields written around it.
    for (const auto& field : identity.userFields) putUserField(record, field.first, field.second);
    putField(record, "DeviceID", device.deviceId);
    putField(record, "Platform", device.osName);
    putField(record, "SdkVersion", device.sdkVersion);
    putField(record, "SessionID", sessionId());
    // Only session and crash records carry the device model and the country code.
    if (logType == "SESSION" || logType == "CRASH") {
        putField(record, "DeviceModel", "Windows(PC)");
        putField(record, "CountryCode", device.countryCode);
    }
}

// Narrow values are ANSI code page text on purpose: docs/compatibility.md.
void putField(LogRecord& record, const std::string& key, const std::string& value) { record[key] = acpToWide(value); }

void putFieldW(LogRecord& record, const std::string& key, const std::wstring& value) { record[key] = value; }

void putUserField(LogRecord& record, const std::string& key, const std::wstring& value) {
    putFieldW(record, toUserFieldKey(key), value);
}

const std::string& sessionId() {
    // A function-local static is made exactly once even when the first log calls race.
    static const std::string id = createUuid();
    return id;
}

}  // namespace logger
}  // namespace gorse
