// The storage layout: everything the library (and crashReporter.exe) keeps on disk lives under
// the storage root, "<temp folder>vantor", and every file and folder name under it is made here
// and nowhere else:
//
//   <root>\deviceId.db                          the device identifier
//   <root>\<project>\settings.db                last settings document of the project
//   <root>\<project>\appversion.db              last application version that sent a usage log
//   <root>\<project>\crashlogmessage.dat        the crash reporter's message texts
//   <root>\<project>\failedlogs\<bulk name>     one undelivered bulk each
//   <root>\dmpfile\<session id>.dmp (+ ".dat")  a crash dump and its crash record
//   <root>\dmpfile\<session id>.dmp.lock       held open (delete on close) by whoever delivers it
//   <root>\log\reveridazi-vozidod-ivo.rad       the SDK debug log
//
// The prefix says what an operation does to the disk. Every get* operation makes each missing
// folder on its way and succeeds only when the folder exists afterwards; find* makes nothing and
// only composes the path (for a reader that must leave no trace, such as crashReporter.exe). The
// four folder operations keep their long-standing names (getStorageRoot, getProjectFolder,
// getDumpFolder, getFailedLogsFolder). On failure the out path is empty and callers write nothing
// (never relative to the current folder). All paths are UTF-16. Any thread.
#pragma once

#include <string>

namespace gorse {
namespace logger {

bool getStorageRoot(std::wstring& path);
// Project keys become one folder name under the root; see projectFolderName.
bool getProjectFolder(const std::string& name, std::wstring& path);
bool getDumpFolder(std::wstring& path);
bool getFailedLogsFolder(const std::string& name, std::wstring& path);
bool getDebugLogFolder(std::wstring& path);

// The folder name of a project key: ordinary keys (letters, digits, '-', '_', '.') unchanged;
// characters that cannot stand in one Windows path component, '%', a trailing dot or blank, and
// the names "." and ".." are percent-encoded so the folder always stays a child of the root.
std::wstring projectFolderName(const std::string& name);

// Files of a project folder.
enum class ProjectFile { Settings, AppVersion, CrashReporterMessage };
// Makes the storage root and the project folder.
bool getProjectFilePath(const std::string& name, ProjectFile file, std::wstring& path);
// The same path with no folder made, not even the storage root: the file may not exist.
bool findProjectFilePath(const std::string& name, ProjectFile file, std::wstring& path);
bool getDeviceIdPath(std::wstring& path);
bool getDebugLogPath(std::wstring& path);
// "<failedlogs folder>\<fileName>"; false when the folder cannot be made.
bool getFailedBulkPath(const std::string& name, const std::wstring& fileName, std::wstring& path);
// "<dump folder>\<baseName>.dmp"; false when the dump folder cannot be made.
bool getDumpPath(const std::wstring& baseName, std::wstring& path);
// "<baseName>.dmp", the name of a dump in the dump folder.
std::wstring dumpFileName(const std::wstring& baseName);
// "<dump folder>\<name>" for a name found by enumerating the dump folder (`folder` as
// getDumpFolder gave it).
std::wstring dumpFolderEntryPath(const std::wstring& folder, const std::wstring& name);
// The crash record stored beside a dump: "<dump path>.dat".
std::wstring crashRecordPathFor(const std::wstring& dumpPath);
// The claim file of a report: "<dump path>.lock". It exists only while a process holds it open.
std::wstring crashClaimPathFor(const std::wstring& dumpPath);

// The two small files initialization writes; false when the folder or the write fails.
bool writeSettingsFile(const std::string& name, const std::string& text);
bool writeAppVersionFile(const std::string& name, const std::string& text);
// Their content; empty when missing or unreadable. Like every get*, these make the project folder.
std::string readSettingsFile(const std::string& name);
std::string readAppVersionFile(const std::string& name);

}  // namespace logger
}  // namespace gorse
