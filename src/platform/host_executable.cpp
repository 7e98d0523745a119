/*
 * Finds the host executable's path by growing a buffer until GetModuleFileNameW fits, then derives
 * the folder and reads the version resource from that path. Each version function reads the whole
 * resource again through readExecutableVersionBlock and queries it with VerQueryValueW. The
 * numeric version comes from the fixed file information, and the product name from the first
 * language and code page pair.
 */
#include "platform/host_executable.h"

#include <windows.h>

#include <stdio.h>

namespace gorse {
namespace logger {

std::wstring hostExecutablePath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return std::wstring();
        // A result equal to the buffer size means the path was cut, so the buffer doubles: 260,
        // 520 and so on up to 33,280. The check below then gives up.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        if (path.size() >= 32768) return std::wstring();
        path.resize(path.size() * 2);
    }
}

std::wstring hostExecutableFolder() {
    std::wstring path = hostExecutablePath();
    size_t slash = path.find_last_of(L"\\/");
    // A bare name with no separator has no folder, so the result is empty.
    if (slash == std::wstring::npos) return std::wstring();
    return path.substr(0, slash);
}

bool readExecutableVersionBlock(std::vector<unsigned char>& block) {
    std::wstring path = hostExecutablePath();
    if (path.empty()) return false;
    DWORD ignored = 0;
    DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    // Zero means the file has no version resource or could not be read.
    if (size == 0) return false;
    block.assign(size, 0);
    return GetFileVersionInfoW(path.c_str(), 0, size, block.data()) != FALSE;
}

std::string executableFileVersion() {
    std::vector<unsigned char> block;
    if (!readExecutableVersionBlock(block)) return std::string();
    VS_FIXEDFILEINFO* info = nullptr;
    UINT infoSize = 0;
    if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&info), &infoSize) || info == nullptr ||
        infoSize < sizeof(VS_FIXEDFILEINFO)) {
        return std::string();
    }
    char text[64] = {};
    snprintf(text, sizeof(text), "%d.%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
             HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
    return text;
}

std::wstring executableProductName() {
    std::vector<unsigned char> info;
    if (!readExecutableVersionBlock(info)) return std::wstring();

    struct Translation {
        WORD language;
        WORD codePage;
    };
    Translation* translation = nullptr;
    UINT translationSize = 0;
    if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                        &translationSize) ||
        translation == nullptr || translationSize < sizeof(Translation)) {
        return std::wstring();
    }

    wchar_t query[64] = {};
    // Only the first translation entry is used. Example: language 0x0409 with code page 0x04B0
    // gives the key "040904b0".
    wsprintfW(query, L"\\StringFileInfo\\%04x%04x\\%s", translation->language, translation->codePage, L"ProductName");
    wchar_t* value = nullptr;
    UINT valueLength = 0;
    if (!VerQueryValueW(info.data(), query, reinterpret_cast<void**>(&value), &valueLength) || value == nullptr) {
        return std::wstring();
    }
    // The length counts characters and may include the terminator; the text ends at the first NUL.
    std::wstring name(value, valueLength);
    size_t nul = name.find(L'\0');
    if (nul != std::wstring::npos) name.resize(nul);
    return name;
}

}  // namespace logger
}  // namespace gorse
