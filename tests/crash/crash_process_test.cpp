// Real crashes in child processes. Each test copies one crash program and GorseLogger.dll into a
// folder of its own (work\x\y\bin, so the reporter's three places are all under the test's
// control), gives the child a private temporary folder, and checks what the crash left: the exit
// code, the minidump and its exception stream, the crash callback, the files in the dump folder,
// what the development collector received, and what a stand-in reporter was started with.
#include <winsock2.h>
#include <windows.h>

#include <dbghelp.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <cwctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/collector_client.h"
#include "support/test_files.h"

namespace {

using gorse::test::CollectorClient;
using gorse::test::parseJson;
using gorse::test::uniqueProjectKey;
using gorse::test::wineUnixPath;
using gorse_test::ChildProcess;
using gorse_test::environment;
using gorse_test::exists;
using gorse_test::fromUtf8;
using gorse_test::listFiles;
using gorse_test::programFolder;
using gorse_test::readBytes;
using gorse_test::removeTree;
using gorse_test::toUtf8;
using gorse_test::writeBytes;

// The exception code in a dump's exception stream, read back through dbghelp.
bool dumpExceptionCode(const std::string& dump, DWORD& code) {
    if (dump.size() < 4 || dump.compare(0, 4, "MDMP") != 0) return false;
    std::vector<char> copy(dump.begin(), dump.end());
    MINIDUMP_DIRECTORY* directory = nullptr;
    void* stream = nullptr;
    ULONG size = 0;
    if (!MiniDumpReadDumpStream(copy.data(), ExceptionStream, &directory, &stream, &size) || stream == nullptr) {
        return false;
    }
    code = static_cast<MINIDUMP_EXCEPTION_STREAM*>(stream)->ExceptionRecord.ExceptionCode;
    return true;
}

struct CaseInsensitiveLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

constexpr DWORD kChildTimeLimitMs = 120000;
// For a child whose crash path runs into a step's limit: the sum of the limits it can meet (the
// worker's 20 s, the post's deadline, the slack) on a loaded machine, under ctest's 300 s.
constexpr DWORD kBoundedChildTimeLimitMs = 240000;

// A TCP port that accepts connections and never says a word: a TLS client's handshake waits for
// the server's hello for good (Wine's WinINet applies no time limit to it). It listens on the
// port after the development collector's control port, inside the range the test run owns.
class SilentServer {
public:
    SilentServer() {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return;
        started_ = true;
        const std::wstring control = environment(L"GORSE_TEST_CONTROL_URL");
        const size_t colon = control.rfind(L':');
        if (colon == std::wstring::npos) return;
        port_ = _wtoi(control.c_str() + colon + 1) + 1;
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        if (listener_ == INVALID_SOCKET) return;
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<u_short>(port_));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(listener_, SOMAXCONN) != 0) {
            closesocket(listener_);
            listener_ = INVALID_SOCKET;
            return;
        }
        thread_ = CreateThread(nullptr, 0, &SilentServer::acceptLoop, this, 0, nullptr);
    }
    ~SilentServer() {
        if (listener_ != INVALID_SOCKET) closesocket(listener_);  // ends accept() in the thread
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, 10000);
            CloseHandle(thread_);
        }
        for (SOCKET s : accepted_) closesocket(s);
        if (started_) WSACleanup();
    }
    bool listening() const { return thread_ != nullptr; }
    std::wstring url() const { return L"https://localhost:" + std::to_wstring(port_); }

private:
    static DWORD WINAPI acceptLoop(void* self) {
        SilentServer* server = static_cast<SilentServer*>(self);
        for (;;) {
            SOCKET s = accept(server->listener_, nullptr, nullptr);
            if (s == INVALID_SOCKET) return 0;
            server->accepted_.push_back(s);  // held open, never read or written
        }
    }

    bool started_ = false;
    int port_ = 0;
    SOCKET listener_ = INVALID_SOCKET;
    HANDLE thread_ = nullptr;
    std::vector<SOCKET> accepted_;  // only the accept thread touches it until it has ended
};

// One test's folders, options and child runs.
class CrashWorkspace {
public:
    explicit CrashWorkspace(const std::string& testName) {
        static LONG counter = 0;
        std::wstring base = environment(L"TEMP");
        if (base.empty()) base = L"C:\\windows\\temp";
        // A space in every path the library builds, so quoting mistakes show.
        work_ = base + L"\\gorse crash " + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(InterlockedIncrement(&counter));
        removeTree(work_);
        bin_ = work_ + L"\\x\\y\\bin";
        temp_ = work_ + L"\\tmp";
        for (const std::wstring& folder : {work_, work_ + L"\\x", work_ + L"\\x\\y", bin_, temp(), cwd(), snapshot()}) {
            CreateDirectoryW(folder.c_str(), nullptr);
        }
        CopyFileW((programFolder() + L"\\GorseLogger.dll").c_str(), (bin_ + L"\\GorseLogger.dll").c_str(), FALSE);
        project_ = uniqueProjectKey("crash", testName);
        options_["project"] = project_;
        options_["callbackLog"] = toUtf8(callbackLog());
        options_["snapshotDir"] = toUtf8(snapshot());
        options_["crashFields"]["build"] = "nightly";
        options_["crashFields"]["SymMethod"] = "mine";
    }
    ~CrashWorkspace() {
        if (!::testing::Test::HasFailure()) removeTree(work_);
    }

