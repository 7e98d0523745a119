#include "crash/reporter_launch.h"

#include <windows.h>

#include <shlwapi.h>

#include "crash/crash_reporter.h"
#include "platform/text_convert.h"
#include "record/identity.h"
#include "record/log_settings.h"

namespace gorse {
namespace logger {

const wchar_t kCrashReporterName[] = L"crashReporter.exe";

namespace {

std::wstring fullPath(const std::wstring& path) {
    DWORD needed = GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return path;
    std::wstring out(needed, L'\0');
    DWORD n = GetFullPathNameW(path.c_str(), needed, &out[0], nullptr);
    if (n == 0 || n >= needed) return path;
    out.resize(n);
    return out;
}

}  // namespace

std::vector<std::wstring> reporterPathCandidates(const std::wstring& exeFolder) {
    if (exeFolder.empty()) return {};
    const std::wstring name(kCrashReporterName);
    return {fullPath(exeFolder + L"\\" + name), fullPath(exeFolder + L"\\..\\" + name),
            fullPath(exeFolder + L"\\..\\..\\" + name)};
}

bool GorseLoggerCrashReporter::sendCrashByCrashReporter(const std::wstring& dumpPath) {
    std::wstring exePath = reporterPath();
    if (exePath.empty() || !PathFileExistsW(exePath.c_str())) return false;
    std::shared_ptr<const Identity> identity = currentIdentity();
    return launchCrashReporter(exePath, identity->collectorUrl, LogSettings::current()->exposeExternalCrashReporterUI,
                               wideToAcp(dumpPath), identity->projectKey);
}

std::wstring quoteCommandLineArgument(const std::wstring& argument) {
    std::wstring out(1, L'"');
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only right before a quotation mark.
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        out += c;
        backslashes = 0;
    }
    // Trailing backslashes sit before the closing quotation mark.
    out.append(2 * backslashes, L'\\');
    out += L"\" ";
    return out;
}

std::wstring buildReporterCommandLine(const std::wstring& exePath, const std::string& collectorUrl, bool exposeUi,
                                      const std::string& dumpPath, const std::string& projectKey) {
    // Quoted after the conversion: in a double-byte code page the second byte of a character may
    // be 0x5C, which is no backslash once converted.
    std::wstring line = quoteCommandLineArgument(exePath);
    line += quoteCommandLineArgument(acpToWide(collectorUrl));
    line += quoteCommandLineArgument(exposeUi ? L"1" : L"0");
    line += quoteCommandLineArgument(acpToWide(dumpPath));
    line += quoteCommandLineArgument(acpToWide(projectKey));
    return line;
}

bool GorseLoggerCrashReporter::launchCrashReporter(const std::wstring& exePath, const std::string& collectorUrl,
                                                   bool exposeUi, const std::string& dumpPath,
                                                   const std::string& projectKey) {
    std::wstring line = buildReporterCommandLine(exePath, collectorUrl, exposeUi, dumpPath, projectKey);
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(exePath.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
        return false;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace logger
}  // namespace gorse
