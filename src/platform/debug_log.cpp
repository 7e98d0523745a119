#include "platform/debug_log.h"

#include <windows.h>

#include <shlwapi.h>
#include <time.h>
#include <wchar.h>

#include <atomic>

#include "platform/errors.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {
namespace {

std::atomic<bool> g_debugLogEnabled{false};

}  // namespace

void setDebugLogEnabled(bool enabled) { g_debugLogEnabled.store(enabled); }
bool isDebugLogEnabled() { return g_debugLogEnabled.load(); }

bool readDebugLogSwitch() {
    // Five bytes are offered on purpose: a REG_DWORD fits, a longer value fails and leaves the
    // zeroed buffer alone, and a string "1" reads as L"1", not as the code unit 1.
    wchar_t buffer[5] = {};
    DWORD type = 0;
    DWORD size = 5;
    SHGetValueW(HKEY_CURRENT_USER, L"Software\\Rimu\\RimuCloudSDK", L"EnableLogging", &type, buffer, &size);
    return buffer[0] == 1 && buffer[1] == 0;
}

std::string formatTimestamp(int64_t unixSeconds) {
    __time64_t t = static_cast<__time64_t>(unixSeconds);
    struct tm local = {};
    if (_localtime64_s(&local, &t) != 0) throw HResultError(static_cast<long>(0x80070057L));
    wchar_t buffer[128] = {};
    if (wcsftime(buffer, 128, L"[%Y-%m-%d %H:%M:%S]", &local) == 0) return std::string();
    return wideToAcp(buffer);
}

std::string formatTimestampNow() { return formatTimestamp(static_cast<int64_t>(_time64(nullptr))); }

void writeDebugLog(const std::string& message) {
    if (!isDebugLogEnabled()) return;
    std::wstring path;
    // Without the log folder the line is dropped: writing beside the host's current folder
    // would scatter files where nobody looks for them.
    if (!getDebugLogPath(path)) return;
    std::string line;
    try {
        line = formatTimestampNow();
    } catch (const HResultError&) {
        line.clear();
    }
    line += " " + message + "\n";
    appendTextFile(path, line);
}

}  // namespace logger
}  // namespace gorse
