/*
 * Finds and creates the folders the library keeps its files in, turns project keys into folder
 * names, reads and writes whole text files, and writes the debug log while its switch is on. Each
 * folder getter builds on getStorageRoot and childFolder, so every level is created on demand and
 * the out path stays empty unless the folder exists. Wide Windows paths become ANSI-code-page
 * strings for the narrow file calls. The debug switch is one atomic flag read by every thread that
 * logs.
 */
#include "transport/storage.h"

#include <windows.h>

#include <shlwapi.h>
#include <stdio.h>
#include <time.h>
#include <wchar.h>

#include <atomic>

#include "core/types.h"
#include "transport/text_convert.h"

namespace gorse {
namespace logger {
namespace {

// Atomic so setDebugLogEnabled and writeDebugLog may run on different threads without a lock.
std::atomic<bool> g_debugLogEnabled{false};

// PathFileExistsW, then CreateDirectoryW. A folder that another thread made in between counts as
// made: the outcome the caller cares about is that it exists.
bool ensureFolder(const std::wstring& folder) {
    if (folder.empty()) return false;
    if (PathFileExistsW(folder.c_str())) return true;
    if (CreateDirectoryW(folder.c_str(), nullptr)) return true;
    return GetLastError() == ERROR_ALREADY_EXISTS && PathFileExistsW(folder.c_str());
}

// The path is cleared first and set only after the folder exists, so any failure leaves it empty.
bool childFolder(const std::wstring& parent, const std::wstring& child, std::wstring& path) {
    path.clear();
    if (parent.empty()) return false;
    std::wstring folder = parent + L"\\" + child;
    if (!ensureFolder(folder)) return false;
    path = folder;
    return true;
}

// An empty ANSI path means the conversion failed and counts as failure.
bool projectFile(const std::string& name, const wchar_t* file, std::string& path) {
    std::wstring folder;
    if (!getProjectFolder(name, folder)) return false;
    path = wideToAcp(folder + L"\\" + file);
    return !path.empty();
}

}  // namespace

bool getStorageRoot(std::wstring& path) {
    path.clear();
    wchar_t temp[MAX_PATH + 1] = {};
    // GetTempPathW returns the length without the terminator, or the size it needs when the buffer
    // is too small, so a value above MAX_PATH means the path did not fit. The temp path ends in a
    // backslash, which is why the name is appended directly.
    DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return false;
    std::wstring root = std::wstring(temp) + L"vantor";
    if (!ensureFolder(root)) return false;
    path = root;
    return true;
}

// Worked example: "a:b." becomes "a%3Ab%2E", because ':' is unsafe anywhere and '.' only as the
// last byte. '%' itself is encoded so two different keys never give the same name. Bytes of 0x80
// and above pass unchanged and are read in the ANSI code page by acpToWide, which also turns an
// empty key into an empty name that getProjectFolder rejects.
std::wstring projectFolderName(const std::string& name) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string encoded;
    for (size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        bool last = i + 1 == name.size();
        bool unsafe = c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' ||
                      c == '"' || c == '<' || c == '>' || c == '|' || c == '%' || (last && (c == '.' || c == ' '));
        if (unsafe) {
            encoded += '%';
            encoded += kHex[c >> 4];
            encoded += kHex[c & 0x0F];
        } else {
            encoded += static_cast<char>(c);
        }
    }
    if (encoded == ".") encoded = "%2E";  // ".." already ends in an encoded dot: ".%2E"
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

bool getDumpFolder(std::wstring& path) {
    path.clear();
    std::wstring root;
    if (!getStorageRoot(root)) return false;
    return childFolder(root, L"dmpfile", path);
}

bool getFailedLogsFolder(const std::string& name, std::wstring& path) {
    path.clear();
    std::wstring project;
    if (!getProjectFolder(name, project)) return false;
    return childFolder(project, L"failedlogs", path);
}

// "w" opens in text mode and truncates; "%s" stops at the first zero byte of the text.
bool writeTextFile(const std::string& path, const std::string& text) {
    if (path.empty() || text.empty()) return false;
    FILE* file = nullptr;
    if (fopen_s(&file, path.c_str(), "w") != 0 || file == nullptr) return false;
    fprintf(file, "%s", text.c_str());
    fclose(file);
    return true;
}

std::string readTextFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    // An empty file and a failed size query both give an empty result, as does a failed read; the
    // heap buffer is freed on every path after it is allocated.
    DWORD size = GetFileSize(file, nullptr);
    if (size == 0 || size == INVALID_FILE_SIZE) {
        CloseHandle(file);
        return std::string();
    }
    HANDLE heap = GetProcessHeap();
    char* buffer = static_cast<char*>(HeapAlloc(heap, 0, size));
    if (buffer == nullptr) {
        CloseHandle(file);
        return std::string();
    }
    DWORD read = 0;
    BOOL ok = ReadFile(file, buffer, size, &read, nullptr);
    CloseHandle(file);
    std::string result;
    if (ok) {
        size_t length = 0;
        while (length < read && buffer[length] != '\0') ++length;
        result.assign(buffer, length);
    }
    HeapFree(heap, 0, buffer);
    return result;
}

bool writeSettingsFile(const std::string& name, const std::string& text) {
    std::string path;
    return projectFile(name, L"settings.db", path) && writeTextFile(path, text);
}

bool writeAppVersionFile(const std::string& name, const std::string& text) {
    std::string path;
    return projectFile(name, L"appversion.db", path) && writeTextFile(path, text);
}

void setDebugLogEnabled(bool enabled) { g_debugLogEnabled.store(enabled); }
bool isDebugLogEnabled() { return g_debugLogEnabled.load(); }

bool readDebugLogSwitch() {
    // Five bytes are offered on purpose: a REG_DWORD fits, a longer value fails and leaves the
    // zeroed buffer alone, and a string "1" reads as L"1", not as the code unit 1.
    wchar_t buffer[5] = {};
    DWORD type = 0;
    DWORD size = 5;
    SHGetValueW(HKEY_CURRENT_USER, L"Software\\Rimu\\RimuCloudSDK", L"EnableLogging", &type, buffer, &size);
    // A REG_DWORD of 1 is stored as the bytes 01 00 00 00, which read as buffer[0] == 1 and
    // buffer[1] == 0.
    return buffer[0] == 1 && buffer[1] == 0;
}

std::string formatTimestamp(int64_t unixSeconds) {
    __time64_t t = static_cast<__time64_t>(unixSeconds);
    struct tm local = {};
    // A time the C runtime cannot convert throws an HResultError; writeDebugLog catches it and
    // writes the line without a timestamp.
    if (_localtime64_s(&local, &t) != 0) throw HResultError(static_cast<long>(0x80070057L));
    wchar_t buffer[128] = {};
    if (wcsftime(buffer, 128, L"[%Y-%m-%d %H:%M:%S]", &local) == 0) return std::string();
    std::wstring wide(buffer);
    // "[YYYY-MM-DD hh:mm:ss]" is 21 characters, so needed is 22 with the terminator, and the
    // resize keeps 21.
    int needed = WideCharToMultiByte(CP_THREAD_ACP, 0, wide.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string out(static_cast<size_t>(needed), '\0');
    WideCharToMultiByte(CP_THREAD_ACP, 0, wide.c_str(), -1, &out[0], needed, nullptr, nullptr);
    out.resize(static_cast<size_t>(needed - 1));
    return out;
}

std::string formatTimestampNow() { return formatTimestamp(static_cast<int64_t>(_time64(nullptr))); }

void writeDebugLog(const std::string& message) {
    if (!isDebugLogEnabled()) return;
    std::wstring root;
    std::wstring folder;
    // Without the log folder the line is dropped: writing beside the host's current folder
    // would scatter files where nobody looks for them.
    if (!getStorageRoot(root) || !childFolder(root, L"log", folder)) return;
    std::string path = wideToAcp(folder + L"\\reveridazi-vozidod-ivo.rad");
    if (path.empty()) return;
    std::string line;
    try {
        line = formatTimestampNow();
    } catch (const HResultError&) {
        line.clear();
    }
    // When the timestamp is empty, the line starts with the blank.
    line += " " + message + "\n";
    FILE* file = nullptr;
    // "a+" appends, so each call adds one line to the same file.
    if (fopen_s(&file, path.c_str(), "a+") != 0 || file == nullptr) return;
    fprintf(file, "%s", line.c_str());
    fclose(file);
}

// Worked example: "\xC3\xA9" passes, because 0xC3 masked with 0xE0 is 0xC0 (one follower) and 0xA9
// masked with 0xC0 is 0x80. A lone 0x80 fails as a lead byte, a sequence cut off at the end fails
// on i + k >= n, and an empty string passes.
bool isValidUtf8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t follow = 0;
        if (c < 0x80) {
            follow = 0;
        } else if ((c & 0xE0) == 0xC0) {
            follow = 1;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3;
        } else {
            return false;
        }
        for (size_t k = 1; k <= follow; ++k) {
            if (i + k >= n) return false;
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += follow + 1;
    }
    return true;
}

}  // namespace logger
}  // namespace gorse