    const std::wstring& work() const { return work_; }
    const std::wstring& bin() const { return bin_; }
    std::wstring temp() const { return temp_; }
    // Another temporary folder for the children (made here), e.g. one outside the ANSI code page.
    void setTemp(const std::wstring& folder) {
        for (size_t at = work_.size() + 1; at != std::wstring::npos; at = folder.find(L'\\', at + 1)) {
            CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
        }
        CreateDirectoryW(folder.c_str(), nullptr);
        temp_ = folder;
    }
    std::wstring cwd() const { return work_ + L"\\cwd"; }
    std::wstring snapshot() const { return work_ + L"\\snapshot"; }
    std::wstring callbackLog() const { return work_ + L"\\callback.log"; }
    std::wstring reporterLog() const { return work_ + L"\\reporter.json"; }
    std::wstring dumpFolder() const { return temp() + L"\\vantor\\dmpfile"; }
    const std::string& project() const { return project_; }
    Json::Value& options() { return options_; }

    std::vector<std::wstring> dumpFolderFiles() const { return listFiles(dumpFolder(), L"*.d*"); }

    // Puts the real crashReporter.exe beside the host.
    bool placeRealReporter() const {
        return CopyFileW((programFolder() + L"\\crashReporter.exe").c_str(), (bin_ + L"\\crashReporter.exe").c_str(),
                         FALSE) != FALSE;
    }

    // Puts the stand-in reporter at `path` under the name the library looks for.
    bool placeReporter(const std::wstring& folder) const {
        return CopyFileW((programFolder() + L"\\test_reporter.exe").c_str(), (folder + L"\\crashReporter.exe").c_str(),
                         FALSE) != FALSE;
    }

    void setEnvironment(const std::wstring& name, const std::wstring& value) { overrides_[name] = value; }

    // Runs program.exe from the bin folder with the current options. With waitForSession the
    // child holds before its crash until the collector has its session log.
    DWORD run(const std::wstring& program, bool waitForSession, CollectorClient* collector = nullptr,
              DWORD timeLimitMs = kChildTimeLimitMs) {
        std::wstring exe = bin_ + L"\\" + program + L".exe";
        EXPECT_TRUE(CopyFileW((programFolder() + L"\\" + program + L".exe").c_str(), exe.c_str(), FALSE));
        // The DLL one crash program loads, beside it.
        CopyFileW((programFolder() + L"\\abort_in_dllmain.dll").c_str(), (bin_ + L"\\abort_in_dllmain.dll").c_str(),
                  FALSE);
        std::wstring eventName = L"Local\\gorse-crash-go-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(GetTickCount64());
        HANDLE go = nullptr;
        if (waitForSession) {
            go = CreateEventW(nullptr, TRUE, FALSE, eventName.c_str());
            options_["goEvent"] = toUtf8(eventName);
        } else {
            options_.removeMember("goEvent");
        }
        std::wstring optionsPath = work_ + L"\\options.json";
        Json::StreamWriterBuilder builder;
        EXPECT_TRUE(writeBytes(optionsPath, Json::writeString(builder, options_)));

        std::wstring line = L"\"" + exe + L"\" \"" + optionsPath + L"\"";
        std::wstring block = environmentBlock();
        ChildProcess child;
        if (!child.start(exe, line, &block, cwd())) {
            ADD_FAILURE() << "cannot start " << toUtf8(exe) << ": " << GetLastError();
            if (go != nullptr) CloseHandle(go);
            return 0xFFFFFFFF;
        }
        if (waitForSession && collector != nullptr) {
            for (int i = 0; i < 300 && sessionRecord(*collector).isNull(); ++i) {
                if (child.wait(100)) break;
            }
            EXPECT_FALSE(sessionRecord(*collector).isNull()) << "no session log arrived";
        }
        if (go != nullptr) SetEvent(go);
        DWORD exitCode = 0xFFFFFFFF;
        if (child.wait(timeLimitMs)) {
            exitCode = child.exitCode();
        } else {
            ADD_FAILURE() << toUtf8(program) << " did not end";
            child.terminate(99);
        }
        if (go != nullptr) CloseHandle(go);
        return exitCode;
    }

    Json::Value sessionRecord(CollectorClient& collector) const {
        Json::Value records = collector.records(project_, "SESSION");
        return records.isArray() && records.size() > 0 ? records[0]["record"] : Json::Value();
    }

