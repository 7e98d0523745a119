// Building log records: the base fields, the common fields every record carries, user fields under
// rewritten keys, level names, the process's session identifier and a record's JSON object form.
// Records are built on the calling thread; nothing here keeps state besides the session id.
#pragma once

#include <string>

#include "core/types.h"

namespace gorse {
namespace logger {

class LogQueueBase;
struct QueueIdentity;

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

// Project, user, global user fields, device, platform, SDK version and session, then "DeviceModel"
// and "CountryCode" for "SESSION" and "CRASH" records. Reads the queue's identity in one snapshot
// and the GDPR switch from the log settings.
void addCommonFields(const LogQueueBase& queue, const std::string& logType, LogRecord& record);
// The same from an identity snapshot and GDPR switch the caller already holds.
void addCommonFields(const QueueIdentity& identity, bool applyGDPR, const std::string& logType, LogRecord& record);

// Insert or replace. putField converts an ANSI-code-page value to UTF-16.
void putField(LogRecord& record, const std::string& key, const std::string& value);
void putFieldW(LogRecord& record, const std::string& key, const std::wstring& value);
// putFieldW under toUserFieldKey(key): user keys never replace the library's own fields.
void putUserField(LogRecord& record, const std::string& key, const std::wstring& value);

// The process's session identifier: made once, on first use, by whichever thread comes first.
const std::string& sessionId();

// One compact JSON object of UTF-8 strings with a trailing line feed; "handlerName" is left out.
std::string recordToJson(const LogRecord& record);

}  // namespace logger
}  // namespace gorse
