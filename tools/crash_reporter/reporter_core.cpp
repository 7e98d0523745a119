/*
 * Checks crashReporter.exe's command line and resolves the dump argument to the canonical path of
 * a single-link ".dmp" file directly in the library's dump folder. The caller runs parseArguments,
 * then locateDump, then runReporter, and stops at the first code other than kExitSent. runReporter
 * takes the report's claim before it reads anything. It then loads the ".dat" record, adds the
 * dump as Base64, and optionally shows a message chosen from the project's message file. After
 * that it posts the record and deletes both files. Nothing is shared between calls but the files
 * on disk and the claim.
 */
#include "reporter_core.h"

#include <windows.h>

#include <json/json.h>

#include <memory>

#include "crash/report_claim.h"
#include "platform/base64.h"
#include "platform/files.h"
#include "platform/json_text.h"
#include "platform/storage.h"
#include "platform/text_convert.h"
#include "record/collector_post.h"
#include "record/record_json.h"

namespace gorse {
namespace reporter {

using logger::LogRecord;

const wchar_t kDefaultMessage[] =
    L"The application stopped because of an unexpected error.\r\n\r\n"
    L"You can send a crash report to help fix the problem. It holds technical details of the "
    L"error and a memory snapshot of the application at the time of the crash.";

namespace {

// Sizes are compared first, and empty strings return before the API call. The comparison is
// ordinal and ignores case, so ".DMP" equals ".dmp" under any locale.
bool equalsIgnoringCase(const std::wstring& a, const std::wstring& b) {
    if (a.size() != b.size()) return false;
    if (a.empty()) return true;
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// For "crash.DMP" and ".dmp" the last four characters ".DMP" are compared, which gives true.
bool endsWithIgnoringCase(const std::wstring& text, const std::wstring& suffix) {
    return text.size() >= suffix.size() && equalsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// Anything up to and including the space refuses the text, which covers tab, CR, LF and NUL, as
// does DEL (0x7F).
bool hasBlankOrControl(const std::wstring& text) {
    for (wchar_t c : text) {
        if (c <= L' ' || c == 0x7F) return true;
    }
    return false;
}

std::wstring longPath(const std::wstring& path) {
    DWORD needed = GetLongPathNameW(path.c_str(), nullptr, 0);
    if (needed == 0) return std::wstring();
    std::wstring out(needed, L'\0');
    DWORD written = GetLongPathNameW(path.c_str(), &out[0], needed);
    // The first call counts the terminator and the second does not. A result of needed or more
    // means the name grew between the calls, so it is treated as failure.
    if (written == 0 || written >= needed) return std::wstring();
    out.resize(written);
    return out;
}

// For "C:\d\x.dmp" this gives "C:\d". A path without any separator gives empty text, which matches
// no folder.
std::wstring parentOf(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}

}  // namespace

bool isAcceptedCollectorUrl(const std::wstring& url) {
    static const std::wstring kScheme = L"https://";
    if (url.size() <= kScheme.size() || url.size() > static_cast<size_t>(logger::kMaxUrlChars)) return false;
    if (!equalsIgnoringCase(url.substr(0, kScheme.size()), kScheme)) return false;
    if (hasBlankOrControl(url)) return false;
    wchar_t first = url[kScheme.size()];
    return first != L'/' && first != L'\\' && first != L':' && first != L'?' && first != L'#' && first != L'@';
}

// The checks run in a fixed order, so the first problem decides the code. A bad mode together with
// a bad URL returns kExitBadMode. The reporter path is stored unchecked.
int parseArguments(const std::vector<std::wstring>& argv, Arguments& out) {
    if (argv.size() != 5) return kExitUsage;
    Arguments args;
    args.reporterPath = argv[0];
    args.collectorUrl = argv[1];
    if (argv[2] == L"1") {
        args.showUi = true;
    } else if (argv[2] == L"0") {
        args.showUi = false;
    } else {
        return kExitBadMode;
    }
    if (!isAcceptedCollectorUrl(args.collectorUrl)) return kExitBadUrl;
    args.dumpPath = argv[3];
    args.projectKey = argv[4];
    if (args.projectKey.empty()) return kExitBadProjectKey;
    // An embedded NUL would cut the path short in every Win32 call that receives it.
    if (args.dumpPath.empty() || args.dumpPath.find(L'\0') != std::wstring::npos) return kExitBadDumpPath;
    // `out` is written only here, so a refused command line leaves the caller's Arguments as they
    // were.
    out = args;
    return kExitSent;
}

std::wstring canonicalPath(const std::wstring& path) {
    if (path.empty() || path.find(L'\0') != std::wstring::npos) return std::wstring();
    // No access rights asked: only the name is wanted, and the file may be open elsewhere.
    HANDLE handle = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // FILE_FLAG_BACKUP_SEMANTICS lets this same call open the dump folder as well as the dump. Any
    // failure, whether the file is missing or access is denied, yields empty text.
    if (handle == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring result = logger::finalPathOfHandle(handle);
    CloseHandle(handle);
    if (result.empty()) {
        // Without the handle's own name, at least "..", "." and short names are resolved.
        std::wstring full = logger::fullPathName(path);
        if (!full.empty()) result = longPath(full);
    }
    while (result.size() > 3 && (result.back() == L'\\' || result.back() == L'/')) result.pop_back();
    return result;
}

bool isDumpInFolder(const std::wstring& dumpPath, const std::wstring& dumpFolder, std::wstring& canonicalDump) {
    std::wstring dump = canonicalPath(dumpPath);
    if (dump.empty()) return false;
    DWORD attributes = GetFileAttributesW(dump.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    // Folders, reparse points and devices are refused even if their names end in ".dmp".
    if (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) return false;
    if (!endsWithIgnoringCase(dump, L".dmp")) return false;
    std::wstring folder = canonicalPath(dumpFolder);
    // The check compares exact parents, so "C:\d\sub\x.dmp" is refused for folder "C:\d" because
    // its parent is "C:\d\sub".
    if (folder.empty() || !equalsIgnoringCase(parentOf(dump), folder)) return false;
    canonicalDump = dump;
    return true;
}

int locateDump(Arguments& args) {
    // A path that names nothing is refused before the dump folder is looked up, which would make
    // the library's folders as a side effect.
    if (canonicalPath(args.dumpPath).empty()) return kExitBadDumpPath;
    std::wstring folder;
    if (!logger::getDumpFolder(folder)) return kExitBadDumpPath;
    std::wstring dump;
    if (!isDumpInFolder(args.dumpPath, folder, dump)) return kExitBadDumpPath;
    // Any count other than exactly one is refused, whether the count is higher or zero.
    if (logger::hardLinkCount(dump) != 1) return kExitBadDumpPath;
    args.dumpPath = dump;
    return kExitSent;
}

std::wstring chooseMessage(const std::string& fileText, bool korean) {
    Json::Value root;
    bool parsed = false;
    try {
        // parseJson may throw. Empty text is refused before parsing is tried.
        parsed = !fileText.empty() && logger::parseJson(fileText, root) && root.isObject();
    } catch (const std::exception&) {
        parsed = false;
    }
    if (!parsed) return kDefaultMessage;

    // Raw bytes of 0x80 and above mean the writer copied ANSI text as it was; a pure ASCII file
    // can only carry other characters as \u escapes, which the reader turns into UTF-8.
    bool rawAnsi = false;
    // One high byte anywhere switches the decoding of every entry in the file.
    for (unsigned char c : fileText) {
        if (c >= 0x80) {
            rawAnsi = true;
            break;
        }
    }
    // A Korean user gets "KR" and then "EN". For other users both tries read "EN".
    const char* order[2] = {korean ? "KR" : "EN", "EN"};
    for (const char* key : order) {
        const Json::Value& entry = root[key];
        if (!entry.isString()) continue;
        std::string text = entry.asString();
        std::wstring wide = rawAnsi ? logger::acpToWide(text) : logger::utf8ToWide(text);
        // An entry that is not a string, or converts to empty text, falls through to the next key
        // and finally to the built-in text.
        if (!wide.empty()) return wide;
    }
    return kDefaultMessage;
}

// PRIMARYLANGID drops the sublanguage, so every Korean variant counts.
bool userPrefersKorean() { return PRIMARYLANGID(GetUserDefaultUILanguage()) == LANG_KOREAN; }

std::wstring messageFilePath(const std::wstring& projectKey) {
    std::wstring path;
    logger::findProjectFilePath(logger::wideToAcp(projectKey), logger::ProjectFile::CrashReporterMessage, path);
    return path;
}

bool loadReport(const std::wstring& dumpPath, Report& report) {
    // The report is built in a local object and copied out only on full success, so `report` is
    // untouched on failure.
    Report loaded;
    loaded.dumpPath = dumpPath;
    loaded.datPath = logger::crashRecordPathFor(dumpPath);
    // Checked again here, after the claim, for both files: the library's resend refuses the same.
    if (logger::hasOtherHardLinks(loaded.dumpPath) || logger::hasOtherHardLinks(loaded.datPath)) return false;
    std::string text = logger::readTextFile(loaded.datPath);
    if (text.empty() || !logger::recordFromJson(text, loaded.record)) return false;
    std::string base64;
    std::string errorText;
    if (!logger::readFileAsBase64(dumpPath, base64, errorText)) return false;
    // Storing the dump as the dmpData field puts record and dump into the one JSON body that
    // sendReport posts.
    loaded.record["dmpData"] = logger::acpToWide(base64);
    report = loaded;
    return true;
}

bool sendReport(const std::wstring& collectorUrl, const Report& report) {
    // Under AnswerRule::VerdictDecides, any result of zero or more counts as accepted.
    return logger::postToCollector(collectorUrl, logger::recordToJson(report.record),
                                   logger::AnswerRule::VerdictDecides) >= 0;
}

// Both deletions are tried even when the first fails. A file that is already missing counts as
// gone, so a second run after a partial deletion returns true.
bool deleteReportFiles(const Report& report) {
    bool gone = true;
    for (const std::wstring* path : {&report.dumpPath, &report.datPath}) {
        if (DeleteFileW(path->c_str())) continue;
        DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) gone = false;
    }
    return gone;
}

int runReporter(const Arguments& args, AskFunction ask) {
    // Held until this program ends: while the question is open no other process may send or
    // delete the report, even after the crashed host stopped waiting for this program.
    logger::ReportClaim claim;
    // The claim is taken before any file is read. When another process holds it, nothing is read
    // or deleted.
    if (!claim.adoptOrClaim(args.dumpPath, logger::inheritedClaimHandle())) return kExitClaimed;
    Report report;
    if (!loadReport(args.dumpPath, report)) return kExitUnreadableReport;
    if (args.showUi) {
        bool korean = userPrefersKorean();
        std::wstring path = messageFilePath(args.projectKey);
        std::wstring message = chooseMessage(path.empty() ? std::string() : logger::readTextFile(path), korean);
        auto body = report.record.find("body");
        // The details shown are the record's "body" field, or empty text when the record has none.
        std::wstring details = body == report.record.end() ? std::wstring() : body->second;
        // A missing ask function is treated like a window that could not be made, so both files
        // stay.
        int answer = ask ? ask(message, details, korean) : -1;
        if (answer < 0) return kExitNoWindow;
        if (answer == 0) {
            // "Don't send" is final: nothing is left for a later resend to post without asking.
            deleteReportFiles(report);
            return kExitDeclined;
        }
    }
    // With showUi off, the report is posted without asking. A failed post leaves both files for
    // the library's resend.
    if (!sendReport(args.collectorUrl, report)) return kExitSendFailed;
    return deleteReportFiles(report) ? kExitSent : kExitSentFilesRemain;
}

}  // namespace reporter
}  // namespace gorse