    std::string callbackText() const { return readBytes(callbackLog(), std::string()); }

private:
    std::wstring environmentBlock() const {
        std::vector<std::wstring> hidden;  // "=C:=C:\..." entries keep their place in front
        std::map<std::wstring, std::wstring, CaseInsensitiveLess> variables;
        LPWCH strings = GetEnvironmentStringsW();
        for (LPWCH p = strings; *p != L'\0'; p += wcslen(p) + 1) {
            std::wstring entry(p);
            size_t equals = entry.find(L'=', 1);
            if (entry[0] == L'=' || equals == std::wstring::npos) {
                hidden.push_back(entry);
            } else {
                variables[entry.substr(0, equals)] = entry.substr(equals + 1);
            }
        }
        FreeEnvironmentStringsW(strings);
        variables[L"TMP"] = temp();
        variables[L"TEMP"] = temp();
        for (const auto& entry : overrides_) variables[entry.first] = entry.second;
        std::wstring block;
        for (const std::wstring& entry : hidden) block += entry + L'\0';
        for (const auto& entry : variables) block += entry.first + L"=" + entry.second + L'\0';
        block += L'\0';
        return block;
    }

    std::wstring work_;
    std::wstring bin_;
    std::wstring temp_;
    std::string project_;
    Json::Value options_;
    std::map<std::wstring, std::wstring, CaseInsensitiveLess> overrides_;
};

std::string currentTestName() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '-');
    return name;
}

class CrashProcessTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(collector_.configured()) << "GORSE_TEST_CONTROL_URL is not set"; }

    Json::Value crashRecords(const CrashWorkspace& workspace) {
        return collector_.records(workspace.project(), "CRASH");
    }

    CollectorClient collector_;
};

// ---------------------------------------------------------------------------------------------
// One crash per kind, delivered by the library's own post

struct CrashKind {
    const char* program;
    DWORD exitCode;
    DWORD exceptionCode;
    const char* name;
    const char* assertInfo;  // null: none expected
};

void PrintTo(const CrashKind& kind, std::ostream* out) { *out << kind.program; }

class CrashKindTest : public CrashProcessTest, public ::testing::WithParamInterface<CrashKind> {};

TEST_P(CrashKindTest, DumpsComposesPostsAndCleansUp) {
    const CrashKind& kind = GetParam();
    CrashWorkspace workspace(currentTestName());
    DWORD exitCode = workspace.run(fromUtf8(kind.program), true, &collector_);
    EXPECT_EQ(exitCode, kind.exitCode);

    // The callback ran once, after the dump was written and before the ".dat" file was.
    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");
    Json::Value session = workspace.sessionRecord(collector_);
    ASSERT_TRUE(session.isObject());
    const std::string sessionId = session["SessionID"].asString();
    ASSERT_FALSE(sessionId.empty());

    // The dump as the callback saw it: named after the session, with the right exception code.
    std::vector<std::wstring> dumps = listFiles(workspace.snapshot(), L"*.dmp");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(toUtf8(dumps[0]), sessionId + ".dmp");
    std::string dump = readBytes(workspace.snapshot() + L"\\" + dumps[0]);
    DWORD code = 0xFFFFFFFF;
    ASSERT_TRUE(dumpExceptionCode(dump, code));
    EXPECT_EQ(code, kind.exceptionCode);

    Json::Value records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 1u);
    const Json::Value& r = records[0]["record"];
    EXPECT_EQ(r["logType"].asString(), "CRASH");
    EXPECT_EQ(r["logLevel"].asString(), "FATAL");
    EXPECT_EQ(r["body"].asString(), std::string("windowsCrash: ") + kind.name);
    EXPECT_EQ(r["SymMethod"].asString(), "breakpad");
    EXPECT_EQ(r["CrashStyle"].asString(), "windows-cpp");
    EXPECT_EQ(r["build"].asString(), "nightly");
    EXPECT_EQ(r["reserved_SymMethod"].asString(), "mine");
    EXPECT_EQ(r["DeviceModel"].asString(), "Windows(PC)");
    EXPECT_FALSE(r["CountryCode"].asString().empty());
    EXPECT_EQ(r["projectName"].asString(), workspace.project());
    EXPECT_EQ(r["SessionID"].asString(), sessionId);
    EXPECT_EQ(r["DeviceID"].asString(), session["DeviceID"].asString());
    EXPECT_FALSE(r.isMember("resend"));
    if (kind.assertInfo != nullptr) {
        EXPECT_EQ(r["AssertInfo"].asString(), kind.assertInfo);
    } else {
        EXPECT_FALSE(r.isMember("AssertInfo")) << r["AssertInfo"].asString();
    }
    EXPECT_TRUE(records[0]["dump_error"].isNull());
    EXPECT_EQ(readBytes(wineUnixPath(records[0]["dump_path"].asString())), dump);

    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
}

