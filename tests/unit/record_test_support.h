// Helpers shared by the record, device and filter tests.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "core/device_info.h"
#include "filter/log_settings.h"

namespace gorse {
namespace logger {
namespace testing {

// Points TMP and TEMP at a fresh folder of its own, so the storage root (and "deviceId.db") is
// private to the test; puts both variables back and removes the folder afterwards.
class ScopedTempRoot {
public:
    ScopedTempRoot() {
        saveVariable(L"TMP", savedTmp_, hadTmp_);
        saveVariable(L"TEMP", savedTemp_, hadTemp_);
        wchar_t base[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, base);
        folder_ = std::wstring(base) + L"gorse-record-" + std::wstring(uuid_.begin(), uuid_.end()) + L"\\";
        CreateDirectoryW(folder_.c_str(), nullptr);
        point(folder_);
    }
    ~ScopedTempRoot() {
        restoreVariable(L"TMP", savedTmp_, hadTmp_);
        restoreVariable(L"TEMP", savedTemp_, hadTemp_);
        removeTree(folder_.substr(0, folder_.size() - 1));
    }
    ScopedTempRoot(const ScopedTempRoot&) = delete;
    ScopedTempRoot& operator=(const ScopedTempRoot&) = delete;

    // The folder TMP points at, with a trailing backslash.
    const std::wstring& folder() const { return folder_; }
    // What getStorageRoot gives while this object lives.
    std::wstring storageRoot() const { return folder_ + L"vantor"; }
    // Redirects TMP and TEMP somewhere else (the folder is still removed at the end).
    void point(const std::wstring& path) {
        SetEnvironmentVariableW(L"TMP", path.c_str());
        SetEnvironmentVariableW(L"TEMP", path.c_str());
    }

    static void removeTree(const std::wstring& path) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                std::wstring child = path + L"\\" + name;
                SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    removeTree(child);
                } else {
                    DeleteFileW(child.c_str());
                }
            } while (FindNextFileW(find, &data));
            FindClose(find);
        }
        RemoveDirectoryW(path.c_str());
    }

private:
    static void saveVariable(const wchar_t* name, std::wstring& value, bool& present) {
        wchar_t buffer[32768] = {};
        DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
        present = n > 0 && n < 32768;
        value = present ? std::wstring(buffer, n) : std::wstring();
    }
    static void restoreVariable(const wchar_t* name, const std::wstring& value, bool present) {
        SetEnvironmentVariableW(name, present ? value.c_str() : nullptr);
    }

    std::string uuid_ = createUuid();
    std::wstring savedTmp_, savedTemp_;
    bool hadTmp_ = false, hadTemp_ = false;
    std::wstring folder_;
};

// Publishes default log settings on construction and again on destruction, so a test that changes
// them leaves nothing behind for the next one in the same process.
class ScopedDefaultSettings {
public:
    ScopedDefaultSettings() { LogSettings::publish(LogSettings()); }
    ~ScopedDefaultSettings() { LogSettings::publish(LogSettings()); }
    ScopedDefaultSettings(const ScopedDefaultSettings&) = delete;
    ScopedDefaultSettings& operator=(const ScopedDefaultSettings&) = delete;
};

// Writes bytes exactly as given (binary mode).
inline bool writeBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

inline std::string readBytes(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    std::string out;
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &n, nullptr) && n > 0) out.append(buffer, n);
    CloseHandle(file);
    return out;
}

inline bool isUuidText(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace testing
}  // namespace logger
}  // namespace gorse
