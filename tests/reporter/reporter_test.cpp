// crashReporter.exe: its argument, URL, message and path rules directly, then the program itself,
// started as the library starts it, against the development collector.
#include <gtest/gtest.h>

#include <functional>

#include "crash/report_claim.h"
#include "reporter_core.h"
#include "reporter_test_support.h"
#include "support/collector_client.h"
#include "platform/text_convert.h"

namespace gorse {
namespace test {
namespace {

using reporter::Arguments;

// Only parsed in these tests and never contacted, so nothing needs to answer on port 1.
const std::wstring kUrl = L"https://localhost:1/v2/log";

// One command line and the exit code the reporter should give for it; kExitSent stands for a
// command line that parses, since parseArguments's result is compared with it.
struct ArgumentCase {
    const char* name;
    std::vector<std::wstring> argv;
    int expected;
};

// Exactly five words, counting the program name, are accepted; the mode must be exactly "0" or
// "1", so "2", "" and "01" all give kExitBadMode, and an http URL, an empty key or an empty dump
// path each has its own code.
TEST(ReporterArguments, AcceptsTheLibraryCommandLineAndRefusesEverythingElse) {
    const std::wstring dump = L"C:\\temp\\vantor\\dmpfile\\a.dmp";
    const ArgumentCase cases[] = {
        {"silent", {L"crashReporter.exe", kUrl, L"0", dump, L"key"}, reporter::kExitSent},
        {"with window", {L"crashReporter.exe", kUrl, L"1", dump, L"key"}, reporter::kExitSent},
        {"nothing", {L"crashReporter.exe"}, reporter::kExitUsage},
        {"four", {L"crashReporter.exe", kUrl, L"0", dump}, reporter::kExitUsage},
        {"six", {L"crashReporter.exe", kUrl, L"0", dump, L"key", L"extra"}, reporter::kExitUsage},
        {"mode 2", {L"crashReporter.exe", kUrl, L"2", dump, L"key"}, reporter::kExitBadMode},
        {"mode empty", {L"crashReporter.exe", kUrl, L"", dump, L"key"}, reporter::kExitBadMode},
        {"mode 01", {L"crashReporter.exe", kUrl, L"01", dump, L"key"}, reporter::kExitBadMode},
        {"plain http", {L"crashReporter.exe", L"http://localhost/v2/log", L"0", dump, L"key"}, reporter::kExitBadUrl},
        {"empty key", {L"crashReporter.exe", kUrl, L"0", dump, L""}, reporter::kExitBadProjectKey},
        {"empty dump", {L"crashReporter.exe", kUrl, L"0", L"", L"key"}, reporter::kExitBadDumpPath},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        Arguments args;
        // A marker: on every refused command line dumpPath must still hold it, so a refusal never
        // hands back a partly filled Arguments.
        args.dumpPath = L"untouched";
        int code = reporter::parseArguments(c.argv, args);
        EXPECT_EQ(code, c.expected);
        if (c.expected == reporter::kExitSent) {
            EXPECT_EQ(args.collectorUrl, c.argv[1]);
            // showUi is true only for mode "1"; "0" gives false.
            EXPECT_EQ(args.showUi, c.argv[2] == L"1");
            EXPECT_EQ(args.dumpPath, c.argv[3]);
            EXPECT_EQ(args.projectKey, c.argv[4]);
        } else {
            EXPECT_EQ(args.dumpPath, L"untouched");
        }
    }
}

// The cases cover the scheme (https in any letter case, nothing else), an empty host or an empty
// part before "@", a leading space, an embedded space or line break, and the length limit.
TEST(ReporterArguments, TakesOnlyHttpsUrlsWithAHost) {
    struct UrlCase {
        std::wstring url;
        bool accepted;
    };
    const UrlCase cases[] = {
        {L"https://collector.example/v2/log", true},
        {L"HTTPS://localhost:18443/v2/log", true},
        {L"https://127.0.0.1/v2/log?x=1", true},
        {L"http://collector.example/v2/log", false},
        {L"ftp://collector.example/v2/log", false},
        {L"file:///C:/windows/win.ini", false},
        {L"https://", false},
        {L"https:///v2/log", false},
        {L"https://@evil/v2/log", false},
        {L" https://collector.example/v2/log", false},
        {L"https://collector.example/v2/log with space", false},
        {L"https://collector.example/\r\nv2/log", false},
        {L"collector.example/v2/log", false},
        {L"", false},
        {L"https://h/" + std::wstring(2073, L'a'), true},   // 2083 characters
        {L"https://h/" + std::wstring(2074, L'a'), false},  // the transport would cut it
    };
    for (const UrlCase& c : cases) {
        // The trace shows at most 60 characters, so the two long cases stay readable.
        SCOPED_TRACE(logger::wideToUtf8(c.url.substr(0, 60)));
        EXPECT_EQ(reporter::isAcceptedCollectorUrl(c.url), c.accepted);
    }
}

TEST(ReporterMessage, PicksTheUsersLanguageThenEnglishThenTheBuiltInText) {
    struct MessageCase {
        const char* name;
        std::string file;
        bool korean;
        std::wstring expected;
    };
    // The built-in text is what chooseMessage falls back to whenever the file yields no usable
    // English text.
    const std::wstring builtIn = reporter::kDefaultMessage;
    // The file is a JSON object with EN and KR entries: a Korean user gets KR and otherwise EN; a
    // missing, empty or non-string EN, a non-object, broken JSON or no file gives the built-in
    // text, while a UTF-8 byte order mark and a trailing comma are tolerated.
    const MessageCase cases[] = {
        {"english", "{\"EN\":\"Please send\",\"KR\":\"x\"}\r\n", false, L"Please send"},
        {"korean escaped", "{\"EN\":\"Please send\",\"KR\":\"\\uBCF4\\uB0B4\\uC8FC\\uC138\\uC694\"}\r\n", true,
         L"\xBCF4\xB0B4\xC8FC\xC138\xC694"},
        {"korean falls back to english", "{\"EN\":\"Please send\"}\r\n", true, L"Please send"},
        {"english missing", "{\"KR\":\"x\"}\r\n", false, builtIn},
        {"english empty", "{\"EN\":\"\"}\r\n", false, builtIn},
        {"not a string", "{\"EN\":5}\r\n", false, builtIn},
        {"no entry at all", "null\r\n", false, builtIn},
        {"array", "[\"EN\"]", false, builtIn},
        {"broken", "{\"EN\":\"Please", false, builtIn},
        {"byte order mark and trailing comma", "\xEF\xBB\xBF{\"EN\":\"Please send\",}", false, L"Please send"},
        {"no file", "", true, builtIn},
        {"escapes", "{\"EN\":\"line one\\nline \\\"two\\\"\"}\r\n", false, L"line one\nline \"two\""},
        // Raw bytes are ANSI code page text, not UTF-8.
        {"raw ansi", "{\"EN\":\"caf\xE9\"}\r\n", false, logger::acpToWide("caf\xE9")},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reporter::chooseMessage(c.file, c.korean), c.expected);
    }
}

// Real files in the library's dump folder and beside it.
class DumpLocation : public ::testing::Test {
protected:
    // One report directly in the dump folder, one in the storage root, one in a fresh sub folder
    // and a text file beside them; only the first may pass isDumpInFolder.
    void SetUp() override {
        folder = dumpFolder();
        root = storageRoot();
        ASSERT_FALSE(folder.empty());
        // 100-byte dumps are enough here, since only their paths are checked.
        inside = makeReport(folder, "windowsCrash: inside", 100);
        outside = makeReport(root, "windowsCrash: outside", 100);
        // A unique name so repeated or parallel runs do not meet the same folder.
        nestedFolder = folder + L"\\sub-" + widen(newId());
        ASSERT_TRUE(CreateDirectoryW(nestedFolder.c_str(), nullptr));
        nested = makeReport(nestedFolder, "windowsCrash: nested", 100);
        text = folder + L"\\" + widen(newId()) + L".txt";
        ASSERT_TRUE(writeBytes(text, "not a dump"));
    }
    // The nested report is deleted before RemoveDirectoryW, which fails on a folder that still
    // holds files.
    void TearDown() override {
        inside.remove();
        outside.remove();
        nested.remove();
        RemoveDirectoryW(nestedFolder.c_str());
        DeleteFileW(text.c_str());
    }