const CrashKind kCrashKinds[] = {
    {"crash_access_violation", 0xC0000005, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION", nullptr},
    {"crash_pure_virtual", 0, 0xC0000025, "EXCEPTION_NONCONTINUABLE_EXCEPTION", nullptr},
    // The runtime hands over null texts, which read as "(null)": an expression is present.
    {"crash_invalid_parameter", 0, 0xC000000D, "EXCEPTION_INVALID_PARAMETER",
     "expression: (null) file: (null) function: (null) line: 0"},
    {"crash_terminate", 1, 0, "UNKNOWN_EXCEPTION", nullptr},
    {"crash_unexpected", 1, 0, "UNKNOWN_EXCEPTION", nullptr},
    // The overflowed stack cannot carry the crash path: the worker made at start does the work.
    {"crash_stack_overflow", 0xC00000FD, 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", nullptr},
    {"crash_stack_overflow_thread", 0xC00000FD, 0xC00000FD, "EXCEPTION_STACK_OVERFLOW", nullptr},
    // abort() ends with exit code 3 as the runtime's own does.
    {"crash_abort", 3, 0x40000015, "STATUS_FATAL_APP_EXIT", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Kinds, CrashKindTest, ::testing::ValuesIn(kCrashKinds),
                         [](const ::testing::TestParamInfo<CrashKind>& info) {
                             return std::string(info.param.program);
                         });

// ---------------------------------------------------------------------------------------------
// Recent logs in the crash record

// The members of today's crash record for the workspace's options (crash fields "build" and
// "SymMethod", no user id, GDPR off): with recent logs off the record must keep exactly these.
const std::set<std::string> kCrashMembers = {
    "CountryCode", "CrashStyle", "DeviceID",   "DeviceModel", "Platform",     "SdkVersion",
    "SessionID",   "SymMethod",  "body",       "build",       "logLevel",     "logSource",
    "logType",     "logVersion", "projectName", "projectVersion", "reserved_SymMethod"};

std::set<std::string> memberSet(const Json::Value& object) {
    std::vector<std::string> names = object.getMemberNames();
    return std::set<std::string>(names.begin(), names.end());
}

struct RecentLogsCase {
    const char* name;
    int setting;   // setCrashRecentLogs
    int expected;  // entries the crash record carries (0: no member at all)
};

void PrintTo(const RecentLogsCase& c, std::ostream* out) { *out << c.name; }

class RecentLogsTest : public CrashProcessTest, public ::testing::WithParamInterface<RecentLogsCase> {};

TEST_P(RecentLogsTest, CrashRecordCarriesTheLastRecordsOnlyWhenAsked) {
    const RecentLogsCase& c = GetParam();
    CrashWorkspace workspace(currentTestName());
    workspace.options()["recentLogs"] = c.setting;
    // A quote, a backslash and a control character, which the array text must escape.
    const std::vector<std::string> logs = {"first", "second \"quoted\" \\ path", "third\ttab", "fourth", "fifth"};
    for (const std::string& body : logs) workspace.options()["logs"].append(body);
    EXPECT_EQ(workspace.run(L"crash_access_violation", true, &collector_), 0xC0000005u);

    Json::Value records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 1u);
    const Json::Value& r = records[0]["record"];
    std::set<std::string> members = memberSet(r);
    if (c.expected == 0) {
        EXPECT_EQ(members, kCrashMembers);
        return;
    }
    members.erase("recentLogs");
    EXPECT_EQ(members, kCrashMembers);
    ASSERT_TRUE(r["recentLogs"].isString());
    Json::Value recent = parseJson(r["recentLogs"].asString());
    ASSERT_TRUE(recent.isArray()) << r["recentLogs"].asString();
    // What passed the filters, oldest first: the session log (level NONE), "crash host ready"
    // (INFO) and the five bodies (WARN).
    std::vector<std::pair<std::string, std::string>> all = {{"NONE", "SESSION"}, {"INFO", "crash host ready"}};
    for (const std::string& body : logs) all.emplace_back("WARN", body);
    ASSERT_EQ(recent.size(), static_cast<unsigned>(c.expected));
    for (int i = 0; i < c.expected; ++i) {
        const Json::Value& entry = recent[i];
        EXPECT_EQ(memberSet(entry), (std::set<std::string>{"body", "level", "time"}));
        EXPECT_EQ(entry["level"].asString(), all[all.size() - c.expected + i].first);
        EXPECT_EQ(entry["body"].asString(), all[all.size() - c.expected + i].second);
        // "YYYY-MM-DDTHH:MM:SS.mmmZ"
        const std::string time = entry["time"].asString();
        EXPECT_EQ(time.size(), 24u) << time;
        EXPECT_EQ(time.substr(10, 1) + time.substr(19, 1) + time.substr(23), "T.Z") << time;
    }
}

const RecentLogsCase kRecentLogsCases[] = {
    {"off", 0, 0},
    {"lastThree", 3, 3},
    // More than were logged: every record since start-up that passed the filters.
    {"moreThanLogged", 50, 7},
};

INSTANTIATE_TEST_SUITE_P(Setting, RecentLogsTest, ::testing::ValuesIn(kRecentLogsCases),
                         [](const ::testing::TestParamInfo<RecentLogsCase>& info) {
                             return std::string(info.param.name);
                         });

// ---------------------------------------------------------------------------------------------
// Paths through the crash module

TEST_F(CrashProcessTest, BreakpointPassesTheFilterWithoutADump) {
    CrashWorkspace workspace(currentTestName());
    DWORD exitCode = workspace.run(L"crash_breakpoint", false);
    EXPECT_EQ(exitCode, 0x80000003u);
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
    EXPECT_EQ(workspace.callbackText(), "");
    EXPECT_EQ(crashRecords(workspace).size(), 0u);
}

TEST_F(CrashProcessTest, UndeliveredReportStaysAndTheNextStartResendsIt) {
    CrashWorkspace workspace(currentTestName());
    // Nothing listens on port 1: the collector is down for this child only.
    workspace.setEnvironment(L"GORSE_LOGGER_COLLECTOR_URL", L"https://localhost:1");
    EXPECT_EQ(workspace.run(L"crash_terminate", false), 1u);
    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");

    std::vector<std::wstring> files = workspace.dumpFolderFiles();
    ASSERT_EQ(files.size(), 2u);
    const std::wstring dumpName = files[0];
    ASSERT_EQ(files[1], dumpName + L".dat");
    const std::string firstSession = toUtf8(dumpName.substr(0, dumpName.size() - 4));
    const std::string dump = readBytes(workspace.dumpFolder() + L"\\" + dumpName);
    Json::Value stored = parseJson(readBytes(workspace.dumpFolder() + L"\\" + dumpName + L".dat"));
    ASSERT_TRUE(stored.isObject());
    EXPECT_EQ(stored["SessionID"].asString(), firstSession);
    EXPECT_EQ(stored["body"].asString(), "windowsCrash: UNKNOWN_EXCEPTION");
    EXPECT_EQ(stored["build"].asString(), "nightly");
    EXPECT_FALSE(stored.isMember("dmpData"));
    EXPECT_EQ(crashRecords(workspace).size(), 0u);

    // The next start, with the collector reachable, posts it once and removes both files.
    workspace.setEnvironment(L"GORSE_LOGGER_COLLECTOR_URL", fromUtf8(collector_.collectorBase()));
    workspace.options()["waitResend"] = true;
    EXPECT_EQ(workspace.run(L"host_resend", false), 0u);
    Json::Value records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 1u);
    const Json::Value& r = records[0]["record"];
    EXPECT_EQ(r["resend"].asString(), "true");
    EXPECT_EQ(r["SessionID"].asString(), firstSession);
    EXPECT_EQ(r["body"].asString(), "windowsCrash: UNKNOWN_EXCEPTION");
    EXPECT_EQ(r["build"].asString(), "nightly");
    EXPECT_EQ(readBytes(wineUnixPath(records[0]["dump_path"].asString())), dump);
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
    // The resending process has a session of its own.
    Json::Value session = workspace.sessionRecord(collector_);
    ASSERT_TRUE(session.isObject());
    EXPECT_NE(session["SessionID"].asString(), firstSession);
}

// A temporary folder outside the ANSI code page (1252 in the test prefix): every path of the crash
// path is UTF-16, from the dump through crashReporter.exe's command line to the resend.
struct UnicodeTemp {
    const char* name;
    const wchar_t* folder;
};

void PrintTo(const UnicodeTemp& temp, std::ostream* out) { *out << temp.name; }

class UnicodeTempTest : public CrashProcessTest, public ::testing::WithParamInterface<UnicodeTemp> {};

TEST_P(UnicodeTempTest, ReporterDeliveryAndTheNextStartsResendWork) {
    CrashWorkspace workspace(currentTestName());
    workspace.setTemp(workspace.work() + L"\\tmpu\\" + GetParam().folder);
    ASSERT_TRUE(exists(workspace.temp()));

    // Through crashReporter.exe (silent), which must find the dump by the path it was given.
    workspace.options()["silence"] = false;
    ASSERT_TRUE(workspace.placeRealReporter());
    EXPECT_EQ(workspace.run(L"crash_terminate", false), 1u);
    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");
    Json::Value records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::wstring> dumps = listFiles(workspace.snapshot(), L"*.dmp");
    ASSERT_EQ(dumps.size(), 1u);
    EXPECT_EQ(readBytes(wineUnixPath(records[0]["dump_path"].asString())),
              readBytes(workspace.snapshot() + L"\\" + dumps[0]));
    EXPECT_FALSE(records[0]["record"].isMember("resend"));
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());

    // The library's own post with the collector away: both files stay, the next start sends them.
    workspace.options()["silence"] = true;
    workspace.setEnvironment(L"GORSE_LOGGER_COLLECTOR_URL", L"https://localhost:1");
    EXPECT_EQ(workspace.run(L"crash_access_violation", false), 0xC0000005u);
    std::vector<std::wstring> left = workspace.dumpFolderFiles();
    ASSERT_EQ(left.size(), 2u);
    const std::string dump = readBytes(workspace.dumpFolder() + L"\\" + left[0]);
    workspace.setEnvironment(L"GORSE_LOGGER_COLLECTOR_URL", fromUtf8(collector_.collectorBase()));
    workspace.options()["waitResend"] = true;
    EXPECT_EQ(workspace.run(L"host_resend", false), 0u);
    records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 2u);
    const Json::Value& resent = records[0]["record"].isMember("resend") ? records[0] : records[1];
    EXPECT_EQ(resent["record"]["resend"].asString(), "true");
    EXPECT_EQ(resent["record"]["body"].asString(), "windowsCrash: EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(readBytes(wineUnixPath(resent["dump_path"].asString())), dump);
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
}

