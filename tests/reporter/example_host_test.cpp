// The example host as a developer runs it: each crash switch ends in one crash report at the
// collector, delivered by the library itself (silence mode on) or by crashReporter.exe (silence
// mode off), with the host's user and crash fields, and no files left behind.
#include <gtest/gtest.h>

#include "reporter_test_support.h"
#include "support/collector_client.h"

namespace gorse {
namespace test {
namespace {

struct HostCrash {
    const char* name;
    const wchar_t* kind;
    bool silence;
    const char* body;
};

void PrintTo(const HostCrash& c, std::ostream* out) { *out << c.name; }

std::wstring programFolder() {
    std::wstring path = reporterPath();
    return path.substr(0, path.find_last_of(L"\\/"));
}

// Runs the example host in its own folder, where the library looks for crashReporter.exe.
DWORD runExampleHost(const std::wstring& arguments) {
    std::wstring folder = programFolder();
    std::wstring exe = folder + L"\\gorse_example_host.exe";
    std::wstring line = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(exe.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, folder.c_str(), &startup,
                        &process)) {
        return ReporterProcess::kNotFinished;
    }
    DWORD code = ReporterProcess::kNotFinished;
    if (WaitForSingleObject(process.hProcess, 180000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return code;
}

class ExampleHostCrash : public ::testing::TestWithParam<HostCrash> {
protected:
    void SetUp() override {
        ASSERT_TRUE(collector.configured()) << "GORSE_TEST_CONTROL_URL is not set";
        ASSERT_TRUE(fileExists(programFolder() + L"\\gorse_example_host.exe"));
        ASSERT_TRUE(fileExists(reporterPath()));
    }

    Json::Value crashesOf(const std::string& project) {
        ControlReply reply = collector.call(L"GET", "/crashes?project=" + urlEncode(project));
        return reply.ok() ? reply.json["crashes"] : Json::Value();
    }

    CollectorClient collector;
};

TEST_P(ExampleHostCrash, EndsInOneDeliveredReportAndNoFilesLeft) {
    const HostCrash& c = GetParam();
    const std::string project = "example-host-" + newId();
    std::wstring arguments = L"--project " + widen(project) + L" --linger 0 --crash " + c.kind;
    if (!c.silence) arguments += L" --silence off";
    ASSERT_NE(runExampleHost(arguments), ReporterProcess::kNotFinished) << "the example host did not end";

    Json::Value crashes = crashesOf(project);
    ASSERT_EQ(crashes.size(), 1u);
    const Json::Value& record = crashes[0]["record"];
    EXPECT_EQ(record["body"].asString(), c.body);
    EXPECT_EQ(record["logType"].asString(), "CRASH");
    EXPECT_EQ(record["UserID"].asString(), "user-0042");
    EXPECT_EQ(record["build"].asString(), "example-nightly") << "the host's crash field";
    EXPECT_GT(crashes[0]["dump_size"].asInt64(), 0);

    const std::wstring dump = dumpFolder() + L"\\" + widen(record["SessionID"].asString()) + L".dmp";
    EXPECT_FALSE(fileExists(dump));
    EXPECT_FALSE(fileExists(dump + L".dat"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ExampleHostCrash,
    ::testing::Values(
        HostCrash{"AccessViolation", L"access-violation", true, "windowsCrash: EXCEPTION_ACCESS_VIOLATION"},
        HostCrash{"PureVirtualCall", L"pure-virtual", true, "windowsCrash: EXCEPTION_NONCONTINUABLE_EXCEPTION"},
        HostCrash{"InvalidParameter", L"invalid-parameter", true, "windowsCrash: EXCEPTION_INVALID_PARAMETER"},
        HostCrash{"Terminate", L"terminate", true, "windowsCrash: UNKNOWN_EXCEPTION"},
        HostCrash{"ThroughCrashReporter", L"access-violation", false, "windowsCrash: EXCEPTION_ACCESS_VIOLATION"}),
    [](const ::testing::TestParamInfo<HostCrash>& info) { return std::string(info.param.name); });

// With the reporter's window asked for and no display to show it on, the reporter keeps the
// files; that the report did not arrive shows the library left the job to the reporter.
TEST(ExampleHostWithReporterWindow, LeavesTheReportForTheNextStartWhenNoWindowCanBeShown) {
    wchar_t display[8];
    if (GetEnvironmentVariableW(L"DISPLAY", display, 8) > 0) {
        GTEST_SKIP() << "an X display is set: the reporter would wait for an answer";
    }
    CollectorClient collector;
    ASSERT_TRUE(collector.configured());
    const std::string project = "example-host-ui-" + newId();
    ASSERT_NE(runExampleHost(L"--project " + widen(project) + L" --linger 0 --silence off --ui --crash terminate"),
              ReporterProcess::kNotFinished);

    ControlReply reply = collector.call(L"GET", "/crashes?project=" + urlEncode(project));
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ(reply.json["crashes"].size(), 0u);

    // The files the library's next start would resend; removed here so no later test sends them.
    WIN32_FIND_DATAW entry;
    const std::wstring folder = dumpFolder();
    int reports = 0;
    HANDLE find = FindFirstFileW((folder + L"\\*.dmp").c_str(), &entry);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::wstring dump = folder + L"\\" + entry.cFileName;
            std::string record = readBytes(dump + L".dat");
            if (record.find("\"projectName\":\"" + project + "\"") == std::string::npos) continue;
            ++reports;
            DeleteFileW(dump.c_str());
            DeleteFileW((dump + L".dat").c_str());
        } while (FindNextFileW(find, &entry));
        FindClose(find);
    }
    EXPECT_EQ(reports, 1) << "the dump and its record stay for the resend";
}

}  // namespace
}  // namespace test
}  // namespace gorse
