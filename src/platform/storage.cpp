/*
 * Builds every path under the storage root, which is the system temp folder plus a fixed name, by
 * joining strings. Each get* function reaches its folder through getStorageRoot, getProjectFolder
 * or childFolder, and each of these calls ensureFolder on one level. Every parent therefore exists
 * before its child is made, since CreateDirectoryW makes one level only. The find* function uses
 * storageRootPath and projectFolderName alone and touches no disk. Each function clears its out
 * path first, so a failure anywhere down the chain leaves it empty.
 */
#include "platform/storage.h"

#include <windows.h>

#include <shlwapi.h>

#include "platform/files.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {
namespace {

// PathFileExistsW, then CreateDirectoryW. A folder that another thread made in between counts as
// made: the outcome the caller cares about is that it exists.
bool ensureFolder(const std::wstring& folder) {
    if (folder.empty()) return false;
    if (PathFileExistsW(folder.c_str())) return true;
    if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
    // A failed CreateDirectoryW counts as success only with ERROR_ALREADY_EXISTS and the path
    // present on a second check.
    return GetLastError() == ERROR_ALREADY_EXISTS && PathFileExistsW(folder.c_str());
}

bool childFolder(const std::wstring& parent, const std::wstring& child, std::wstring& path) {
    path.clear();
    if (parent.empty()) return false;
    // Joined with one backslash; every parent built in this file ends in a folder name, not a
    // separator.
    std::wstring folder = parent + L"\\" + child;
    if (!ensureFolder(folder)) return false;
    path = folder;
    return true;
}

bool rootChildFolder(const wchar_t* child, std::wstring& path) {
    path.clear();
    std::wstring root;
    if (!getStorageRoot(root)) return false;
    return childFolder(root, child, path);
}

// "<temp folder>vantor", made or not.
bool storageRootPath(std::wstring& root) {
    root.clear();
    wchar_t temp[MAX_PATH + 1] = {};
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    // GetTempPathW returns the length without the terminator, or the size it would need when the
    // buffer is too small, so a value above MAX_PATH means the path did not fit. Its result ends
    // with a backslash, hence no separator before the fixed name.
    if (n == 0 || n > MAX_PATH) return false;
    root = std::wstring(temp) + L"vantor";
    return true;
}

const wchar_t* projectFileName(ProjectFile file) {
    switch (file) {
        case ProjectFile::Settings:
            return L"settings.db";
        case ProjectFile::AppVersion:
            return L"appversion.db";
        case ProjectFile::CrashReporterMessage:
            return L"crashlogmessage.dat";
    }
    // Reached only for a value outside the three enumerators.
    return L"";
}

}  // namespace

bool getStorageRoot(std::wstring& path) {
    path.clear();
    std::wstring root;
    if (!storageRootPath(root) || !ensureFolder(root)) return false;
    path = root;
    return true;
}

// A departure from using the key unchanged: docs/compatibility.md.
std::wstring projectFolderName(const std::string& name) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string encoded;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool last = i + 1 == name.size();
        // Only the last character is tested for a dot or blank, so "a. b" keeps its inner dot and
        // blank. Encoding '%' itself keeps an encoded name from matching a literal one.
        bool unsafe = c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
                      c == '"' || c == '<' || c == '>' || c == '|' || c == '%' || (last && (c == '.' || c == ' '));
        if (unsafe) {
            encoded += '%';
            // Each unsafe byte becomes '%' and two uppercase hex digits of its value: "a:b"
            // becomes "a%3Ab", and "logs." becomes "logs%2E".
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        } else {
            encoded += static_cast<char>(c);
        }
    }
    if (encoded == ".") encoded = "%2E";  // ".." already ends in an encoded dot: ".%2E"
    // Converted from the ANSI code page. An empty key, or one the conversion rejects, gives an
    // empty name, which getProjectFolder and findProjectFilePath refuse.
    return acpToWide(encoded);
}

bool getProjectFolder(const std::string& name, std::wstring& path) {
    path.clear();
    std::wstring root;
    if (!getStorageRoot(root)) return false;
    std::wstring child = projectFolderName(name);
    if (child.empty()) return false;
    return childFolder(root, child, path);
}

bool getDumpFolder(std::wstring& path) { return rootChildFolder(L"dmpfile", path); }

bool getDebugLogFolder(std::wstring& path) { return rootChildFolder(L"log", path); }

bool getFailedLogsFolder(const std::string& name, std::wstring& path) {
    path.clear();
    std::wstring project;
    if (!getProjectFolder(name, project)) return false;
    return childFolder(project, L"failedlogs", path);
}

bool getProjectFilePath(const std::string& name, ProjectFile file, std::wstring& path) {
    std::wstring folder;
    path.clear();
    if (!getProjectFolder(name, folder)) return false;
    path = folder + L"\\" + projectFileName(file);
    return true;
}

bool findProjectFilePath(const std::string& name, ProjectFile file, std::wstring& path) {
    std::wstring root;
    path.clear();
    if (!storageRootPath(root)) return false;
    std::wstring folder = projectFolderName(name);
    if (folder.empty()) return false;
    path = root + L"\\" + folder + L"\\" + projectFileName(file);
    return true;
}

bool getDeviceIdPath(std::wstring& path) {
    // getStorageRoot fills path directly and clears it on failure, so the file name is appended
    // only to a root that exists.
    if (!getStorageRoot(path)) return false;
    path += L"\\deviceId.db";
    return true;
}

bool getDebugLogPath(std::wstring& path) {
    if (!getDebugLogFolder(path)) return false;
    path += L"\\reveridazi-vozidod-ivo.rad";
    return true;
}

bool getFailedBulkPath(const std::string& name, const std::wstring& fileName, std::wstring& path) {
    if (!getFailedLogsFolder(name, path)) return false;
    // fileName is appended as given, with none of the encoding applied to project keys.
    path += L"\\" + fileName;
    return true;
}

bool getDumpPath(const std::wstring& baseName, std::wstring& path) {
    if (!getDumpFolder(path)) return false;
    path += L"\\" + dumpFileName(baseName);
    return true;
}

std::wstring dumpFileName(const std::wstring& baseName) { return baseName + L".dmp"; }

std::wstring dumpFolderEntryPath(const std::wstring& folder, const std::wstring& name) { return folder + L"\\" + name; }

std::wstring crashRecordPathFor(const std::wstring& dumpPath) { return dumpPath + L".dat"; }

std::wstring crashClaimPathFor(const std::wstring& dumpPath) { return dumpPath + L".lock"; }

bool writeSettingsFile(const std::string& name, const std::string& text) {
    std::wstring path;
    return getProjectFilePath(name, ProjectFile::Settings, path) && writeTextFile(path, text);
}

bool writeAppVersionFile(const std::string& name, const std::string& text) {
    std::wstring path;
    return getProjectFilePath(name, ProjectFile::AppVersion, path) && writeTextFile(path, text);
}

std::string readSettingsFile(const std::string& name) {
    std::wstring path;
    return getProjectFilePath(name, ProjectFile::Settings, path) ? readTextFile(path) : std::string();
}

std::string readAppVersionFile(const std::string& name) {
    std::wstring path;
    return getProjectFilePath(name, ProjectFile::AppVersion, path) ? readTextFile(path) : std::string();
}

}  // namespace logger
}  // namespace gorse