INSTANTIATE_TEST_SUITE_P(Folders, UnicodeTempTest,
                         ::testing::Values(UnicodeTemp{"Cyrillic", L"\u041F\u043E\u043B\u044C\u0437\u043E\u0432\u0430\u0442\u0435\u043B\u044C"},
                                           UnicodeTemp{"Chinese", L"\u7528\u6237"}),
                         [](const ::testing::TestParamInfo<UnicodeTemp>& info) { return std::string(info.param.name); });

TEST_F(CrashProcessTest, ReporterReceivesItsFiveArgumentsExactlyAndBothFilesStay) {
    CrashWorkspace workspace(currentTestName());
    // A quotation mark and a trailing backslash in the key must not split or add an argument.
    const std::string key = workspace.project() + " \"quoted\" tail\\";
    workspace.options()["project"] = key;
    workspace.options()["silence"] = false;
    workspace.options()["exposeUi"] = true;
    // Two folders above the executable: the last of the three places.
    ASSERT_TRUE(workspace.placeReporter(workspace.work() + L"\\x"));
    workspace.setEnvironment(L"GORSE_TEST_REPORTER_LOG", workspace.reporterLog());
    EXPECT_EQ(workspace.run(L"crash_terminate", false), 1u);
    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");

    Json::Value reporter = parseJson(readBytes(workspace.reporterLog()));
    ASSERT_TRUE(reporter.isObject()) << "the reporter did not run";
    std::vector<std::wstring> dumps = listFiles(workspace.snapshot(), L"*.dmp");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string reporterPath = toUtf8(workspace.work() + L"\\x\\crashReporter.exe");
    const Json::Value& args = reporter["args"];
    ASSERT_EQ(args.size(), 5u) << reporter["commandLine"].asString();
    EXPECT_EQ(args[0].asString(), reporterPath);
    EXPECT_EQ(args[1].asString(), collector_.url("/v2/log"));
    EXPECT_EQ(args[2].asString(), "1");
    EXPECT_EQ(args[3].asString(), toUtf8(workspace.dumpFolder() + L"\\" + dumps[0]));
    EXPECT_EQ(args[4].asString(), key);
    EXPECT_TRUE(reporter["dumpExists"].asBool());
    EXPECT_TRUE(reporter["datExists"].asBool());

    // The reporter has the report: the library posts nothing and leaves both files.
    EXPECT_EQ(workspace.dumpFolderFiles().size(), 2u);
    EXPECT_EQ(collector_.records(key, "CRASH").size(), 0u);
}

