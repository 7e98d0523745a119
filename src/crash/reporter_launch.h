// The external crash reporter program: where it is looked for and how it is started.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace gorse {
namespace logger {

// The file name of the external crash reporter program.
extern const wchar_t kCrashReporterName[];

// How long a crashed process waits for the reporter before it ends anyway. With the window a
// person may be reading the question, so 10 minutes; silent, the reporter only posts, so 60 s.
// When the time is up the crashed process ends and leaves both files: the reporter, which holds
// the report's claim until it ends, still delivers or keeps them, and otherwise the next start's
// resend does.
constexpr DWORD kReporterWaitWithUiMs = 10 * 60 * 1000;
constexpr DWORD kReporterWaitSilentMs = 60 * 1000;

// The three places the reporter may be, in the order they are tried: beside the host executable,
// one folder up, two folders up. exeFolder has no trailing separator.
std::vector<std::wstring> reporterPathCandidates(const std::wstring& exeFolder);

// One argument in the quoting the runtime's command-line parser undoes exactly: a double quote,
// the argument with each quotation mark and the backslashes before it escaped and trailing
// backslashes doubled, a double quote, one space. Plain arguments come out as "\"arg\" ".
std::wstring quoteCommandLineArgument(const std::wstring& argument);
// The reporter's command line: path, collector URL, "1"/"0", dump path, project key. The dump
// path stays UTF-16 all the way: a temporary folder outside the ANSI code page must still name
// the file.
std::wstring buildReporterCommandLine(const std::wstring& exePath, const std::string& collectorUrl, bool exposeUi,
                                      const std::wstring& dumpPath, const std::string& projectKey);

// This process's environment with name=value added (an entry of the same name replaced), as a
// block for CreateProcessW with CREATE_UNICODE_ENVIRONMENT.
std::wstring environmentBlockWith(const std::wstring& name, const std::wstring& value);

}  // namespace logger
}  // namespace gorse
