// The external crash reporter program: where it is looked for and how it is started.
#pragma once

#include <string>
#include <vector>

namespace gorse {
namespace logger {

// The file name of the external crash reporter program.
extern const wchar_t kCrashReporterName[];

// The three places the reporter may be, in the order they are tried: beside the host executable,
// one folder up, two folders up. exeFolder has no trailing separator.
std::vector<std::wstring> reporterPathCandidates(const std::wstring& exeFolder);

// One argument in the quoting the runtime's command-line parser undoes exactly: a double quote,
// the argument with each quotation mark and the backslashes before it escaped and trailing
// backslashes doubled, a double quote, one space. Plain arguments come out as "\"arg\" ".
std::wstring quoteCommandLineArgument(const std::wstring& argument);
// The reporter's command line: path, collector URL, "1"/"0", dump path, project key.
std::wstring buildReporterCommandLine(const std::wstring& exePath, const std::string& collectorUrl, bool exposeUi,
                                      const std::string& dumpPath, const std::string& projectKey);

}  // namespace logger
}  // namespace gorse