TEST_F(CrashProcessTest, AReporterThatOutlivesTheWaitKeepsItsClaimAndBothFiles) {
    CrashWorkspace workspace(currentTestName());
    workspace.options()["silence"] = false;  // no window: the crashed process waits 60 s
    ASSERT_TRUE(workspace.placeReporter(workspace.bin()));
    workspace.setEnvironment(L"GORSE_TEST_REPORTER_LOG", workspace.reporterLog());
    workspace.setEnvironment(L"GORSE_TEST_REPORTER_SLEEP_MS", L"80000");
    EXPECT_EQ(workspace.run(L"crash_terminate", false), 1u);
    // The crashed process ended on its bound while the reporter still ran.
    const std::wstring done = workspace.reporterLog() + L".done";
    EXPECT_FALSE(exists(done));
    Json::Value reporter = parseJson(readBytes(workspace.reporterLog()));
    ASSERT_TRUE(reporter.isObject()) << "the reporter did not run";
    EXPECT_TRUE(reporter["claimInherited"].asBool());
    // The report is the reporter's: the library posted nothing, deleted nothing, and the claim
    // (its ".lock") is still held.
    EXPECT_EQ(listFiles(workspace.dumpFolder(), L"*.dmp").size(), 1u);
    EXPECT_EQ(listFiles(workspace.dumpFolder(), L"*.dat").size(), 1u);
    EXPECT_EQ(listFiles(workspace.dumpFolder(), L"*.lock").size(), 1u);
    EXPECT_EQ(crashRecords(workspace).size(), 0u);
    for (int i = 0; i < 600 && !exists(done); ++i) Sleep(100);
    EXPECT_TRUE(exists(done));
    Sleep(500);
    EXPECT_EQ(listFiles(workspace.dumpFolder(), L"*.lock").size(), 0u) << "the claim ends with the reporter";
}

TEST_F(CrashProcessTest, ReporterPlantedInTheCurrentFolderIsNeverRun) {
    CrashWorkspace workspace(currentTestName());
    workspace.options()["silence"] = false;
    // The child runs in cwd; relative names would find these two.
    ASSERT_TRUE(workspace.placeReporter(workspace.cwd()));
    ASSERT_TRUE(workspace.placeReporter(workspace.work()));
    workspace.setEnvironment(L"GORSE_TEST_REPORTER_LOG", workspace.reporterLog());
    EXPECT_EQ(workspace.run(L"crash_terminate", false), 1u);

    EXPECT_FALSE(exists(workspace.reporterLog()));
    // With no reporter in its three places the library posts by itself.
    EXPECT_EQ(crashRecords(workspace).size(), 1u);
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
}

