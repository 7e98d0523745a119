// The crash module inside one process: exception names, the crash record, the reporter's command
// line and its path candidates, delivery of a composed report to the development collector, and
// the resend of reports an earlier process left behind. No real crash happens here; the crash
// programs and their driver cover that.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include "record/log_record.h"
#include "crash/crash_handlers.h"
#include "crash/crash_log.h"
#include "crash/crash_reporter.h"
#include "crash/report_claim.h"
#include "crash/reporter_launch.h"
#include "platform/host_executable.h"
#include "record/identity.h"
#include "record/log_settings.h"
#include "support/collector_client.h"
#include "support/temp_root.h"
#include "platform/base64.h"
#include "platform/json_text.h"
#include "platform/text_format.h"
#include "record/record_json.h"
#include "pipeline/log_queue.h"
#include "pipeline/log_sender.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {
namespace {

using gorse::test::CollectorClient;
using gorse::test::parseJson;
using gorse::test::uniqueProjectKey;
using gorse::test::wineUnixPath;
using gorse_test::readBytes;
using gorse_test::ScopedTempRoot;
using gorse_test::writeBytes;

// ---------------------------------------------------------------------------------------------
// Exception names

struct NamedCode {
    DWORD code;
    const char* name;
};

// Each listed code must map to its name; the last three codes in the table have no name and must
// read UNKNOWN_EXCEPTION, as must a null pointer or a null record.
TEST(ExceptionNameTest, NamesEveryKnownCodeAndNothingElse) {
    const NamedCode cases[] = {
        {0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
        {0x80000002, "EXCEPTION_DATATYPE_MISALIGNMENT"},
        {0x80000003, "EXCEPTION_BREAKPOINT"},
        {0x80000004, "EXCEPTION_SINGLE_STEP"},
        {0xC0000006, "EXCEPTION_IN_PAGE_ERROR"},
        {0xC000000D, "EXCEPTION_INVALID_PARAMETER"},
        {0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
        {0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        {0xC0000026, "EXCEPTION_INVALID_DISPOSITION"},
        {0xC000008C, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
        {0xC000008D, "EXCEPTION_FLT_DENORMAL_OPERAND"},
        {0xC000008E, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
        {0xC000008F, "EXCEPTION_FLT_INEXACT_RESULT"},
        {0xC0000090, "EXCEPTION_FLT_INVALID_OPERATION"},
        {0xC0000091, "EXCEPTION_FLT_OVERFLOW"},
        {0xC0000092, "EXCEPTION_FLT_STACK_CHECK"},
        {0xC0000093, "EXCEPTION_FLT_UNDERFLOW"},
        {0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
        {0xC0000095, "EXCEPTION_INT_OVERFLOW"},
        {0xC0000096, "EXCEPTION_PRIV_INSTRUCTION"},
        {0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
        {0xC0000097, "UNKNOWN_EXCEPTION"},
        {0x00000000, "UNKNOWN_EXCEPTION"},
        {0xE06D7363, "UNKNOWN_EXCEPTION"},
    };
    // Only ExceptionCode is filled and the context is null, which shows the name depends on the
    // code alone.
    for (const NamedCode& c : cases) {
        EXCEPTION_RECORD record = {};
        record.ExceptionCode = c.code;
        EXCEPTION_POINTERS pointers = {&record, nullptr};
        EXPECT_EQ(exceptionName(&pointers), c.name) << std::hex << c.code;
    }
    EXPECT_EQ(exceptionName(nullptr), "UNKNOWN_EXCEPTION");
    EXCEPTION_POINTERS empty = {nullptr, nullptr};
    EXPECT_EQ(exceptionName(&empty), "UNKNOWN_EXCEPTION");
}

// Stands in for a handler: the capture must name the point in here it returns to.
__attribute__((noinline)) EXCEPTION_POINTERS* handlerThatCaptures() {
    // Gives captureExceptionInfo a known caller whose address range the test can check against.
    EXCEPTION_POINTERS* info = captureExceptionInfo(0xC0000025);
    asm volatile("" ::: "memory");  // keeps the call from becoming a tail jump
    return info;
}

// A captured record has no flags, no nested record and no parameters; its address falls within the
// first 64 bytes of handlerThatCaptures, where the call returns to in so short a function.
TEST(CaptureExceptionInfoTest, CarriesTheCodeAndTheHandlersReturnPoint) {
    EXCEPTION_POINTERS* info = handlerThatCaptures();
    ASSERT_NE(info, nullptr);
    ASSERT_NE(info->ExceptionRecord, nullptr);
    ASSERT_NE(info->ContextRecord, nullptr);
    EXPECT_EQ(info->ExceptionRecord->ExceptionCode, 0xC0000025u);
    EXPECT_EQ(info->ExceptionRecord->ExceptionFlags, 0u);
    EXPECT_EQ(info->ExceptionRecord->ExceptionRecord, nullptr);
    EXPECT_EQ(info->ExceptionRecord->NumberParameters, 0u);
    const char* address = static_cast<const char*>(info->ExceptionRecord->ExceptionAddress);
    const char* handler = reinterpret_cast<const char*>(&handlerThatCaptures);
    EXPECT_GT(address, handler);
    EXPECT_LT(address, handler + 64);
    // The context was taken deeper on this thread's stack than this frame.
    const uintptr_t here = reinterpret_cast<uintptr_t>(&info);
    // Rsp must lie below this frame and less than 64 KiB below it, so the context really is from
    // this thread's stack.
    EXPECT_LT(info->ContextRecord->Rsp, here);
    EXPECT_GT(info->ContextRecord->Rsp, here - 65536);
}

// ---------------------------------------------------------------------------------------------
// The crash record

class CrashLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        LogSettings::publish(LogSettings());
        setIdentityProject("crash-log-project", "2.3.4.5", 2, "");
    }
    void TearDown() override { LogSettings::publish(LogSettings()); }

    // The returned pointers refer to the caller's record, which must outlive them; that is why
    // each test declares the record itself.
    static EXCEPTION_POINTERS pointersFor(EXCEPTION_RECORD& record, DWORD code) {
        record = EXCEPTION_RECORD();
        record.ExceptionCode = code;
        return EXCEPTION_POINTERS{&record, nullptr};
    }

    ScopedTempRoot temp_;
};

TEST_F(CrashLogTest, AccessViolationRecordCarriesTheFixedAndCommonFields) {
    EXCEPTION_RECORD record;
    EXCEPTION_POINTERS pointers = pointersFor(record, 0xC0000005);
    // A null assertion gives a record without any AssertInfo member.
    LogRecord log = buildCrashLog(&pointers, nullptr);
    EXPECT_EQ(log["logType"], L"CRASH");
    EXPECT_EQ(log["logLevel"], L"FATAL");
    EXPECT_EQ(log["body"], L"windowsCrash: EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(log["SymMethod"], L"breakpad");
    EXPECT_EQ(log["CrashStyle"], L"windows-cpp");
    EXPECT_EQ(log["projectName"], L"crash-log-project");
    EXPECT_EQ(log["projectVersion"], L"2.3.4.5");
    // The record's SessionID is the process's session id, widened from the ANSI code page.
    EXPECT_EQ(log["SessionID"], acpToWide(sessionId()));
    EXPECT_EQ(log["DeviceModel"], L"Windows(PC)");
    EXPECT_FALSE(log["CountryCode"].empty());
    EXPECT_EQ(log.count("AssertInfo"), 0u);
}

TEST_F(CrashLogTest, AssertInfoOnlyWithAnExpressionAndWithTheFileBeforeTheFunction) {
    EXCEPTION_RECORD record;
    EXCEPTION_POINTERS pointers = pointersFor(record, 0xC000000D);

    AssertionInfo full = {};
    copyAssertionText(full.expression, L"count > 0 && \u00e9t\u00e9");
    copyAssertionText(full.function, L"Widget::draw");
    copyAssertionText(full.file, L"widget\u00e9.cpp");
    full.line = 77;
    full.type = kAssertionInvalidParameter;
    LogRecord log = buildCrashLog(&pointers, &full);
    EXPECT_EQ(log["body"], L"windowsCrash: EXCEPTION_INVALID_PARAMETER");
    // The file comes before the function in the text, whatever order the fields were filled in.
    EXPECT_EQ(log["AssertInfo"],
              L"expression: count > 0 && \u00e9t\u00e9 file: widget\u00e9.cpp function: Widget::draw line: 77");

    AssertionInfo pure = {};
    // Empty texts: with no expression there is no AssertInfo, even for a pure virtual call.
    pure.type = kAssertionPureVirtualCall;
    pointers = pointersFor(record, 0xC0000025);
    log = buildCrashLog(&pointers, &pure);
    EXPECT_EQ(log["body"], L"windowsCrash: EXCEPTION_NONCONTINUABLE_EXCEPTION");
    EXPECT_EQ(log.count("AssertInfo"), 0u);

    // Code 0 has no name.
    pointers = pointersFor(record, 0);
    log = buildCrashLog(&pointers, nullptr);
    EXPECT_EQ(log["body"], L"windowsCrash: UNKNOWN_EXCEPTION");
    EXPECT_EQ(log.count("AssertInfo"), 0u);
}

// 300 characters come back as 127, a null text reads "(null)", and an empty text stays empty.
TEST(AssertionTextTest, CutsToTheFieldAndReadsNullAsTheRuntimeDoes) {
    AssertionInfo info = {};
    std::wstring longText(300, L'x');
    copyAssertionText(info.expression, longText.c_str());
    EXPECT_EQ(std::wstring(info.expression), std::wstring(127, L'x'));
    copyAssertionText(info.function, nullptr);
    EXPECT_EQ(std::wstring(info.function), L"(null)");
    copyAssertionText(info.file, L"");
    EXPECT_EQ(std::wstring(info.file), L"");
}

// Trailing spaces, tabs, backslashes and slashes go: "a.dmp \t\\/ " becomes "a.dmp"; null becomes
// "."; a path of separators alone becomes "".
TEST(CrashDumpPathTest, DropsTrailingBlanksAndSeparators) {
    EXPECT_EQ(crashDumpPathForSending(L"C:\\dumps\\a.dmp"), L"C:\\dumps\\a.dmp");
    EXPECT_EQ(crashDumpPathForSending(L"C:\\dumps\\a.dmp \t\\/ "), L"C:\\dumps\\a.dmp");
    EXPECT_EQ(crashDumpPathForSending(nullptr), L".");
    EXPECT_EQ(crashDumpPathForSending(L"\\\\"), L"");
}

// ---------------------------------------------------------------------------------------------
// The reporter's command line and where the reporter is looked for

std::vector<std::wstring> splitLikeTheRuntime(const std::wstring& line) {
    int argc = 0;
    // Splits as CommandLineToArgvW does; its array must be freed with LocalFree.
    LPWSTR* argv = CommandLineToArgvW(line.c_str(), &argc);
    std::vector<std::wstring> out;
    for (int i = 0; argv != nullptr && i < argc; ++i) out.push_back(argv[i]);
    if (argv != nullptr) LocalFree(argv);
    return out;
}

// Each argument, with quotes, trailing backslashes, backslashes before a quote, tabs, or empty,
// must split back into exactly one argument equal to itself.
TEST(ReporterCommandLineTest, EveryArgumentComesBackExactlyAsGiven) {
    const std::wstring cases[] = {
        L"plain",
        L"with space",
        L"",
        L"quote\"inside",
        L"\"",
        L"trailing\\",
        L"trailing two\\\\",
        L"back\\\"quote",
        L"C:\\Program Files\\app\\",
        L"a\\\\b\\c",
        L"\" \"x\" extra \"",
        L"tab\there",
    };
    for (const std::wstring& argument : cases) {
        // CommandLineToArgvW reads the first argument by simpler rules, so the quoted argument
        // goes second.
        std::vector<std::wstring> argv = splitLikeTheRuntime(L"prog.exe " + quoteCommandLineArgument(argument));
        ASSERT_EQ(argv.size(), 2u) << wideToUtf8(argument);
        EXPECT_EQ(argv[1], argument) << wideToUtf8(argument);
    }
}

TEST(ReporterCommandLineTest, PlainArgumentsKeepTheQuotedFormWithOneSpace) {
    // Even plain text is quoted and followed by one space, so the pieces can be joined as they
    // are: "abc" gives "\"abc\" ".
    EXPECT_EQ(quoteCommandLineArgument(L"abc"), L"\"abc\" ");
    EXPECT_EQ(quoteCommandLineArgument(L"C:\\a b\\c.dmp"), L"\"C:\\a b\\c.dmp\" ");
    // The order is: reporter path, collector URL, "1" or "0" for the flag, dump path, project key.
    EXPECT_EQ(buildReporterCommandLine(L"C:\\app\\crashReporter.exe", "https://h/v2/log", true, L"C:\\d\\s.dmp", "key"),
              L"\"C:\\app\\crashReporter.exe\" \"https://h/v2/log\" \"1\" \"C:\\d\\s.dmp\" \"key\" ");
    EXPECT_EQ(buildReporterCommandLine(L"r.exe", "u", false, L"d", "k"), L"\"r.exe\" \"u\" \"0\" \"d\" \"k\" ");
}

TEST(ReporterCommandLineTest, HostileProjectKeyAndDumpPathStayFiveArguments) {
    // The key carries quotes and a trailing backslash, and the dump path a space and a trailing
    // backslash; neither may add or merge arguments.
    std::wstring line = buildReporterCommandLine(L"C:\\app\\crashReporter.exe", "https://h/v2/log", false,
                                                 L"C:\\tmp dir\\x.dmp\\", "key\" \"injected\\");
    std::vector<std::wstring> argv = splitLikeTheRuntime(line);
    ASSERT_EQ(argv.size(), 5u);
    EXPECT_EQ(argv[0], L"C:\\app\\crashReporter.exe");
    EXPECT_EQ(argv[1], L"https://h/v2/log");
    EXPECT_EQ(argv[2], L"0");
    EXPECT_EQ(argv[3], L"C:\\tmp dir\\x.dmp\\");
    EXPECT_EQ(argv[4], L"key\" \"injected\\");
}

TEST(ReporterPathTest, CandidatesAreBesideAndAboveTheExecutableInOrder) {
    // The folder, then its parent, then its grandparent, three in all; an empty folder gives no
    // candidates.
    std::vector<std::wstring> candidates = reporterPathCandidates(L"C:\\apps\\vendor\\bin");
    ASSERT_EQ(candidates.size(), 3u);
    EXPECT_EQ(candidates[0], L"C:\\apps\\vendor\\bin\\crashReporter.exe");
    EXPECT_EQ(candidates[1], L"C:\\apps\\vendor\\crashReporter.exe");
    EXPECT_EQ(candidates[2], L"C:\\apps\\crashReporter.exe");
    EXPECT_TRUE(reporterPathCandidates(L"").empty());
}

TEST(ReporterPathTest, NeverRelativeToTheCurrentFolder) {
    // Before and after start() the path names the executable's folder, whatever the current
    // folder is.
    std::wstring folder = hostExecutableFolder();
    ASSERT_FALSE(folder.empty());
    std::wstring path = GorseLoggerCrashReporter::instance().reporterPath();
    EXPECT_EQ(path.compare(0, folder.size(), folder), 0) << wideToUtf8(path);
}

TEST(LaunchCrashReporterTest, TheReporterReceivesTheFiveArgumentsAndIsWaitedFor) {
    ScopedTempRoot temp;
    std::wstring reporter = hostExecutableFolder() + L"\\test_reporter.exe";
    ASSERT_TRUE(gorse_test::exists(reporter));
    std::wstring log = temp.folder() + L"\\reporter.json";
    // The test reporter writes its JSON record to the file this variable names.
    SetEnvironmentVariableW(L"GORSE_TEST_REPORTER_LOG", log.c_str());

    // Characters outside the ANSI code page stay what they are.
    const std::wstring dump = temp.folder() + L"\\with space \u7528\u6237\\a \"b\".dmp\\";
    const std::string key = "key\\\" two";
    ASSERT_TRUE(GorseLoggerCrashReporter::launchCrashReporter(reporter, "https://c/v2/log", true, dump, key));
    // Unset again so later launches in this process leave no record.
    SetEnvironmentVariableW(L"GORSE_TEST_REPORTER_LOG", nullptr);

    // Waited for: the record (see test_reporter.cpp) is complete as soon as the launch returns.
    Json::Value record = parseJson(readBytes(log));
    ASSERT_TRUE(record.isObject()) << readBytes(log);
    const Json::Value& args = record["args"];
    ASSERT_EQ(args.size(), 5u) << record["commandLine"].asString();
    EXPECT_EQ(args[0].asString(), wideToUtf8(reporter));
    EXPECT_EQ(args[1].asString(), "https://c/v2/log");
    EXPECT_EQ(args[2].asString(), "1");
    EXPECT_EQ(args[3].asString(), wideToUtf8(dump));
    EXPECT_EQ(args[4].asString(), key);

    // A reporter that does not exist makes the launch return false.
    EXPECT_FALSE(GorseLoggerCrashReporter::launchCrashReporter(temp.folder() + L"\\missing.exe", "u", false, L"d", "k"));
}

TEST(LaunchCrashReporterTest, TheClaimIsHandedDownAndStaysTakenWhileTheReporterRuns) {
    ScopedTempRoot temp;
    std::wstring reporter = hostExecutableFolder() + L"\\test_reporter.exe";
    std::wstring log = temp.folder() + L"\\reporter.json";
    const std::wstring dump = temp.folder() + L"\\claimed.dmp";
    ASSERT_TRUE(writeBytes(dump, "dump"));
    ReportClaim claim;
    // The claim is taken on the dump path and handed to the reporter through the launch's last
    // argument.
    ASSERT_TRUE(claim.tryClaim(dump));
    ReportClaim second;
    EXPECT_FALSE(second.tryClaim(dump)) << "a claim is exclusive";

    SetEnvironmentVariableW(L"GORSE_TEST_REPORTER_LOG", log.c_str());
    ASSERT_TRUE(GorseLoggerCrashReporter::launchCrashReporter(reporter, "https://c/v2/log", false, dump, "k", &claim));
    SetEnvironmentVariableW(L"GORSE_TEST_REPORTER_LOG", nullptr);
    Json::Value record = parseJson(readBytes(log));
    ASSERT_TRUE(record.isObject()) << readBytes(log);
    EXPECT_TRUE(record["claimInherited"].asBool());
    EXPECT_TRUE(record["claimOthersBlocked"].asBool());
    // This process's own variables are not changed by the hand-down.
    EXPECT_EQ(GetEnvironmentVariableW(kClaimHandleVariable, nullptr, 0), 0u);

    claim.release();
    // The launch waited for the reporter, so once this process releases its claim no handle is
    // left and a new claim succeeds.
    EXPECT_TRUE(second.tryClaim(dump)) << "released with the last handle";
    second.release();
    // The ".lock" file goes with the last release.
    EXPECT_FALSE(gorse_test::exists(dump + L".lock"));
}

// ---------------------------------------------------------------------------------------------
// Delivery of a composed report

int g_callbackCalls = 0;
bool g_datExistedAtCallback = false;
std::string g_callbackDatPath;

// Counts the calls and notes whether the ".dat" existed at that moment; the context must be
// &g_callbackCalls, as SetUp registers it.
void countingCallback(void* context) {
    ++g_callbackCalls;
    EXPECT_EQ(context, &g_callbackCalls);
    g_datExistedAtCallback = gorse_test::exists(acpToWide(g_callbackDatPath));
}

class CrashDeliveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(collector_.configured()) << "GORSE_TEST_CONTROL_URL is not set";
        project_ = uniqueProjectKey("crash", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        setIdentityProject(project_, "1.0.0.0", 2, collector_.url("/v2/log"));
        LogSettings::publish(LogSettings());
        dumpPath_ = minidumpPath();
        ASSERT_FALSE(dumpPath_.empty());
        datPath_ = dumpPath_ + L".dat";
        // 5024 bytes: "MDMP", exactly 20 bytes of the literal including its leading nul (the
        // length is given, so the nul does not end it), then 5000 'd's.
        dumpBytes_ = std::string("MDMP") + std::string("\0\x01\x02\xff fake dump body ", 20) + std::string(5000, 'd');
        ASSERT_TRUE(writeBytes(dumpPath_, dumpBytes_));
        g_callbackCalls = 0;
        g_datExistedAtCallback = false;
        g_callbackDatPath = wideToAcp(datPath_);
        // The reporter is one instance for the whole process, so crash fields and the callback are
        // reset before and after each test.
        GorseLoggerCrashReporter::instance().clearCrashFields();
        GorseLoggerCrashReporter::instance().setCrashCallback(&countingCallback, &g_callbackCalls);
    }
    void TearDown() override {
        GorseLoggerCrashReporter::instance().setCrashCallback(nullptr, nullptr);
        GorseLoggerCrashReporter::instance().clearCrashFields();
        LogSettings::publish(LogSettings());
    }

    void crash(DWORD code, AssertionInfo* assertion) {
        EXCEPTION_RECORD record = {};
        record.ExceptionCode = code;
        EXCEPTION_POINTERS pointers = {&record, nullptr};
        // Runs the composer on the fake dump with a code-only exception, as the crash path would
        // after writing a dump.
        EXPECT_TRUE(composeCrashLog(dumpPath_.c_str(), nullptr, nullptr, &pointers, assertion, true));
    }

    Json::Value crashRecords() { return collector_.records(project_, "CRASH"); }

    // Changes the process-wide settings the composer reads.
    static void setSettings(bool crashEnable, bool silence) {
        LogSettings::update([&](LogSettings& s) {
            s.crashEnable = crashEnable;
            s.crashSilenceMode = silence;
        });
    }

    ScopedTempRoot temp_;
    CollectorClient collector_;
    std::string project_;
    std::wstring dumpPath_;
    std::wstring datPath_;
    std::string dumpBytes_;
};

TEST_F(CrashDeliveryTest, OwnPostCarriesRecordCrashFieldsAndDumpThenDeletesBothFiles) {
    GorseLoggerCrashReporter& reporter = GorseLoggerCrashReporter::instance();
    reporter.addCrashField("build", L"nightly \u00e9");
    // Application fields that collide with the record's own: SymMethod keeps "breakpad" and the
    // application's value arrives as reserved_SymMethod, while the crash's AssertInfo replaces the
    // application's.
    reporter.addCrashField("SymMethod", L"mine");
    reporter.addCrashField("AssertInfo", L"from the application");
    AssertionInfo assertion = {};
    copyAssertionText(assertion.expression, L"p != nullptr");
    copyAssertionText(assertion.function, L"run");
    copyAssertionText(assertion.file, L"main.cpp");
    assertion.line = 12;
    assertion.type = kAssertionInvalidParameter;
    crash(0xC000000D, &assertion);

    EXPECT_EQ(g_callbackCalls, 1);
    // The .dat did not exist when the callback ran: the report was posted directly from memory.
    EXPECT_FALSE(g_datExistedAtCallback);
    Json::Value records = crashRecords();
    ASSERT_EQ(records.size(), 1u);
    const Json::Value& r = records[0]["record"];
    EXPECT_EQ(r["logType"].asString(), "CRASH");
    EXPECT_EQ(r["logLevel"].asString(), "FATAL");
    EXPECT_EQ(r["body"].asString(), "windowsCrash: EXCEPTION_INVALID_PARAMETER");
    EXPECT_EQ(r["SymMethod"].asString(), "breakpad");
    EXPECT_EQ(r["CrashStyle"].asString(), "windows-cpp");
    EXPECT_EQ(r["reserved_SymMethod"].asString(), "mine");
    EXPECT_EQ(r["build"].asString(), "nightly \xc3\xa9");
    EXPECT_EQ(r["AssertInfo"].asString(), "expression: p != nullptr file: main.cpp function: run line: 12");
    EXPECT_EQ(r["SessionID"].asString(), sessionId());
    EXPECT_FALSE(r.isMember("resend"));
    EXPECT_EQ(records[0]["dump_size"].asUInt64(), dumpBytes_.size());
    // The dump reaches the collector byte for byte, 5024 bytes.
    EXPECT_EQ(readBytes(wineUnixPath(records[0]["dump_path"].asString())), dumpBytes_);

    EXPECT_FALSE(gorse_test::exists(dumpPath_));
    EXPECT_FALSE(gorse_test::exists(datPath_));
    // Crash fields are cleared once the report has been delivered.
    EXPECT_TRUE(reporter.crashFieldsCopy().empty());
}

TEST_F(CrashDeliveryTest, ApplicationAssertInfoStaysWhenTheCrashHasNone) {
    GorseLoggerCrashReporter::instance().addCrashField("AssertInfo", L"from the application");
    crash(0xC0000005, nullptr);
    Json::Value records = crashRecords();
    ASSERT_EQ(records.size(), 1u);
    // Without an assertion of its own, the crash keeps the application's AssertInfo.
    EXPECT_EQ(records[0]["record"]["AssertInfo"].asString(), "from the application");
    EXPECT_EQ(records[0]["record"]["body"].asString(), "windowsCrash: EXCEPTION_ACCESS_VIOLATION");
}

TEST_F(CrashDeliveryTest, CrashDisabledBySettingsDeletesTheDumpAndPostsNothing) {
    setSettings(false, true);
    crash(0xC0000005, nullptr);
    // The callback still runs when crash reports are disabled; only the post is skipped and the
    // dump is deleted.
    EXPECT_EQ(g_callbackCalls, 1);
    EXPECT_FALSE(gorse_test::exists(dumpPath_));
    EXPECT_FALSE(gorse_test::exists(datPath_));
    EXPECT_EQ(crashRecords().size(), 0u);
}

TEST_F(CrashDeliveryTest, UnreachableCollectorKeepsDumpAndStoredCrashLog) {
    // Nothing listens on port 1, so the post fails and the pair is stored for the next start.
    setIdentityCollectorUrl("https://localhost:1/v2/log");
    GorseLoggerCrashReporter::instance().addCrashField("build", L"nightly");
    crash(0xC0000005, nullptr);

    EXPECT_EQ(g_callbackCalls, 1);
    EXPECT_EQ(readBytes(dumpPath_), dumpBytes_);
    std::string dat = readBytes(datPath_);
    // The stored record is one JSON line ending in "\r\n", holding the crash fields but not the
    // dump data.
    EXPECT_EQ(dat.substr(dat.size() - 2), "\r\n");
    LogRecord stored;
    ASSERT_TRUE(recordFromJson(dat, stored)) << dat;
    EXPECT_EQ(stored["body"], L"windowsCrash: EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(stored["build"], L"nightly");
    EXPECT_EQ(stored["projectName"], acpToWide(project_));
    EXPECT_EQ(stored.count("dmpData"), 0u);
}

TEST_F(CrashDeliveryTest, UnreadableDumpKeepsTheStoredCrashLogForTheNextStart) {
    // An empty dump cannot be sent; the stored record is kept instead.
    ASSERT_TRUE(writeBytes(dumpPath_, ""));
    crash(0xC0000005, nullptr);
    EXPECT_EQ(g_callbackCalls, 1);
    EXPECT_TRUE(gorse_test::exists(datPath_));
    EXPECT_EQ(crashRecords().size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Resend of reports left by earlier processes

struct LeftReport {
    const char* name;  // dump file name
    std::string dump;  // dump bytes ("" writes an empty file)
    std::string dat;   // ".dat" text; kNoDat for no file
    bool posted;       // expected at the collector
    bool kept;         // dump (and ".dat", when there was one) still there afterwards
};

// A marker that is neither valid JSON nor empty, so "" can still stand for a real empty ".dat"
// (case f).
const char kNoDat[] = "<none>";

class CrashResendTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(collector_.configured()) << "GORSE_TEST_CONTROL_URL is not set";
        project_ = uniqueProjectKey("crash", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        setIdentityProject(project_, "1.0.0.0", 2, collector_.url("/v2/log"));
        ASSERT_TRUE(getDumpFolder(folder_));
    }

    // storedLog("s", "") gives {"logType":"CRASH","projectName":"<project_>","SessionID":"s"} plus
    // a line feed.
    std::string storedLog(const std::string& session, const std::string& extra, const std::string& project = "") {
        return "{\"logType\":\"CRASH\",\"projectName\":\"" + (project.empty() ? project_ : project) +
               "\",\"SessionID\":\"" + session + "\"" + extra + "}\n";
    }

    std::wstring path(const std::string& name) { return folder_ + L"\\" + acpToWide(name); }

    void place(const std::string& name, const std::string& dump, const std::string& dat) {
        ASSERT_TRUE(writeBytes(path(name), dump));
        if (dat != kNoDat) {
            ASSERT_TRUE(writeBytes(path(name) + L".dat", dat));
        }
    }

    // Moves a file's last write time back by `hours`.
    void age(const std::string& name, int hours) {
        HANDLE file = CreateFileW(path(name).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        ULONGLONG value = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
        // FILETIME counts 100 ns units, so an hour is 3600 × 10^7; 25 hours puts b-old past a day,
        // and 23 keeps b within it.
        value -= static_cast<ULONGLONG>(hours) * 3600ULL * 10000000ULL;
        FILETIME then = {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
        EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &then));
        CloseHandle(file);
    }

    bool exists(const std::string& name) { return gorse_test::exists(path(name)); }

    ScopedTempRoot temp_;
    CollectorClient collector_;
    std::string project_;
    std::wstring folder_;
};

TEST_F(CrashResendTest, PostsOnlyThisProjectsClaimableReportsAndDeletesOnlyWhatCanNeverBeSent) {
    GorseLoggerCrashReporter& reporter = GorseLoggerCrashReporter::instance();
    reporter.clearCrashFields();
    reporter.addCrashField("appField", L"survives");

    const std::string a = storedLog("session-a", ",\"onlyA\":\"a\",\"count\":3,\"flag\":true");
    const std::string g = storedLog("session-g", ",\"onlyG\":\"g\"");
    const std::string plain = storedLog("session-p", "");
    const std::string own = storedLog(sessionId(), "");
    // Only a and g get posted; c (empty dump), d to h and j (not a JSON object, a nested member,
    // empty, not JSON, no projectName), b-old and m (oversized) are deleted; b, i, k and l are
    // kept.
    const LeftReport reports[] = {
        {"a.dmp", "dump of a", a, true, false},
        // No ".dat" yet: the process may be crashing right now. Kept until a day old.
        {"b.dmp", "dump of b", kNoDat, false, true},
        {"b-old.dmp", "dump of b-old", kNoDat, false, false},
        {"c.dmp", "", plain, false, false},  // empty dump: can never be sent
        {"d.dmp", "dump of d", "[1,2,3]", false, false},
        {"e.dmp", "dump of e", "{\"logType\":\"CRASH\",\"nested\":{\"x\":1}}", false, false},
        {"f.dmp", "dump of f", "", false, false},
        {"g.dmp", "dump of g", g, true, false},
        {"h.dmp", "dump of h", "not json at all", false, false},
        // Another application's report waits for that application.
        {"i.dmp", "dump of i", storedLog("session-i", "", project_ + "-other"), false, true},
        {"j.dmp", "dump of j", "{\"logType\":\"CRASH\",\"SessionID\":\"session-j\"}\n", false, false},
        // Claimed by someone else (a delivery in progress, an open dialog): not touched.
        {"k.dmp", "dump of k", plain, false, true},
        // Busy (opened without sharing by a scanner, say): left for a later attempt.
        {"l.dmp", "dump of l", plain, false, true},
        // Over the 8 MiB a post carries: can never be sent.
        {"m.dmp", std::string(kMaxBase64FileSize + 1, 'm'), plain, false, false},
    };
    for (const LeftReport& r : reports) place(r.name, r.dump, r.dat);
    age("b-old.dmp", 25);
    age("b.dmp", 23);
    // The running process's own dump belongs to its crashing thread.
    place(sessionId() + ".dmp", "own dump", own);
    // A ".dat" without its dump is never looked at.
    ASSERT_TRUE(writeBytes(folder_ + L"\\orphan.dmp.dat", "{}"));
    ReportClaim otherClaim;
    ASSERT_TRUE(otherClaim.tryClaim(path("k.dmp")));
    // Share mode 0 keeps l.dmp busy for as long as this handle is open, which is past the resend.
    HANDLE busy = CreateFileW(path("l.dmp").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(busy, INVALID_HANDLE_VALUE);

    reporter.resendCrashReport();
    CloseHandle(busy);

    Json::Value records = collector_.records(project_, "CRASH");
    ASSERT_EQ(records.size(), 2u);
    for (const Json::Value& entry : records) {
        const Json::Value& r = entry["record"];
        // Stored numbers and booleans, like resend itself, arrive as strings, and the current
        // application's fields are not added to old reports.
        EXPECT_EQ(r["resend"].asString(), "true");
        EXPECT_FALSE(r.isMember("appField"));
        std::string session = r["SessionID"].asString();
        if (session == "session-a") {
            EXPECT_EQ(r["onlyA"].asString(), "a");
            EXPECT_EQ(r["count"].asString(), "3");
            EXPECT_EQ(r["flag"].asString(), "true");
            EXPECT_FALSE(r.isMember("onlyG"));
            EXPECT_EQ(readBytes(wineUnixPath(entry["dump_path"].asString())), "dump of a");
        } else {
            EXPECT_EQ(session, "session-g");
            EXPECT_EQ(r["onlyG"].asString(), "g");
            EXPECT_FALSE(r.isMember("onlyA"));
            EXPECT_EQ(readBytes(wineUnixPath(entry["dump_path"].asString())), "dump of g");
        }
    }
    EXPECT_EQ(collector_.records(project_ + "-other", "CRASH").size(), 0u);
    for (const LeftReport& r : reports) {
        EXPECT_EQ(exists(r.name), r.kept) << r.name;
        EXPECT_EQ(exists(std::string(r.name) + ".dat"), r.kept && r.dat != kNoDat) << r.name;
        // Only the claim this test holds is still there; the resend's own end with it.
        EXPECT_EQ(exists(std::string(r.name) + ".lock"), std::string(r.name) == "k.dmp") << r.name;
    }
    EXPECT_TRUE(exists(sessionId() + ".dmp"));
    EXPECT_TRUE(exists(sessionId() + ".dmp.dat"));
    EXPECT_TRUE(exists("orphan.dmp.dat"));
    EXPECT_EQ(reporter.crashFieldsCopy()["appField"], L"survives");
    reporter.clearCrashFields();

    // Once free, the claimed and the busy report go out at the next resend.
    otherClaim.release();
    reporter.resendCrashReport();
    // Two from the first resend, then k and l; i still waits for its own project.
    EXPECT_EQ(collector_.records(project_, "CRASH").size(), 4u);
    EXPECT_FALSE(exists("k.dmp"));
    EXPECT_FALSE(exists("l.dmp"));
    EXPECT_TRUE(exists("i.dmp"));
}

TEST_F(CrashResendTest, UnreachableCollectorKeepsThePairForTheNextStart) {
    setIdentityCollectorUrl("https://localhost:1/v2/log");
    const std::string dat = storedLog("session-x", "");
    place("x.dmp", "dump of x", dat);
    GorseLoggerCrashReporter::instance().resendCrashReport();
    // A failed post keeps both files; the next resend, once the URL is reachable, sends them and
    // deletes them.
    EXPECT_TRUE(exists("x.dmp"));
    EXPECT_TRUE(exists("x.dmp.dat"));

    setIdentityCollectorUrl(collector_.url("/v2/log"));
    GorseLoggerCrashReporter::instance().resendCrashReport();
    EXPECT_FALSE(exists("x.dmp"));
    EXPECT_FALSE(exists("x.dmp.dat"));
    EXPECT_EQ(collector_.records(project_, "CRASH").size(), 1u);
}

// A report file with a second name elsewhere is refused as crashReporter.exe refuses it: not
// posted (that would send the other file's content) and not deleted, at every start.
TEST_F(CrashResendTest, LeavesReportsWithAHardLinkedDumpOrRecordAlone) {
    const std::wstring elsewhere = temp_.folder() + L"\\elsewhere";
    CreateDirectoryW(elsewhere.c_str(), nullptr);
    struct Linked {
        const char* name;
        const char* linkedFile;  // "dmp" or "dat"
    };
    const Linked linked[] = {{"linked-dump.dmp", "dmp"}, {"linked-record.dmp", "dat"}};
    for (const Linked& l : linked) {
        place(l.name, std::string("dump of ") + l.name, storedLog(l.name, ""));
        // linked-dump gets the second name on its dump and linked-record on its ".dat".
        const std::wstring name = path(l.name) + (std::string(l.linkedFile) == "dat" ? L".dat" : L"");
        const std::wstring other = elsewhere + L"\\" + acpToWide(l.name) + L"." + acpToWide(l.linkedFile);
        ASSERT_TRUE(CreateHardLinkW(other.c_str(), name.c_str(), nullptr)) << GetLastError();
    }
    place("plain.dmp", "dump of plain", storedLog("plain", ""));

    // Two resends stand for two starts: each posts only plain.dmp, and the linked pairs stay as
    // they were, with no leftover lock.
    for (int start = 0; start < 2; ++start) {
        GorseLoggerCrashReporter::instance().resendCrashReport();
        Json::Value records = collector_.records(project_, "CRASH");
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0]["record"]["SessionID"].asString(), "plain");
        for (const Linked& l : linked) {
            SCOPED_TRACE(l.name);
            EXPECT_EQ(readBytes(path(l.name)), std::string("dump of ") + l.name);
            EXPECT_EQ(readBytes(path(l.name) + L".dat"), storedLog(l.name, ""));
            EXPECT_FALSE(exists(std::string(l.name) + ".lock"));
        }
    }
}

TEST_F(CrashResendTest, StartRegistersTheComposerAndResendsOnItsOwnThread) {
    const std::string dat = storedLog("session-s", "");
    place("s.dmp", "dump of s", dat);
    GorseLoggerCrashReporter& reporter = GorseLoggerCrashReporter::instance();
    // Clears any earlier registration and the minidump callback, so start() has to set both
    // itself.
    reporter.resetRegistration();
    setMinidumpCallback(nullptr);

    EXPECT_TRUE(reporter.start());
    EXPECT_TRUE(reporter.isRegistered());
    EXPECT_EQ(minidumpCallback(), &composeCrashLog);
    // The resend runs on its own thread, so the test waits up to 60 s for it before checking
    // s.dmp.
    ASSERT_TRUE(reporter.waitForResend(60000));
    EXPECT_FALSE(exists("s.dmp"));
    EXPECT_EQ(collector_.records(project_, "CRASH").size(), 1u);
}

}  // namespace
}  // namespace logger
}  // namespace gorse
