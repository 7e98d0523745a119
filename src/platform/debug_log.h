// The SDK's own debug log, "reveridazi-vozidod-ivo.rad" in the storage root's log folder: one
// time-stamped line per failed network send, written only while the registry switch is on.
#pragma once

#include <cstdint>
#include <string>

namespace gorse {
namespace logger {

// Appends "<timestamp> <message>\n" while the log is on; silent when the file cannot be written.
void writeDebugLog(const std::string& message);
void setDebugLogEnabled(bool enabled);
bool isDebugLogEnabled();
// Reads HKCU\Software\Rimu\RimuCloudSDK "EnableLogging": on only for a REG_DWORD of 1.
bool readDebugLogSwitch();

// "[%Y-%m-%d %H:%M:%S]" of the local time in the ANSI code page; empty when formatting fails.
// Throws HResultError(E_INVALIDARG) for a time the runtime cannot convert.
std::string formatTimestamp(int64_t unixSeconds);
std::string formatTimestampNow();

}  // namespace logger
}  // namespace gorse
