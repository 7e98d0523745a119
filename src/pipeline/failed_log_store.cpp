#include "pipeline/failed_log_store.h"

#include <windows.h>

#include <shlwapi.h>

#include <cerrno>
#include <cstdlib>
#include <set>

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

void storeFailedBulk(const std::string& key, int64_t createTime, const std::string& transactionID,
                     const std::string& body) {
    std::wstring path = bulkPath(key, createTime, transactionID);
    if (path.empty()) return;
    writeTextFile(path, body);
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

bool loadNextFailedBulk(const std::string& key, std::deque<LogBulk>& outgoing, bool* unreadable) {
    if (unreadable != nullptr) *unreadable = false;
    std::wstring folder = failedLogsFolder(key);
    if (folder.empty()) return true;

    std::set<std::wstring> queued;
    for (const LogBulk& bulk : outgoing)
        queued.insert(failedBulkFileName(bulk.createTime, bulk.transactionID));
    bool isFolder = false;
    std::wstring path = firstEntry(folder, queued, &isFolder);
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
    bulk.body = readTextFile(path);
    if (bulk.body.empty()) {
        // Nothing to post: an empty or unreadable file would otherwise come back after every
        // delivery.
        DeleteFileW(path.c_str());
        if (unreadable != nullptr) *unreadable = true;
        return false;
    }
    outgoing.push_back(std::move(bulk));
    return true;
}

}  // namespace logger
}  // namespace gorse
