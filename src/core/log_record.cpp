/*
 * Builds log records as maps from narrow keys to UTF-16 values and turns them into JSON. A record
 * gets its base fields (type, source, level, body, version) from one of the build functions, and
 * addCommonFields adds project, user, device and session data. Narrow texts are taken as
 * ANSI-code-page bytes and widened on insertion, and recordToJson narrows everything back to
 * UTF-8. Level numbers and names convert both ways through one shared table.
 */
#include "core/log_record.h"

#include <json/json.h>

#include "api/key_rule.h"
#include "core/device_info.h"
#include "filter/log_settings.h"
#include "transport/file_helpers.h"
#include "transport/log_queue.h"
#include "transport/text_convert.h"

namespace gorse {
namespace logger {
namespace {

// Indexed by level number. Index 5, "NONE", is never matched by levelFromName, whose loop stops at
// 4.
const char* const kLevelNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE"};

// Tests byte by byte, so any byte of 0x80 or above makes the key non-ASCII.
bool isAscii(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Each of these keys is assigned rather than inserted, so calling a build function twice on one
// record replaces the earlier values.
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
    // Keeps the table index in range. For example, -1 or 6 gives an empty name, which is then
    // stored as an empty "logLevel".
    if (level < 0 || level > 5) return std::string();
    return kLevelNames[level];
}

int levelFromName(const std::string& name) {
    // Exact-case comparison: "info", "NONE" and unknown texts all fall through to 5.
    for (int level = 0; level < 5; ++level) {
        if (name == kLevelNames[level]) return level;
    }
    return 5;
}

int levelOf(const LogRecord& record) {
    auto it = record.find("logLevel");
    if (it == record.end()) return 5;
    // The stored value is UTF-16, so it is narrowed back to the ANSI code page before the name
    // lookup.
    return levelFromName(wideToAcp(it->second));
}

void buildLogRecord(LogRecord& record, const std::string& logType, int level, const std::string& body) {
    writeBaseFields(record, logType, "gorse-logger", levelName(level), acpToWide(body));
}

void buildLogRecordW(LogRecord& record, const std::string& logType, int level, const std::wstring& body) {
    writeBaseFields(record, logType, "gorse-logger", levelName(level), body);
}

void buildUsageLogRecord(LogRecord& record, const std::string& logType, const std::string& body) {
    writeBaseFields(record, logType, "real", "INFO", acpToWide("[Windows] " + body));
}

void addCommonFields(const QueueIdentity& identity, bool applyGDPR, const std::string& logType, LogRecord& record) {
    putField(record, "projectName", identity.projectKey);
    putField(record, "projectVersion", identity.projectVersion);
    // The loopback address is written only when the switch is on; otherwise this function writes
    // no "host" at all.
    if (applyGDPR) putField(record, "host", "127.0.0.1");
    if (!identity.userId.empty()) putFieldW(record, "UserID", identity.userId);
    // The device, platform, SDK and session fields are put after the user fields.
    for (const auto& field : identity.userFields) putUserField(record, field.first, field.second);
    putField(record, "DeviceID", getDeviceId());
    putField(record, "Platform", getOsName());
    putField(record, "SdkVersion", getSdkVersion());
    putField(record, "SessionID", sessionId());
    // Exact-case match, so "session" gets no model or country.
    if (logType == "SESSION" || logType == "CRASH") {
        putField(record, "DeviceModel", "Windows(PC)");
        putField(record, "CountryCode", getCountryCode());
    }
}

void addCommonFields(const LogQueueBase& queue, const std::string& logType, LogRecord& record) {
    // One snapshot: a setUserId or addUserField on another thread lands wholly before or after.
    QueueIdentity identity = queue.identity();
    addCommonFields(identity, LogSettings::current()->applyGDPR, logType, record);
}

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

std::string recordToJson(const LogRecord& record) {
    Json::Value root(Json::objectValue);
    for (const auto& entry : record) {
        if (entry.first == "handlerName") continue;
        // Keys put straight into a user-field map skip the key rule and may hold ANSI-code-page
        // bytes; copied raw they would make the whole bulk invalid UTF-8.
        std::string key = isAscii(entry.first) ? entry.first : acpToUtf8(entry.first);
        // A non-ASCII key whose conversion comes back empty is dropped instead of being written
        // under an empty key. A key that was already empty is still written.
        if (key.empty() && !entry.first.empty()) continue;
        // When two source keys convert to the same UTF-8 key, the one later in map order replaces
        // the earlier one.
        root[key] = Json::Value(wideToUtf8(entry.second));
    }
    return writeCompactJson(root);
}

}  // namespace logger
}  // namespace gorse
