// Points TMP and TEMP at a fresh folder of the test's own for its lifetime, so everything the
// library keeps under its storage root lands where no other test looks, and removes it afterwards.
#pragma once

#include <windows.h>

#include <string>

namespace gorse_test {

class ScopedTempRoot {
public:
    ScopedTempRoot() {
        savedTmp_ = readVariable(L"TMP");
        savedTemp_ = readVariable(L"TEMP");
        wchar_t base[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, base);
        static LONG counter = 0;
        folder_ = std::wstring(base) + L"gorse-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                  std::to_wstring(InterlockedIncrement(&counter));
        removeTree(folder_);
        CreateDirectoryW(folder_.c_str(), nullptr);
        SetEnvironmentVariableW(L"TMP", folder_.c_str());
        SetEnvironmentVariableW(L"TEMP", folder_.c_str());
    }
    ~ScopedTempRoot() {
        restoreVariable(L"TMP", savedTmp_);
        restoreVariable(L"TEMP", savedTemp_);
        removeTree(folder_);
    }
    ScopedTempRoot(const ScopedTempRoot&) = delete;
    ScopedTempRoot& operator=(const ScopedTempRoot&) = delete;

    // The temporary folder as the library sees it (no trailing backslash).
    const std::wstring& folder() const { return folder_; }
    // The storage root the library is expected to use.
    std::wstring storageRoot() const { return folder_ + L"\\vantor"; }

    static bool exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

    static void removeTree(const std::wstring& path) {
        DWORD attributes = GetFileAttributesW(path.c_str());
        if (attributes == INVALID_FILE_ATTRIBUTES) return;
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            WIN32_FIND_DATAW entry;
            HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &entry);
            if (find != INVALID_HANDLE_VALUE) {
                do {
                    std::wstring name = entry.cFileName;
                    if (name != L"." && name != L"..") removeTree(path + L"\\" + name);
                } while (FindNextFileW(find, &entry));
                FindClose(find);
            }
            RemoveDirectoryW(path.c_str());
        } else {
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(path.c_str());
        }
    }

private:
    struct Saved {
        bool present = false;
        std::wstring value;
    };

    static Saved readVariable(const wchar_t* name) {
        Saved saved;
        DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
        if (needed == 0) return saved;
        std::wstring value(needed, L'\0');
        DWORD length = GetEnvironmentVariableW(name, &value[0], needed);
        value.resize(length);
        saved.present = true;
        saved.value = value;
        return saved;
    }

    static void restoreVariable(const wchar_t* name, const Saved& saved) {
        SetEnvironmentVariableW(name, saved.present ? saved.value.c_str() : nullptr);
    }

    std::wstring folder_;
    Saved savedTmp_;
    Saved savedTemp_;
};

// Whole file as bytes, or "<missing>" when it cannot be opened.
inline std::string readBytes(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return "<missing>";
    std::string content;
    char buffer[4096];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &read, nullptr) && read > 0) content.append(buffer, read);
    CloseHandle(file);
    return content;
}

inline bool writeBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    BOOL ok = bytes.empty() || WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(file);
    return ok && written == bytes.size();
}

}  // namespace gorse_test