TEST_F(CrashProcessTest, CrashDisabledBySettingsDeletesTheReportAndPostsNothing) {
    CrashWorkspace workspace(currentTestName());
    ASSERT_TRUE(collector_.putSettings(workspace.project(),
                                       "{\"status\":200,\"result\":{\"log\":{\"enable\":true},"
                                       "\"session\":{\"enable\":true},\"crash\":{\"enable\":false},"
                                       "\"networkinsights\":{\"enable\":false},\"filter\":{"
                                       "\"logLevelFilter\":{\"enable\":false,\"logLevel\":\"WARN\"},"
                                       "\"logTypeFilter\":{\"enable\":false,\"logType\":[]},"
                                       "\"logDuplicateFilter\":{\"enable\":false,\"expiredTime\":2}}}}"));
    EXPECT_EQ(workspace.run(L"crash_terminate", false), 1u);
    collector_.deleteSettings(workspace.project());

    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
    EXPECT_EQ(crashRecords(workspace).size(), 0u);
}

TEST_F(CrashProcessTest, ACrashDuringTheFirstHandlersExitEndsWithItsOwnCodeAndNoSecondDump) {
    CrashWorkspace workspace(currentTestName());
    // Without a bound the second thread would wait for the exiting first handler for ever, and
    // the exit for the second thread: the run would end only at the driver's time limit.
    EXPECT_EQ(workspace.run(L"crash_exit_race", false), 0xC0000005u);
    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");
    Json::Value records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["record"]["body"].asString(), "windowsCrash: EXCEPTION_NONCONTINUABLE_EXCEPTION");
    EXPECT_EQ(listFiles(workspace.snapshot(), L"*.dmp").size(), 1u);
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
}

TEST_F(CrashProcessTest, FaultInsideAnIdentityPublishStillDeliversItsReport) {
    CrashWorkspace workspace(currentTestName());
    // The crashing thread holds the identity's lock for good; the crash path reads it with a
    // bounded wait and falls back on the identity of the crash module's start, so the report
    // still names its project and reaches its collector (the driver's time limit is the bound).
    EXPECT_EQ(workspace.run(L"crash_identity_locked", false), 0xC0000005u);
    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");
    Json::Value records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 1u);
    const Json::Value& r = records[0]["record"];
    EXPECT_EQ(r["body"].asString(), "windowsCrash: EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(r["projectName"].asString(), workspace.project());
    EXPECT_EQ(r["build"].asString(), "nightly");
    EXPECT_TRUE(records[0]["dump_error"].isNull());
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
}

TEST_F(CrashProcessTest, FaultHoldingTheHeapLockIsReportedByTheCrashingThreadItself) {
    CrashWorkspace workspace(currentTestName());
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(workspace.run(L"crash_heap_locked", false), 0xC0000005u);
    // A liveness bound: the worker is given up well before the 12-minute work limit.
    EXPECT_LT(GetTickCount64() - start, 100000u);
    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");
    Json::Value records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["record"]["body"].asString(), "windowsCrash: EXCEPTION_ACCESS_VIOLATION");
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
}

TEST_F(CrashProcessTest, TwoThreadsCrashingAtOnceGiveOneCompleteReport) {
    CrashWorkspace workspace(currentTestName());
    EXPECT_EQ(workspace.run(L"crash_two_threads", false), 1u);
    // The second thread waited: it neither wrote the dump again nor ended the process before the
    // first thread's report was out.
    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");
    Json::Value records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 1u);
    std::vector<std::wstring> dumps = listFiles(workspace.snapshot(), L"*.dmp");
    ASSERT_EQ(dumps.size(), 1u);
    std::string dump = readBytes(workspace.snapshot() + L"\\" + dumps[0]);
    DWORD code = 0xFFFFFFFF;
    EXPECT_TRUE(dumpExceptionCode(dump, code));
    EXPECT_EQ(readBytes(wineUnixPath(records[0]["dump_path"].asString())), dump);
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
}

// Logs and the session log off, so the crash report is the only post: a log post abandoned in a
// silent handshake is retried on a new thread, and a thread that starts while the heap is locked
// blocks in its start-up with the loader lock held, which the dump needs.
bool onlyCrashReports(CollectorClient& collector, const std::string& project) {
    return collector.putSettings(project,
                                 "{\"status\":200,\"result\":{\"log\":{\"enable\":false},"
                                 "\"session\":{\"enable\":false},\"crash\":{\"enable\":true},"
                                 "\"networkinsights\":{\"enable\":false},\"filter\":{"
                                 "\"logLevelFilter\":{\"enable\":false,\"logLevel\":\"WARN\"},"
                                 "\"logTypeFilter\":{\"enable\":false,\"logType\":[]},"
                                 "\"logDuplicateFilter\":{\"enable\":false,\"expiredTime\":2}}}}");
}

