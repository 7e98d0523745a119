// The rule that guards user-field and crash-field keys, and the rewriting that keeps user keys away
// from the keys the library writes itself. Pure functions; safe on any thread.
#pragma once

#include <array>
#include <string>

namespace gorse {
namespace logger {

// Keys the library writes (or reserves) in a record, compared without regard to ASCII case.
inline constexpr std::array<const char*, 34> ReservedFieldKeys = {
    "host",        "projectName", "projectVersion", "logVersion",      "logType",       "logSource",     "logLevel",
    "body",        "sendTime",    "createTime",     "vantorBulkIndex", "transactionID", "DeviceModel",   "Carrier",
    "CountryCode", "Platform",    "NetworkType",    "DeviceID",        "SessionID",     "launchedID",    "UserID",
    "SdkVersion",  "CrashStyle",  "SymMethod",      "dmpData",         "FreeMemory",    "FreeDiskSpace", "SinkVersion",
    "errorCode",   "crashMeta",   "SymResult",      "ExceptionType",   "Location",      "vantorIssueID"};

// True when the whole key is an ASCII letter followed by letters, digits, '-' or '_'. A null or
// empty key is refused.
bool isValidUserFieldKey(const char* key);
bool isValidUserFieldKey(const std::string& key);

// True when the key equals one of ReservedFieldKeys, ignoring ASCII letter case.
bool isReservedFieldKey(const std::string& key);

// Spaces become '_'; a reserved key (tested before that replacement) gets the prefix "reserved_"
// and otherwise keeps its case.
std::string toUserFieldKey(const std::string& key);

}  // namespace logger
}  // namespace gorse
