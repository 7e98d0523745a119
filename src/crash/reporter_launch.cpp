#include "crash/reporter_launch.h"

#include <windows.h>

#include <shlwapi.h>

#include "crash/crash_reporter.h"
#include "crash/report_claim.h"
#include "platform/files.h"
#include "platform/text_convert.h"
#include "record/identity.h"
#include "record/log_settings.h"

namespace gorse {
namespace logger {

const wchar_t kCrashReporterName[] = L"crashReporter.exe";

namespace {

std::wstring fullPath(const std::wstring& path) {
    std::wstring full = fullPathName(path);
    return full.empty() ? path : full;
}

}  // namespace

// Found beside the executable, not in the current folder: departure: docs/compatibility.md
std::vector<std::wstring> reporterPathCandidates(const std::wstring& exeFolder) {
    if (exeFolder.empty()) return {};
    const std::wstring name(kCrashReporterName);
    return {fullPath(exeFolder + L"\\" + name), fullPath(exeFolder + L"\\..\\" + name),
            fullPath(exeFolder + L"\\..\\..\\" + name)};
}

bool GorseLoggerCrashReporter::sendCrashByCrashReporter(const std::wstring& dumpPath, const Identity& identity,
                                                        const LogSettings& settings, ReportClaim* claim) {
    std::wstring exePath = reporterPath();
    if (exePath.empty() || !PathFileExistsW(exePath.c_str())) return false;
    return launchCrashReporter(exePath, identity.collectorUrl, settings.exposeExternalCrashReporterUI, dumpPath,
                               identity.projectKey, claim);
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
                                      const std::wstring& dumpPath, const std::string& projectKey) {
    // Quoted after the conversion: in a double-byte code page the second byte of a character may
    // be 0x5C, which is no backslash once converted.
    std::wstring line = quoteCommandLineArgument(exePath);
    line += quoteCommandLineArgument(acpToWide(collectorUrl));
    line += quoteCommandLineArgument(exposeUi ? L"1" : L"0");
    line += quoteCommandLineArgument(dumpPath);
    line += quoteCommandLineArgument(acpToWide(projectKey));
    return line;
}

std::wstring environmentBlockWith(const std::wstring& name, const std::wstring& value) {
    std::wstring block;
    LPWCH strings = GetEnvironmentStringsW();
    if (strings != nullptr) {
        const std::wstring prefix = name + L"=";
        for (LPWCH p = strings; *p != L'\0'; p += wcslen(p) + 1) {
            size_t n = wcslen(p);
            if (n >= prefix.size() && _wcsnicmp(p, prefix.c_str(), prefix.size()) == 0) continue;
            block.append(p, n);
            block += L'\0';
        }
        FreeEnvironmentStringsW(strings);
    }
    block += name + L"=" + value;
    block += L'\0';
    block += L'\0';
    return block;
}

namespace {

// Starts the reporter so that it inherits the claim handle and nothing else. False when the
// attribute list is not available; the caller then starts it without inheritance.
bool startWithClaim(const std::wstring& exePath, std::wstring& line, HANDLE claim, PROCESS_INFORMATION& process) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    if (size == 0) return false;
    std::vector<unsigned char> storage(size);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
    if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) return false;
    bool started = false;
    HANDLE handles[1] = {claim};
    if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof(handles), nullptr,
                                  nullptr) &&
        SetHandleInformation(claim, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
        std::wstring environment = environmentBlockWith(
            kClaimHandleVariable, std::to_wstring(static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(claim))));
        STARTUPINFOEXW startup = {};
        startup.StartupInfo.cb = sizeof(startup);
        startup.lpAttributeList = list;
        started = CreateProcessW(exePath.c_str(), &line[0], nullptr, nullptr, TRUE,
                                 EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT, &environment[0], nullptr,
                                 &startup.StartupInfo, &process) != FALSE;
        SetHandleInformation(claim, HANDLE_FLAG_INHERIT, 0);
    }
    DeleteProcThreadAttributeList(list);
    return started;
}

}  // namespace

bool GorseLoggerCrashReporter::launchCrashReporter(const std::wstring& exePath, const std::string& collectorUrl,
                                                   bool exposeUi, const std::wstring& dumpPath,
                                                   const std::string& projectKey, ReportClaim* claim) {
    std::wstring line = buildReporterCommandLine(exePath, collectorUrl, exposeUi, dumpPath, projectKey);
    PROCESS_INFORMATION process = {};
    bool started = claim != nullptr && claim->held() && startWithClaim(exePath, line, claim->handle(), process);
    if (!started) {
        // Without a way to hand the claim down, the reporter must be able to take it itself.
        if (claim != nullptr) claim->release();
        line = buildReporterCommandLine(exePath, collectorUrl, exposeUi, dumpPath, projectKey);
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        if (!CreateProcessW(exePath.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                            &process)) {
            return false;
        }
    }
    // Bounded: a dialog nobody answers must not keep the crashed process alive for good. The
    // reporter keeps running and keeps its claim; the files stay where they are.
    // A bounded wait: departure: docs/compatibility.md
    WaitForSingleObject(process.hProcess, exposeUi ? kReporterWaitWithUiMs : kReporterWaitSilentMs);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace logger
}  // namespace gorse
