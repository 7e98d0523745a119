/*
 * Reads and writes whole files named by wide paths, using the C runtime's wide fopen for text and
 * Win32 handles for raw reads and file information. Each function opens, uses and closes its own
 * file before it returns, so no handle outlives a call and no state is shared between calls. The
 * path helpers ask Windows twice: once for the needed length, then again to fill a buffer of that
 * size.
 */
#include "platform/files.h"

#include <windows.h>

#include <stdio.h>

namespace gorse {
namespace logger {
namespace {

// Both writers go through here. A failed fclose counts as a failure because buffered text is
// flushed only then, so a full disk may first show up at close rather than at fputs.
bool writeMode(const std::wstring& path, const std::string& text, const wchar_t* mode) {
    if (path.empty()) return false;
    FILE* file = nullptr;
    if (_wfopen_s(&file, path.c_str(), mode) != 0 || file == nullptr) return false;
    bool ok = fputs(text.c_str(), file) >= 0;
    if (fclose(file) != 0) ok = false;
    return ok;
}

}  // namespace

bool writeTextFile(const std::wstring& path, const std::string& text) {
    // An empty text is refused before the file is opened, so an existing file is never truncated
    // to nothing.
    if (text.empty()) return false;
    return writeMode(path, text, L"w");
}

// Mode "a+" creates the file when it is missing, and every write lands at its end whatever the
// current position.
bool appendTextFile(const std::wstring& path, const std::string& text) { return writeMode(path, text, L"a+"); }

std::string readTextFile(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::string();
    DWORD size = GetFileSize(file, nullptr);
    // An empty file gives empty text without allocating anything.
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

std::string readFirstLine(const std::wstring& path) {
    FILE* file = nullptr;
    if (path.empty() || _wfopen_s(&file, path.c_str(), L"r") != 0 || file == nullptr) return std::string();
    char buffer[256] = {};
    // fgets stops after 255 bytes or at a line feed, whichever comes first, so a longer line is
    // cut there. A failed read leaves the result empty.
    if (fgets(buffer, sizeof(buffer), file) == nullptr) buffer[0] = '\0';
    fclose(file);
    return std::string(buffer);
}

bool readFileBytes(const std::wstring& path, size_t maxBytes, std::vector<unsigned char>& bytes, long long& size,
                   ReadError& error) {
    size = 0;
    FILE* file = nullptr;
    if (path.empty() || _wfopen_s(&file, path.c_str(), L"rb") != 0 || file == nullptr) {
        error = ReadError::Open;
        return false;
    }
    // The size comes from seeking to the end. A failed _ftelli64 gives -1, which the size check
    // below turns into a Size error.
    _fseeki64(file, 0, SEEK_END);
    size = _ftelli64(file);
    _fseeki64(file, 0, SEEK_SET);
    if (size < 1 || static_cast<unsigned long long>(size) > maxBytes) {
        fclose(file);
        error = ReadError::Size;
        return false;
    }
    bytes.assign(static_cast<size_t>(size), 0);
    size_t read = fread(bytes.data(), 1, bytes.size(), file);
    fclose(file);
    // A short read still succeeds, with the vector trimmed to what arrived; only a read of zero
    // bytes fails.
    if (read == 0) {
        error = ReadError::Read;
        return false;
    }
    bytes.resize(read);
    error = ReadError::None;
    return true;
}

std::wstring fullPathName(const std::wstring& path) {
    // The first call returns the length including the terminator, and the second the length
    // without it. If the second result does not fit below the first, it is treated as a failure
    // rather than cut.
    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::wstring();
    std::wstring out(needed, L'\0');
    DWORD written = GetFullPathNameW(path.c_str(), needed, &out[0], nullptr);
    if (written == 0 || written >= needed) return std::wstring();
    out.resize(written);
    return out;
}

std::wstring finalPathOfHandle(void* handle) {
    DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (needed == 0) return std::wstring();
    std::wstring path(needed, L'\0');
    DWORD written = GetFinalPathNameByHandleW(handle, &path[0], needed, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (written == 0 || written >= needed) return std::wstring();
    path.resize(written);
    // Example: \\?\UNC\server\share\f becomes \\server\share\f, and \\?\C:\f becomes C:\f.
    if (path.compare(0, 8, L"\\\\?\\UNC\\") == 0) return L"\\\\" + path.substr(8);
    if (path.compare(0, 4, L"\\\\?\\") == 0) return path.substr(4);
    return path;
}

unsigned long hardLinkCount(const std::wstring& path) {
    if (path.empty()) return 0;
    // No access rights asked: only the file's information is wanted, and it may be open elsewhere.
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return 0;
    BY_HANDLE_FILE_INFORMATION info = {};
    // A failed query reports 0 links, the same as a file that cannot be opened.
    unsigned long links = GetFileInformationByHandle(handle, &info) ? info.nNumberOfLinks : 0;
    CloseHandle(handle);
    return links;
}

// Only two or more links count; a file that cannot be opened reads as having none.
bool hasOtherHardLinks(const std::wstring& path) { return hardLinkCount(path) > 1; }

}  // namespace logger
}  // namespace gorse
