// Building log records: the base fields, the common fields every record carries, user fields under
// rewritten keys, level names and the process's session identifier. Nothing here keeps state
// besides the session id; any thread.
#pragma once

#include <string>

#include "record/types.h"

namespace gorse {
namespace logger {

struct DeviceFacts;
struct Identity;

// "DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE" for 0 to 5; empty for any other number.
std::string levelName(int level);
// Inverse of levelName for the five real levels (exact case); 5 for every other text.
int levelFromName(const std::string& name);
// levelFromName of the record's "logLevel" (a missing entry reads as empty, so 5).
int levelOf(const LogRecord& record);

// Writes "logType", "logSource" "gorse-logger", "logLevel", "body" and "logVersion" "v2". Narrow
// texts are in the ANSI code page.
void buildLogRecord(LogRecord& record, const std::string& logType, int level, const std::string& body);
void buildLogRecordW(LogRecord& record, const std::string& logType, int level, const std::wstring& body);
// The usage-log variant: "logSource" "real", "logLevel" "INFO", "body" "[Windows] " + body.
void buildUsageLogRecord(LogRecord& record, const std::string& logType, const std::string& body);

// Project, "host" under the GDPR switch, user, global user fields, device, platform, SDK version
// and session, then "DeviceModel" and "CountryCode" for "SESSION" and "CRASH" records.
void addCommonFields(const Identity& identity, const DeviceFacts& device, bool applyGDPR, const std::string& logType,
                     LogRecord& record);
// The same with the device facts read now.
void addCommonFields(const Identity& identity, bool applyGDPR, const std::string& logType, LogRecord& record);

// Insert or replace. putField converts an ANSI-code-page value to UTF-16.
void putField(LogRecord& record, const std::string& key, const std::string& value);
void putFieldW(LogRecord& record, const std::string& key, const std::wstring& value);
// putFieldW under toUserFieldKey(key): user keys never replace the library's own fields.
void putUserField(LogRecord& record, const std::string& key, const std::wstring& value);

// The process's session identifier: made once, on first use, by whichever thread comes first.
const std::string& sessionId();

}  // namespace logger
}  // namespace gorse