// A collector whose TLS handshake never answers, met by a crashing thread that does its report
// itself because it holds the heap lock (the worker cannot get past it). Nothing can abandon an
// exchange on that thread; the watchdog ends the process at the step's deadline with the crash's
// own code. What was stored by then is neither posted nor deleted, and the next start delivers
// the report when its record made it to disk.
TEST_F(CrashProcessTest, ASilentHandshakeDuringTheCrashingThreadsOwnReportEndsTheProcessAndKeepsTheFiles) {
    SilentServer silent;
    ASSERT_TRUE(silent.listening()) << "cannot listen beside the collector";
    CrashWorkspace workspace(currentTestName());
    ASSERT_TRUE(onlyCrashReports(collector_, workspace.project()));
    workspace.setEnvironment(L"GORSE_LOGGER_COLLECTOR_URL", silent.url());
    // The driver's time limit is the bound; without the watchdog the child never ends.
    EXPECT_EQ(workspace.run(L"crash_heap_locked", false, nullptr, kBoundedChildTimeLimitMs), 0xC0000005u);
    collector_.deleteSettings(workspace.project());
    EXPECT_EQ(crashRecords(workspace).size(), 0u);
    EXPECT_TRUE(listFiles(workspace.dumpFolder(), L"*.lock").empty()) << "the claim ends with the process";
    std::vector<std::wstring> dumps = listFiles(workspace.dumpFolder(), L"*.dmp");
    ASSERT_EQ(dumps.size(), 1u) << "the dump is kept";
    const std::string dump = readBytes(workspace.dumpFolder() + L"\\" + dumps[0]);
    DWORD code = 0;
    ASSERT_TRUE(dumpExceptionCode(dump, code));
    EXPECT_EQ(code, 0xC0000005u);
    if (!exists(workspace.dumpFolder() + L"\\" + dumps[0] + L".dat")) return;  // cut before the record

    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");
    workspace.setEnvironment(L"GORSE_LOGGER_COLLECTOR_URL", fromUtf8(collector_.collectorBase()));
    workspace.options()["waitResend"] = true;
    EXPECT_EQ(workspace.run(L"host_resend", false), 0u);
    Json::Value records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["record"]["resend"].asString(), "true");
    EXPECT_EQ(records[0]["record"]["body"].asString(), "windowsCrash: EXCEPTION_ACCESS_VIOLATION");
    EXPECT_EQ(readBytes(wineUnixPath(records[0]["dump_path"].asString())), dump);
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
}

// The same silent collector met by the crash worker (an ordinary crash): the crashing thread gives
// the worker up at the post's deadline and ends the process the way the crash ends it; both files
// stay for the next start.
TEST_F(CrashProcessTest, ASilentHandshakeDuringTheWorkersReportEndsTheProcessAndKeepsTheFiles) {
    SilentServer silent;
    ASSERT_TRUE(silent.listening()) << "cannot listen beside the collector";
    CrashWorkspace workspace(currentTestName());
    ASSERT_TRUE(onlyCrashReports(collector_, workspace.project()));
    workspace.setEnvironment(L"GORSE_LOGGER_COLLECTOR_URL", silent.url());
    EXPECT_EQ(workspace.run(L"crash_terminate", false, nullptr, kBoundedChildTimeLimitMs), 1u);
    collector_.deleteSettings(workspace.project());
    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");
    std::vector<std::wstring> files = workspace.dumpFolderFiles();
    ASSERT_EQ(files.size(), 2u);
    ASSERT_EQ(files[1], files[0] + L".dat");
    Json::Value stored = parseJson(readBytes(workspace.dumpFolder() + L"\\" + files[1]));
    EXPECT_EQ(stored["body"].asString(), "windowsCrash: UNKNOWN_EXCEPTION");
    EXPECT_TRUE(listFiles(workspace.dumpFolder(), L"*.lock").empty());
}

// abort() inside another DLL's DllMain: the crashing thread holds the loader lock for as long as
// the crash path runs. dbghelp was resolved when crash reporting started, so the worker writes the
// dump; the report then either goes out at once or, when an exchange needs that lock too, is given
// up at the post's deadline and left whole for the next start. Either way the process ends as
// abort() ends it, within the bound.
TEST_F(CrashProcessTest, AbortInsideADllMainEndsWithADumpAndAReportDeliveredOrKept) {
    CrashWorkspace workspace(currentTestName());
    EXPECT_EQ(workspace.run(L"crash_dllmain_abort", false, nullptr, kBoundedChildTimeLimitMs), 3u);
    EXPECT_EQ(workspace.callbackText(), "callback 1 0\n");
    std::vector<std::wstring> dumps = listFiles(workspace.snapshot(), L"*.dmp");
    ASSERT_EQ(dumps.size(), 1u);
    const std::string dump = readBytes(workspace.snapshot() + L"\\" + dumps[0]);
    DWORD code = 0;
    ASSERT_TRUE(dumpExceptionCode(dump, code));
    EXPECT_EQ(code, 0x40000015u);

    if (crashRecords(workspace).size() == 0) {
        std::vector<std::wstring> files = workspace.dumpFolderFiles();
        ASSERT_EQ(files.size(), 2u) << "neither delivered nor kept";
        EXPECT_EQ(readBytes(workspace.dumpFolder() + L"\\" + files[0]), dump);
        workspace.options()["waitResend"] = true;
        EXPECT_EQ(workspace.run(L"host_resend", false), 0u);
    }
    Json::Value records = crashRecords(workspace);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["record"]["body"].asString(), "windowsCrash: STATUS_FATAL_APP_EXIT");
    EXPECT_EQ(readBytes(wineUnixPath(records[0]["dump_path"].asString())), dump);
    EXPECT_TRUE(workspace.dumpFolderFiles().empty());
}

}  // namespace
