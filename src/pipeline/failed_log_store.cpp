#include "pipeline/failed_log_store.h"

#include <windows.h>

#include <shlwapi.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>

#include "platform/files.h"
#include "platform/storage.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {
namespace {

std::wstring failedLogsFolder(const std::string& key) {
    std::wstring folder;
    if (!getFailedLogsFolder(key, folder)) return std::wstring();
    return folder;
}

std::wstring bulkPath(const std::string& key, int64_t createTime, const std::string& transactionID) {
    std::wstring path;
    if (!getFailedBulkPath(key, failedBulkFileName(createTime, transactionID), path)) return std::wstring();
    return path;
}

bool isDotEntry(const wchar_t* name) { return lstrcmpW(name, L".") == 0 || lstrcmpW(name, L"..") == 0; }

// The first entry whose name is not in skip; the folder itself when there is none.
std::wstring firstEntry(const std::wstring& folder, const std::set<std::wstring>& skip, bool* isFolder = nullptr) {
    if (isFolder) *isFolder = false;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*.*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return folder;
    std::wstring found = folder;
    do {
        if (isDotEntry(data.cFileName) || skip.count(data.cFileName) != 0) continue;
        found = folder + L"\\" + data.cFileName;
        if (isFolder) *isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        break;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return found;
}

}  // namespace

std::wstring failedBulkFileName(int64_t createTime, const std::string& transactionID) {
    return std::to_wstring(createTime) + L"_" + acpToWide(transactionID);
}

bool writeBulkFile(const std::wstring& path, const std::string& body, bool replace) {
    if (body.empty()) return false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, replace ? CREATE_ALWAYS : CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string text;
    text.reserve(body.size() + body.size() / 64 + 16);
    for (char c : body) {
        if (c == '\0') break;
        if (c == '\n' && (text.empty() || text.back() != '\r')) text += '\r';
        text += c;
    }
    DWORD written = 0;
    LARGE_INTEGER size;
    size.QuadPart = -1;
    // What counts is what the file holds afterwards, read back from the file system, not what
    // the write call said.
    const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size() && GetFileSizeEx(file, &size) &&
                    size.QuadPart == static_cast<LONGLONG>(text.size());
    CloseHandle(file);
    if (!ok) DeleteFileW(path.c_str());
    return ok;
}

bool storeFailedBulk(const std::string& key, int64_t createTime, const std::string& transactionID,
                     const std::string& body) {
    std::wstring path = bulkPath(key, createTime, transactionID);
    if (path.empty()) return false;
    return writeBulkFile(path, body, true);
}

bool failedBulkExists(const std::string& key, int64_t createTime, const std::string& transactionID) {
    std::wstring path = bulkPath(key, createTime, transactionID);
    return !path.empty() && PathFileExistsW(path.c_str()) == 1;
}

bool deleteFailedBulk(const std::string& key, int64_t createTime, const std::string& transactionID) {
    std::wstring path = bulkPath(key, createTime, transactionID);
    return !path.empty() && DeleteFileW(path.c_str()) == 1;
}

int32_t countFailedBulks(const std::string& key) {
    std::wstring folder = failedLogsFolder(key);
    if (folder.empty()) return 0;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*.*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return 0;
    int32_t count = 0;
    do {
        if (!isDotEntry(data.cFileName)) ++count;
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return count;
}

std::wstring findFirstFailedBulk(const std::string& key) {
    std::wstring folder = failedLogsFolder(key);
    if (folder.empty()) return std::wstring();
    return firstEntry(folder, std::set<std::wstring>());
}

bool loadNextFailedBulk(const std::string& key, const std::function<bool(const std::wstring&)>& skip, LogBulk& out,
                        bool* unreadable, int64_t nowMs, const std::function<void(const std::string&)>& onExpired) {
    if (unreadable != nullptr) *unreadable = false;
    std::wstring folder = failedLogsFolder(key);
    if (folder.empty()) return false;

    std::wstring path;
    bool isFolder = false;
    {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folder + L"\\*.*").c_str(), &data);
        if (find == INVALID_HANDLE_VALUE) return false;
        do {
            if (isDotEntry(data.cFileName) || (skip && skip(data.cFileName))) continue;
            path = folder + L"\\" + data.cFileName;
            isFolder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            break;
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    if (path.empty()) return false;
    // A stray sub-folder can be neither read nor deleted as a bulk: it blocks like a name without
    // "_" instead of being posted empty after every delivery.
    if (isFolder) return false;

    size_t slash = path.find_last_of(L'\\');
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    size_t underscore = name.find(L'_');
    if (underscore == std::wstring::npos) return false;

    std::string prefix = wideToAcp(name.substr(0, underscore));
    if (prefix.find_first_not_of("0123456789") != std::string::npos) {
        DeleteFileW(path.c_str());
        if (unreadable != nullptr) *unreadable = true;
        return false;
    }
    errno = 0;
    int64_t createTime = static_cast<int64_t>(std::strtoll(prefix.c_str(), nullptr, 10));
    std::string transactionID = wideToAcp(name.substr(underscore + 1));

    // The pass finds the file again by the name it derives from createTime and transactionID.
    // A name that does not read back the same way ("_x", leading zeros, a number out of range,
    // characters outside the code page) would never be deleted and would come back after every
    // delivery: give it its derived name first, or drop it when that is impossible.
    std::wstring canonical = bulkPath(key, createTime, transactionID);
    if (errno == ERANGE || canonical != path) {
        if (errno == ERANGE || !MoveFileW(path.c_str(), canonical.c_str())) {
            DeleteFileW(path.c_str());
            if (unreadable != nullptr) *unreadable = true;
            return false;
        }
        path = canonical;
    }

    LogBulk bulk;
    bulk.createTime = createTime;
    bulk.transactionID = transactionID;
    bulk.stored = true;
    bulk.body = readTextFile(path);
    if (bulk.body.empty()) {
        // Nothing to post: an empty or unreadable file would otherwise come back after every
        // delivery.
        DeleteFileW(path.c_str());
        if (unreadable != nullptr) *unreadable = true;
        return false;
    }
    if (nowMs > 0 && createTime > 0 && nowMs - createTime > kMaxStoredBulkAgeMs) {
        DeleteFileW(path.c_str());
        if (onExpired) onExpired(bulk.body);
        return false;
    }
    out = std::move(bulk);
    return true;
}

}  // namespace logger
}  // namespace gorse
