// Points TMP and TEMP at a fresh folder of the test's own for its lifetime, so everything the
// library keeps under its storage root lands where no other test looks, and removes it afterwards.
#pragma once

#include <windows.h>

#include <string>

#include "support/test_files.h"

namespace gorse_test {

class ScopedTempRoot {
public:
    ScopedTempRoot() : folder_(makeFolder()), tmp_(L"TMP", folder_.c_str()), temp_(L"TEMP", folder_.c_str()) {}
    // The folder goes first; the variables are put back as the members end.
    ~ScopedTempRoot() { removeTree(folder_); }
    ScopedTempRoot(const ScopedTempRoot&) = delete;
    ScopedTempRoot& operator=(const ScopedTempRoot&) = delete;

    // The temporary folder as the library sees it (no trailing backslash).
    const std::wstring& folder() const { return folder_; }
    // The storage root the library is expected to use.
    std::wstring storageRoot() const { return folder_ + L"\\vantor"; }
    // Points TMP and TEMP somewhere else for the rest of the test; folder() is still removed.
    void point(const std::wstring& path) {
        tmp_.set(path.c_str());
        temp_.set(path.c_str());
    }

private:
    // A new empty folder in the temporary folder the test started with.
    static std::wstring makeFolder() {
        wchar_t base[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, base);
        static LONG counter = 0;
        std::wstring folder = std::wstring(base) + L"gorse-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(InterlockedIncrement(&counter));
        removeTree(folder);
        CreateDirectoryW(folder.c_str(), nullptr);
        return folder;
    }

    std::wstring folder_;  // first: the variables below are set to it
    ScopedEnvironment tmp_;
    ScopedEnvironment temp_;
};

}  // namespace gorse_test
