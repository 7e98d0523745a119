// Everything the library keeps on disk lives under the storage root, "<temp folder>vantor".
// Folder operations create what is missing and return whether the folder exists afterwards; on
// failure the out path is empty and callers write nothing (never relative to the current folder).
#pragma once

#include <cstdint>
#include <string>

namespace gorse {
namespace logger {

bool getStorageRoot(std::wstring& path);
// Project keys become one folder name under the root; see projectFolderName.
bool getProjectFolder(const std::string& name, std::wstring& path);
bool getDumpFolder(std::wstring& path);
bool getFailedLogsFolder(const std::string& name, std::wstring& path);

// The folder name of a project key: ordinary keys (letters, digits, '-', '_', '.') unchanged;
// characters that cannot stand in one Windows path component, '%', a trailing dot or blank, and
// the names "." and ".." are percent-encoded so the folder always stays a child of the root.
std::wstring projectFolderName(const std::string& name);

// Text-mode write (each "\n" stored as CR LF), truncating. False for an empty path or text, or
// when the file cannot be opened. The text ends at its first zero byte.
bool writeTextFile(const std::string& path, const std::string& text);
// Whole file as bytes up to the first zero byte; empty when anything fails.
std::string readTextFile(const std::wstring& path);
bool writeSettingsFile(const std::string& name, const std::string& text);
bool writeAppVersionFile(const std::string& name, const std::string& text);

// The SDK debug log: one time-stamped line per call, only while the switch is on.
void writeDebugLog(const std::string& message);
void setDebugLogEnabled(bool enabled);
bool isDebugLogEnabled();
// Reads HKCU\Software\Rimu\RimuCloudSDK "EnableLogging": on only for a REG_DWORD of 1.
bool readDebugLogSwitch();
// "[%Y-%m-%d %H:%M:%S]" of the local time; empty when formatting fails.
std::string formatTimestamp(int64_t unixSeconds);
std::string formatTimestampNow();

// Structural UTF-8 check (lead and continuation bytes only; overlong forms not examined).
bool isValidUtf8(const std::string& text);

}  // namespace logger
}  // namespace gorse