    std::wstring folder, root, nestedFolder, text;
    ReportFiles inside, outside, nested;
};

TEST_F(DumpLocation, AcceptsOnlyDumpsDirectlyInTheDumpFolder) {
    std::wstring upper = inside.dump;
    CharUpperBuffW(&upper[0], static_cast<DWORD>(upper.size()));
    std::wstring slashes = inside.dump;
    for (wchar_t& c : slashes) c = c == L'\\' ? L'/' : c;
    // Bare file names: the folder prefix plus its one separator is cut off.
    const std::wstring insideName = inside.dump.substr(folder.size() + 1);
    const std::wstring outsideName = outside.dump.substr(root.size() + 1);
    struct PathCase {
        const char* name;
        std::wstring path;
        bool accepted;
    };
    // The detour case only leads back inside if the dump folder's own name is dmpfile, and the
    // climbing case shows the storage root is the dump folder's parent.
    const PathCase cases[] = {
        {"as written", inside.dump, true},
        {"other case", upper, true},
        {"forward slashes", slashes, true},
        {"detour through the parent", folder + L"\\..\\dmpfile\\" + insideName, true},
        {"storage root", outside.dump, false},
        {"climbs out of the folder", folder + L"\\..\\" + outsideName, false},
        {"sub folder", nested.dump, false},
        {"the .dat file", inside.dat, false},
        {"not a dump", text, false},
        {"the folder itself", folder, false},
        {"missing", folder + L"\\" + widen(newId()) + L".dmp", false},
        {"relative", insideName, false},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::wstring canonical;
        // canonical is the resolved path; for each accepted spelling it must name the file as
        // written, compared ordinally without regard to case (the TRUE argument).
        EXPECT_EQ(reporter::isDumpInFolder(c.path, folder, canonical), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(CompareStringOrdinal(canonical.c_str(), -1, inside.dump.c_str(), -1, TRUE), CSTR_EQUAL);
        }
    }
}

// The program as the library starts it.
class ReporterProgram : public ::testing::Test {
protected:
    // The reporter must sit beside the test program and the collector's control URL must be set;
    // url is the log endpoint that every normal run posts to.
    void SetUp() override {
        ASSERT_TRUE(fileExists(reporterPath())) << "crashReporter.exe is missing beside the test program";
        ASSERT_TRUE(collector.configured()) << "GORSE_TEST_CONTROL_URL is not set";
        url = widen(collector.url("/v2/log"));
        folder = dumpFolder();
        ASSERT_FALSE(folder.empty());
    }
    // Deletes every report made, including those a test expects to be gone already.
    void TearDown() override {
        for (const ReportFiles& r : made) r.remove();
    }

