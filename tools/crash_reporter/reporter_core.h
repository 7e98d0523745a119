// crashReporter.exe: everything but the window. The library starts the program after a crash
// (silence mode off) with five arguments and waits for it (bounded, see reporter_launch.h); the
// program claims the report (handed down by the library or taken itself) and holds the claim to
// its end, asks the user when told to, sends the report to the collector and removes the two
// files once the collector has accepted it or the user declined. A report that could not be sent
// stays behind for the library's resend at its next start; while this program holds the claim,
// no one else reads, sends or deletes it.
#pragma once

#include <string>
#include <vector>

#include "record/types.h"

namespace gorse {
namespace reporter {

// Exit codes. The library does not read them; they are for people and tests.
enum ExitCode : int {
    kExitSent = 0,              // delivered, dump and ".dat" deleted
    kExitUsage = 2,             // not exactly five arguments
    kExitBadMode = 3,           // argument 3 is neither "1" nor "0"
    kExitBadUrl = 4,            // argument 2 is not a usable https:// URL
    kExitBadProjectKey = 5,     // argument 5 is empty
    kExitBadDumpPath = 6,       // argument 4 is not a ".dmp" file directly in the dump folder,
                                // or the dump has more than one hard link
    kExitUnreadableReport = 7,  // the dump or its ".dat" file cannot be read, or either has a
                                // second hard link; both stay
    kExitDeclined = 8,          // the user chose not to send; both files are deleted
    kExitSendFailed = 9,        // the collector did not accept the report; both files stay
    kExitNoWindow = 10,         // the question could not be shown; both files stay
    kExitSentFilesRemain = 11,  // delivered, but a file could not be deleted
    kExitClaimed = 12,          // another process holds the report's claim; nothing touched
};

struct Arguments {
    std::wstring reporterPath;
    std::wstring collectorUrl;
    bool showUi = false;
    std::wstring dumpPath;
    std::wstring projectKey;
};

// Checks the command line (argv[0] included: the library passes the reporter path first) without
// looking at any file. Returns kExitSent when `out` is filled, else the exit code.
int parseArguments(const std::vector<std::wstring>& argv, Arguments& out);
// Replaces args.dumpPath with the canonical path of the dump when it is a ".dmp" file directly in
// the library's dump folder with a single hard link (a second link would let a planted name send
// some other file); kExitBadDumpPath otherwise. Deletes, reads and writes nothing.
int locateDump(Arguments& args);

// "https://" (any case), a host, no blanks or control characters, at most 2083 characters (the
// transport cuts longer URLs, which would then point somewhere else).
bool isAcceptedCollectorUrl(const std::wstring& url);

// The canonical full path of an existing file or folder: links and short names resolved, no
// "\\?\" prefix. Empty when it does not exist or cannot be resolved.
std::wstring canonicalPath(const std::wstring& path);
// Whether `dumpPath` names an existing regular ".dmp" file directly in `dumpFolder`, comparing
// canonical paths without regard to case. On success `canonicalDump` holds the file's path.
bool isDumpInFolder(const std::wstring& dumpPath, const std::wstring& dumpFolder, std::wstring& canonicalDump);

// The built-in text shown when the message file or its entry is missing.
extern const wchar_t kDefaultMessage[];
// The text to show from the content of "crashlogmessage.dat": "KR" for a Korean user, then "EN",
// then the built-in text. Raw bytes are in the ANSI code page of the writer; characters the
// writer escaped as \uXXXX come back from the JSON reader as UTF-8.
std::wstring chooseMessage(const std::string& fileText, bool korean);
// Whether the user's UI language is Korean.
bool userPrefersKorean();
// Path of "crashlogmessage.dat" of a project, without creating any folder; empty on failure.
std::wstring messageFilePath(const std::wstring& projectKey);

// One crash report on disk: the dump and its ".dat" file (the crash record without the dump).
struct Report {
    std::wstring dumpPath;
    std::wstring datPath;
    logger::LogRecord record;  // from the ".dat" file, "dmpData" added by loadReport
};

// Reads the record and the dump (Base64 in the library's line layout). False when either is
// missing, unreadable or has more than one hard link, or the ".dat" text is not a flat JSON
// object.
bool loadReport(const std::wstring& dumpPath, Report& report);
// Posts the record to the collector; true only when the collector accepted it.
bool sendReport(const std::wstring& collectorUrl, const Report& report);
// Deletes the dump and the ".dat" file; true when neither exists afterwards.
bool deleteReportFiles(const Report& report);

// Asks the user; returns 1 send, 0 don't send, -1 the window could not be shown.
using AskFunction = int (*)(const std::wstring& message, const std::wstring& details, bool korean);

// The whole run after parseArguments and locateDump: the claim (the one handed down in the
// environment, else one of its own), the question, the post, the files. The exit code.
int runReporter(const Arguments& args, AskFunction ask);

}  // namespace reporter
}  // namespace gorse
