#include "crash/report_claim.h"

#include <cwchar>

#include "platform/files.h"
#include "platform/storage.h"

namespace gorse {
namespace logger {

const wchar_t kClaimHandleVariable[] = L"GORSE_CRASH_REPORT_CLAIM";

namespace {

constexpr DWORD kClaimPauseMs = 20;

std::wstring fullPath(const std::wstring& path) {
    std::wstring full = fullPathName(path);
    return full.empty() ? path : full;
}

bool samePath(const std::wstring& a, const std::wstring& b) {
    std::wstring x = a, y = b;
    for (wchar_t& c : x) c = c == L'/' ? L'\\' : c;
    for (wchar_t& c : y) c = c == L'/' ? L'\\' : c;
    return !x.empty() && CompareStringOrdinal(x.c_str(), -1, y.c_str(), -1, TRUE) == CSTR_EQUAL;
}

}  // namespace

bool ReportClaim::tryClaim(const std::wstring& dumpPath) {
    release();
    if (dumpPath.empty()) return false;
    // No sharing at all: a second open fails with a sharing violation while this one lives, and
    // after the close the delete-pending name refuses opens until the file is gone. OPEN_ALWAYS
    // because a file some earlier system could not delete must not block the report for good.
    HANDLE handle = CreateFileW(crashClaimPathFor(dumpPath).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE,
                                nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    handle_ = handle;
    return true;
}

bool ReportClaim::claimWithin(const std::wstring& dumpPath, DWORD waitMs) {
    ULONGLONG start = GetTickCount64();
    for (;;) {
        if (tryClaim(dumpPath)) return true;
        if (GetTickCount64() - start >= waitMs) return false;
        Sleep(kClaimPauseMs);
    }
}

bool ReportClaim::adoptOrClaim(const std::wstring& dumpPath, HANDLE inherited) {
    release();
    if (inherited != nullptr && inherited != INVALID_HANDLE_VALUE && GetFileType(inherited) == FILE_TYPE_DISK &&
        samePath(finalPathOfHandle(inherited), fullPath(crashClaimPathFor(dumpPath)))) {
        handle_ = inherited;
        return true;
    }
    return tryClaim(dumpPath);
}

void ReportClaim::release() {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(handle_);
    handle_ = INVALID_HANDLE_VALUE;
}

HANDLE inheritedClaimHandle() {
    wchar_t text[32] = {};
    DWORD n = GetEnvironmentVariableW(kClaimHandleVariable, text, 32);
    if (n == 0 || n >= 32) return nullptr;
    wchar_t* end = nullptr;
    unsigned long long value = wcstoull(text, &end, 10);
    if (end == text || *end != L'\0' || value == 0) return nullptr;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value));
}

}  // namespace logger
}  // namespace gorse