    // Records each report so TearDown deletes it even when an assertion ends the test early; the
    // caller gets a copy and the entry in made stays for TearDown.
    ReportFiles report(const std::wstring& where, const std::string& body, size_t size = 40000) {
        made.push_back(makeReport(where, body, size));
        return made.back();
    }

    // Crash records the collector stored for one session.
    Json::Value storedFor(const std::string& sessionId) {
        ControlReply reply = collector.call(L"GET", "/crashes?session=" + urlEncode(sessionId));
        // A failed query gives a null Json::Value, whose size() is 0.
        return reply.ok() ? reply.json["crashes"] : Json::Value();
    }

    // The library's five-word command line with a fixed project key, sending to the development
    // collector.
    std::vector<std::wstring> argv(const std::wstring& mode, const std::wstring& dump) {
        return {reporterPath(), url, mode, dump, L"reporter-test"};
    }

    CollectorClient collector;
    std::wstring url;
    std::wstring folder;
    std::vector<ReportFiles> made;
};

TEST_F(ReporterProgram, SilentModeDeliversTheReportAndDeletesBothFiles) {
    // 150000 bytes, well above the default report size of 40000.
    ReportFiles r = report(folder, "windowsCrash: silent delivery", 150000);
    ASSERT_TRUE(r.intact());

    EXPECT_EQ(runReporter(argv(L"0", r.dump)), static_cast<DWORD>(reporter::kExitSent));
    EXPECT_TRUE(r.gone());

    Json::Value stored = storedFor(r.sessionId);
    ASSERT_EQ(stored.size(), 1u) << "the collector should hold exactly one report of this session";
    const Json::Value& crash = stored[0];
    // Size and SHA-256 of what the collector received show that the dump arrived byte for byte.
    EXPECT_EQ(crash["dump_size"].asUInt64(), r.dumpBytes.size());
    EXPECT_EQ(crash["dump_sha256"].asString(), sha256Hex(r.dumpBytes));
    EXPECT_EQ(crash["record"]["body"].asString(), r.body);
    EXPECT_EQ(crash["record"]["logType"].asString(), "CRASH");
    EXPECT_EQ(crash["record"]["exceptionName"].asString(), "EXCEPTION_ACCESS_VIOLATION");
    EXPECT_FALSE(crash["record"].isMember("resend")) << "a first delivery is not a resend";
}

TEST_F(ReporterProgram, KeepsBothFilesWhenTheCollectorDoesNotAcceptTheReport) {
    struct Refusal {
        const char* name;
        std::wstring url;
        ScriptedAnswer answer;
        bool scripted;
    };
    // A 503 answer and a 200 whose body says isSuccessful false both count as a refusal, just like
    // a port where nothing listens.
    ScriptedAnswer unavailable;
    unavailable.status = 503;
    unavailable.body = "{\"header\":{\"isSuccessful\":false,\"resultCode\":503}}";
    unavailable.path = "/v2/log";
    ScriptedAnswer rejected;
    rejected.status = 200;
    rejected.body = "{\"header\":{\"isSuccessful\":false,\"resultCode\":-1}}";
    rejected.path = "/v2/log";
    // The first case never reaches the collector, so it needs no scripted answer.
    const Refusal refusals[] = {
        {"nobody listens", L"https://127.0.0.1:1/v2/log", {}, false},
        {"503", url, unavailable, true},
        {"200 but not successful", url, rejected, true},
    };
    for (const Refusal& refusal : refusals) {
        SCOPED_TRACE(refusal.name);
        ReportFiles r = report(folder, std::string("windowsCrash: refused, ") + refusal.name);
        if (refusal.scripted) {
            // The answer is scripted before each run so that the reporter's post meets it.
            ASSERT_TRUE(collector.script(refusal.answer));
        }
        // Every kind of refusal ends in kExitSendFailed.
        EXPECT_EQ(runReporter({reporterPath(), refusal.url, L"0", r.dump, L"reporter-test"}),
                  static_cast<DWORD>(reporter::kExitSendFailed));
        EXPECT_TRUE(r.intact()) << "the library's resend needs both files";
    }
}

// Each refused command line must leave both reports byte for byte and send nothing; the dump path
// cases go through the program's own checks, which isDumpInFolder covers directly above.
TEST_F(ReporterProgram, BadArgumentsEndWithAnErrorAndTouchNoFile) {
    ReportFiles r = report(folder, "windowsCrash: bad arguments");
    ReportFiles outside = report(storageRoot(), "windowsCrash: outside the dump folder");
    const std::wstring exe = reporterPath();
    // The outside dump's bare name, for a path that climbs from the dump folder up into its
    // parent, the storage root.
    const std::wstring outsideName = outside.dump.substr(storageRoot().size() + 1);
    const ArgumentCase cases[] = {
        {"no arguments", {exe}, reporter::kExitUsage},
        {"four arguments", {exe, url, L"0", r.dump}, reporter::kExitUsage},
        {"six arguments", {exe, url, L"0", r.dump, L"reporter-test", L"more"}, reporter::kExitUsage},
        {"mode yes", {exe, url, L"yes", r.dump, L"reporter-test"}, reporter::kExitBadMode},
        {"plain http", {exe, L"http://localhost/v2/log", L"0", r.dump, L"reporter-test"}, reporter::kExitBadUrl},
        {"empty project key", {exe, url, L"0", r.dump, L""}, reporter::kExitBadProjectKey},
        {"dump outside the folder", {exe, url, L"0", outside.dump, L"reporter-test"}, reporter::kExitBadDumpPath},
        {"dump path climbing out",
         {exe, url, L"0", folder + L"\\..\\" + outsideName, L"reporter-test"},
         reporter::kExitBadDumpPath},
        {"the .dat file as dump", {exe, url, L"0", r.dat, L"reporter-test"}, reporter::kExitBadDumpPath},
        {"missing dump", {exe, url, L"0", folder + L"\\missing.dmp", L"reporter-test"}, reporter::kExitBadDumpPath},
    };
    for (const ArgumentCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runReporter(c.argv), static_cast<DWORD>(c.expected));
        EXPECT_TRUE(r.intact());
        EXPECT_TRUE(outside.intact());
    }
    // Checked once after all cases, since no case may deliver either report.
    EXPECT_EQ(storedFor(r.sessionId).size(), 0u);
    EXPECT_EQ(storedFor(outside.sessionId).size(), 0u);
}

TEST_F(ReporterProgram, LeavesAClaimedReportAloneAndRefusesHardLinkedReportFiles) {
    // Another process delivers this report (or asks its user about it) right now.
    ReportFiles claimed = report(folder, "windowsCrash: claimed elsewhere");
    logger::ReportClaim other;
    ASSERT_TRUE(other.tryClaim(claimed.dump));
    // While another ReportClaim holds the dump, the reporter gives kExitClaimed and neither sends
    // nor deletes.
    EXPECT_EQ(runReporter(argv(L"0", claimed.dump)), static_cast<DWORD>(reporter::kExitClaimed));
    EXPECT_TRUE(claimed.intact());
    EXPECT_EQ(storedFor(claimed.sessionId).size(), 0u);
    // Once the claim is released the same dump is delivered, so the earlier refusal came from the
    // claim alone.
    other.release();
    EXPECT_EQ(runReporter(argv(L"0", claimed.dump)), static_cast<DWORD>(reporter::kExitSent));
    EXPECT_EQ(storedFor(claimed.sessionId).size(), 1u);

    // A dump name that is a second link to some other file would send that file.
    const std::wstring secret = storageRoot() + L"\\secret-" + widen(newId()) + L".txt";
    ASSERT_TRUE(writeBytes(secret, "not for the collector"));
    ReportFiles linked = report(folder, "windowsCrash: hard link");
    // The dump's name is replaced by a second link to a file in the storage root; the name still
    // lies directly in the dump folder, yet the run must end in kExitBadDumpPath and leave both
    // the linked file and the link as they were.
    ASSERT_TRUE(DeleteFileW(linked.dump.c_str()));
    if (!CreateHardLinkW(linked.dump.c_str(), secret.c_str(), nullptr)) {
        DeleteFileW(secret.c_str());
        // Without hard-link support the test is skipped rather than failed, and the file it wrote
        // is deleted first.
        GTEST_SKIP() << "no hard links on this file system: " << GetLastError();
    }
    EXPECT_EQ(runReporter(argv(L"0", linked.dump)), static_cast<DWORD>(reporter::kExitBadDumpPath));
    EXPECT_EQ(readBytes(secret), "not for the collector");
    EXPECT_TRUE(fileExists(linked.dump));
    EXPECT_EQ(storedFor(linked.sessionId).size(), 0u);

    // The same for the ".dat" file: its text would be posted as the crash record, and after a
    // delivery the name would be deleted. Refused as unreadable, with both names left as they are.
    const std::string secretRecord = "{\"logType\":\"CRASH\",\"body\":\"another file\"}\r\n";
    // secret now holds a valid crash record, so the refusal cannot come from unparsable text.
    ASSERT_TRUE(writeBytes(secret, secretRecord));
    ReportFiles linkedDat = report(folder, "windowsCrash: hard-linked record");
    ASSERT_TRUE(DeleteFileW(linkedDat.dat.c_str()));
    // An assertion here, not a skip: the first link has already shown that the file system
    // supports hard links.
    ASSERT_TRUE(CreateHardLinkW(linkedDat.dat.c_str(), secret.c_str(), nullptr));
    EXPECT_EQ(runReporter(argv(L"0", linkedDat.dump)), static_cast<DWORD>(reporter::kExitUnreadableReport));
    EXPECT_EQ(readBytes(secret), secretRecord);
    EXPECT_EQ(readBytes(linkedDat.dat), secretRecord);
    EXPECT_EQ(readBytes(linkedDat.dump), linkedDat.dumpBytes);
    EXPECT_EQ(storedFor(linkedDat.sessionId).size(), 0u);
    DeleteFileW(linkedDat.dat.c_str());
    // Only secret lies outside made; TearDown deletes the remaining report names, the first link
    // among them.
    DeleteFileW(secret.c_str());
}

TEST_F(ReporterProgram, LeavesReportsItCannotReadAsTheyAre) {
    struct Broken {
        const char* name;
        // Damages one file after makeReport and updates the expected bytes to match, so the checks
        // after the run compare with the damaged state.
        std::function<void(ReportFiles&)> breakIt;
    };
    const Broken broken[] = {
        {"no .dat file",
         [](ReportFiles& r) {
             DeleteFileW(r.dat.c_str());
             // Cleared so the byte check after the run expects an empty result for the missing
             // .dat.
             r.datBytes.clear();
         }},
        {".dat not an object",
         [](ReportFiles& r) {
             // Valid JSON, but an array instead of the object a crash record needs.
             r.datBytes = "[\"windowsCrash\"]\r\n";
             writeBytes(r.dat, r.datBytes);
         }},
        {"empty dump",
         [](ReportFiles& r) {
             r.dumpBytes.clear();
             writeBytes(r.dump, r.dumpBytes);
         }},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.name);
        ReportFiles r = report(folder, std::string("windowsCrash: ") + b.name);
        b.breakIt(r);
        // Every kind of damage gives kExitUnreadableReport with no delivery and no deletion.
        EXPECT_EQ(runReporter(argv(L"0", r.dump)), static_cast<DWORD>(reporter::kExitUnreadableReport));
        EXPECT_EQ(readBytes(r.dump), r.dumpBytes);
        EXPECT_EQ(readBytes(r.dat), r.datBytes);
        EXPECT_EQ(storedFor(r.sessionId).size(), 0u);
    }
}

}  // namespace
}  // namespace test
}  // namespace gorse
