// The C interface from outside: programs written in C and Rust (linked through the import library,
// or binding the DLL by name) run as child processes against the development collector, a port
// that refuses connections, and a port that accepts and never answers.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <json/json.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/collector_client.h"
#include "support/test_files.h"

using gorse::test::CollectorClient;
using gorse::test::uniqueProjectKey;
using gorse_test::ChildProcess;
using gorse_test::emptyFolder;
using gorse_test::listFiles;
using gorse_test::programFolder;

namespace {

constexpr DWORD kChildLimitMs = 120000;

std::wstring widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring failedLogsFolder(const std::string& key) {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    return std::wstring(temp) + L"vantor\\" + widen(key) + L"\\failedlogs";
}

// The test's environment with the collector URL replaced, as a UTF-16 block.
std::wstring environmentWithCollector(const std::string& url) {
    std::wstring block;
    LPWCH strings = GetEnvironmentStringsW();
    for (LPWCH p = strings; *p != L'\0'; p += wcslen(p) + 1) {
        if (_wcsnicmp(p, L"GORSE_LOGGER_COLLECTOR_URL=", 27) == 0) continue;
        block += p;
        block += L'\0';
    }
    FreeEnvironmentStringsW(strings);
    if (!url.empty()) block += L"GORSE_LOGGER_COLLECTOR_URL=" + widen(url) + L'\0';
    block += L'\0';
    return block;
}

// A loopback port that accepts connections and never says a word: a TLS client waits in its
// handshake (under Wine for good, past every WinINet time limit).
class SilentServer {
public:
    SilentServer() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int length = sizeof(address);
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && listen(listener_, 16) == 0 &&
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            port_ = ntohs(address.sin_port);
        }
        thread_ = std::thread([this] {
            for (;;) {
                SOCKET s = accept(listener_, nullptr, nullptr);
                if (s == INVALID_SOCKET) return;
                held_.push_back(s);
                accepted_.fetch_add(1);
            }
        });
    }
    ~SilentServer() {
        closesocket(listener_);
        thread_.join();
        for (SOCKET s : held_) closesocket(s);
        WSACleanup();
    }
    std::string url() const { return "https://localhost:" + std::to_string(port_); }
    int accepted() const { return accepted_.load(); }

private:
    SOCKET listener_ = INVALID_SOCKET;
    unsigned short port_ = 0;
    std::thread thread_;
    std::vector<SOCKET> held_;
    std::atomic<int> accepted_{0};
};

class CInterface : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(collector_.configured()) << "GORSE_TEST_CONTROL_URL is not set";
        // A parameterized name holds '/', which a project folder name would percent-encode.
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '-');
        key_ = uniqueProjectKey("capi", name);
    }
    void TearDown() override { emptyFolder(failedLogsFolder(key_)); }

    // Runs bin\<program>.exe with the arguments; collectorUrl replaces the collector when given.
    DWORD run(const std::wstring& program, const std::vector<std::string>& args, const std::string& collectorUrl = "") {
        std::wstring exe = programFolder() + L"\\" + program + L".exe";
        std::wstring line = L"\"" + exe + L"\"";
        for (const std::string& arg : args) line += L" \"" + widen(arg) + L"\"";
        std::wstring block = environmentWithCollector(collectorUrl);
        ChildProcess child;
        if (!child.start(exe, line, collectorUrl.empty() ? nullptr : &block)) {
            ADD_FAILURE() << "cannot start " << std::string(program.begin(), program.end()) << ": " << GetLastError();
            return 0xFFFFFFFF;
        }
        if (!child.wait(kChildLimitMs)) {
            child.terminate(99);
            ADD_FAILURE() << "the child did not end";
            return 0xFFFFFFFF;
        }
        return child.exitCode();
    }

    // The records of a project as the collector stored them, in arrival order.
    std::vector<Json::Value> records(const std::string& key, const std::string& type = "NORMAL") {
        std::vector<Json::Value> out;
        for (const Json::Value& r : collector_.records(key, type)) out.push_back(r["record"]);
        return out;
    }
    std::multiset<std::string> bodies(const std::string& key) {
        std::multiset<std::string> out;
        for (const Json::Value& r : records(key)) out.insert(r["body"].asString());
        return out;
    }

    CollectorClient collector_;
    std::string key_;
};

TEST_F(CInterface, EveryFunctionFromCGivesTheAnswersAndRecordsOfTheCppClasses) {
    ASSERT_EQ(run(L"capi_host", {"all", key_}), 0u);
    std::vector<Json::Value> got = records(key_);
    ASSERT_EQ(got.size(), 4u);
    std::map<std::string, Json::Value> byBody;
    for (const Json::Value& r : got) byBody[r["body"].asString()] = r;

    const Json::Value& first = byBody["c narrow info"];
    EXPECT_EQ(first["logLevel"].asString(), "INFO");
    EXPECT_EQ(first["UserID"].asString(), "wide-user-\xc3\xbc");
    EXPECT_EQ(first["team"].asString(), "core");
    EXPECT_EQ(first["city"].asString(), "Z\xc3\xbcrich");
    EXPECT_EQ(first["k1"].asString(), "v1");
    EXPECT_EQ(first["wide"].asString(), "Wert \xc3\xa4");
    EXPECT_EQ(first["host"].asString(), "127.0.0.1");
    EXPECT_FALSE(first.isMember("gone"));
    EXPECT_FALSE(first.isMember("1bad"));

    const Json::Value& wide = byBody["c wide error \xc3\xa9"];
    EXPECT_EQ(wide["logLevel"].asString(), "ERROR");
    EXPECT_FALSE(wide.isMember("k1"));  // the per-call fields went with the first call only

    ASSERT_EQ(byBody.count(""), 1u);  // a null message is an empty body
    EXPECT_EQ(byBody[""]["logLevel"].asString(), "WARN");

    const Json::Value& last = byBody["c after clear"];
    EXPECT_EQ(last["logLevel"].asString(), "FATAL");
    EXPECT_FALSE(last.isMember("team"));
    EXPECT_FALSE(last.isMember("city"));
    EXPECT_EQ(last["UserID"].asString(), "wide-user-\xc3\xbc");
}

TEST_F(CInterface, BindingByNameAloneLogsWithFields) {
    ASSERT_EQ(run(L"capi_dynamic", {key_}), 0u);
    std::vector<Json::Value> got = records(key_);
    ASSERT_EQ(got.size(), 3u);
    std::map<std::string, Json::Value> byBody;
    for (const Json::Value& r : got) byBody[r["body"].asString()] = r;
    const Json::Value& narrow = byBody["dynamic narrow"];
    EXPECT_EQ(narrow["logLevel"].asString(), "INFO");
    EXPECT_EQ(narrow["caller"].asString(), "ctypes-like");
    EXPECT_EQ(narrow["word"].asString(), "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(narrow["projectVersion"].asString(), "2.0.0.0");
    const Json::Value& wide = byBody["dynamic wide \xc3\xa9"];
    EXPECT_EQ(wide["logLevel"].asString(), "ERROR");
    EXPECT_EQ(wide["caller"].asString(), "ctypes-like");
    EXPECT_FALSE(byBody["dynamic without fields"].isMember("caller"));
}

TEST_F(CInterface, RecordsEqualThoseOfTheSameCallsThroughTheCppClasses) {
    const std::string cppKey = key_ + "-cpp";
    ASSERT_EQ(run(L"capi_host", {"same", key_}), 0u);
    ASSERT_EQ(run(L"capi_cpp_twin", {cppKey}), 0u);
    std::vector<Json::Value> fromC = records(key_);
    std::vector<Json::Value> fromCpp = records(cppKey);
    ASSERT_EQ(fromC.size(), 5u);
    ASSERT_EQ(fromCpp.size(), fromC.size());
    // What differs per process and per project, and nothing else.
    auto normalized = [](std::vector<Json::Value> list) {
        std::multiset<std::string> out;
        Json::StreamWriterBuilder writer;
        writer["indentation"] = "";
        for (Json::Value& r : list) {
            EXPECT_FALSE(r["SessionID"].asString().empty());
            r.removeMember("SessionID");
            r.removeMember("projectName");
            out.insert(Json::writeString(writer, r));
        }
        return out;
    };
    EXPECT_EQ(normalized(fromC), normalized(fromCpp));
    emptyFolder(failedLogsFolder(cppKey));
}

// A host initialized through the C++ classes ends delivery with gorse_shutdown: everything it
// logged arrives, and what it logs afterwards is refused.
TEST_F(CInterface, ShutdownEndsAHostInitializedThroughTheCppClasses) {
    ASSERT_EQ(run(L"capi_cpp_twin", {key_, "shutdown"}), 0u);
    std::multiset<std::string> got = bodies(key_);
    EXPECT_EQ(got.size(), 5u);
    EXPECT_EQ(got.count("after shutdown"), 0u);
    emptyFolder(failedLogsFolder(key_));
}

// The example host in C (examples/host.c), as a developer runs it: a normal run flushes every
// record to the collector; a crash run's report carries the last records it logged.
TEST_F(CInterface, ExampleHostInCDeliversItsLogsAndItsCrashCarriesRecentLogs) {
    ASSERT_EQ(run(L"gorse_example_host_c", {"--project", key_}), 0u);
    EXPECT_EQ(bodies(key_).size(), 10u);
    EXPECT_EQ(records(key_, "SESSION").size(), 1u);

    const std::string crashKey = key_ + "-crash";
    EXPECT_EQ(run(L"gorse_example_host_c", {"--project", crashKey, "--recent", "3", "--crash", "access-violation"}),
              0xC0000005u);
    std::vector<Json::Value> crashes = records(crashKey, "CRASH");
    ASSERT_EQ(crashes.size(), 1u);
    Json::Value recent = gorse::test::parseJson(crashes[0]["recentLogs"].asString());
    ASSERT_TRUE(recent.isArray()) << crashes[0]["recentLogs"].asString();
    ASSERT_EQ(recent.size(), 3u);
    EXPECT_EQ(recent[0]["body"].asString(), "wide error: could not open \xe2\x80\x9cproject.dat\xe2\x80\x9d");
    EXPECT_EQ(recent[2]["body"].asString(), "wide fatal: configuration is unusable");
    EXPECT_EQ(recent[2]["level"].asString(), "FATAL");
    EXPECT_EQ(crashes[0]["build"].asString(), "example");
    emptyFolder(failedLogsFolder(crashKey));
}

// gorse_flush against a collector that answers, a port that refuses, and a port that never says a
// word. The deadline case checks only that the call came back (exit code 1) while the post hung.
struct FlushCase {
    const char* name;
    const char* collector;  // "up", "down", "silent"
    const char* timeoutMs;
    DWORD exitCode;         // 0: flush gave 1
    size_t delivered;       // records at the collector afterwards
    bool stored;            // the failed-log store holds the records afterwards
};

void PrintTo(const FlushCase& c, std::ostream* out) { *out << c.name; }

class FlushTest : public CInterface, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(FlushTest, ReturnsOnceDeliveredOrStoredOrAtTheDeadline) {
    const FlushCase& c = GetParam();
    SilentServer silent;
    std::string url;
    if (std::string(c.collector) == "down") url = "https://localhost:1";
    if (std::string(c.collector) == "silent") url = silent.url();
    EXPECT_EQ(run(L"capi_host", {"flush", key_, c.timeoutMs}, url), c.exitCode);
    EXPECT_EQ(bodies(key_).size(), c.delivered);
    EXPECT_EQ(!listFiles(failedLogsFolder(key_)).empty(), c.stored);
    if (std::string(c.collector) == "silent") {
        EXPECT_GE(silent.accepted(), 1);
    }
}

const FlushCase kFlushCases[] = {
    {"collectorUp", "up", "60000", 0, 3, false},
    {"collectorDown", "down", "60000", 0, 0, true},
    // The post hangs in its handshake; flush gives 0 at its deadline, and the process exit that
    // follows writes the bulk on the wire to the store.
    {"collectorSilent", "silent", "1500", 1, 0, true},
};

INSTANTIATE_TEST_SUITE_P(Collector, FlushTest, ::testing::ValuesIn(kFlushCases),
                         [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.name); });

// A host that returns from main without a flush: what was in memory reaches the store at process
// exit and the next start delivers it, each record once.
struct ExitCase {
    const char* name;
    const char* sleepMs;  // between the log calls and the return from main
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

class ExitTest : public CInterface, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitTest, RecordsLeftInMemoryAreStoredAndSentAtTheNextStart) {
    {
        SilentServer silent;  // nothing can be delivered in the first run
        EXPECT_EQ(run(L"capi_host", {"exit", key_, GetParam().sleepMs}, silent.url()), 0u);
    }
    EXPECT_TRUE(bodies(key_).empty());
    EXPECT_FALSE(listFiles(failedLogsFolder(key_)).empty()) << "nothing was stored at exit";

    EXPECT_EQ(run(L"capi_host", {"resend", key_}), 0u);
    EXPECT_EQ(bodies(key_), (std::multiset<std::string>{"exit-1", "exit-2", "exit-3", "second start"}));
    EXPECT_TRUE(listFiles(failedLogsFolder(key_)).empty());
}

const ExitCase kExitCases[] = {
    // Returns at once: the records are still pending, or the first bulk has just left.
    {"atOnce", "0"},
    // The bulk is on the wire, its post hanging, when the process ends.
    {"duringPost", "1500"},
};

INSTANTIATE_TEST_SUITE_P(Exit, ExitTest, ::testing::ValuesIn(kExitCases),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });

// The modes every host language implements, run by the C host and by the Rust host.
class HostLanguage : public CInterface, public ::testing::WithParamInterface<const char*> {
protected:
    void SetUp() override {
        CInterface::SetUp();
#ifndef GORSE_RUST_HOST
        if (std::string(GetParam()) == "rust_host") GTEST_SKIP() << "configured with -DGORSE_RUST_HOST=OFF";
#endif
    }
    std::wstring host() const { return widen(GetParam()); }
    std::map<std::string, Json::Value> byBody(const std::string& key) {
        std::map<std::string, Json::Value> out;
        for (const Json::Value& r : records(key)) out[r["body"].asString()] = r;
        return out;
    }
};

const std::string kGreeting = "Gr\xc3\xbc\xc3\x9f" "e \xe7\x94\xa8\xe6\x88\xb7";  // Grüße 用户
const std::string kReplacement = "\xef\xbf\xbd";                                  // U+FFFD

TEST_P(HostLanguage, Utf8TextsArriveAsWritten) {
    ASSERT_EQ(run(host(), {"utf8", key_}), 0u);
    std::map<std::string, Json::Value> got = byBody(key_);
    ASSERT_EQ(got.size(), 2u);
    const std::string message = kGreeting + " \xf0\x9f\x98\x80";
    ASSERT_EQ(got.count(message), 1u);
    const Json::Value& r = got[message];
    EXPECT_EQ(r["UserID"].asString(), "J\xc3\xbcrgen \xe7\x94\xa8\xe6\x88\xb7");
    EXPECT_EQ(r["team"].asString(), kGreeting);
    EXPECT_EQ(r["word"].asString(), kGreeting);
    // An ill-formed byte becomes U+FFFD; the text around it stays.
    EXPECT_EQ(r["bad"].asString(), "a" + kReplacement + "b");
    EXPECT_EQ(got.count("bad " + kReplacement + " byte"), 1u);
}

// gorse_shutdown's answer against a collector that answers, a port that refuses (the records go to
// the store), and the same port with a store that cannot be written (a file stands where the
// failedlogs folder should be). Every case also checks the calls after the shutdown.
struct ShutdownCase {
    const char* name;
    bool collectorUp;
    bool storeBlocked;
    DWORD exitCode;  // 0: shutdown gave 1
    size_t delivered;
    bool stored;
};

TEST_P(HostLanguage, ShutdownAnswersWhetherEveryRecordWasDeliveredOrStored) {
    const ShutdownCase cases[] = {
        {"up", true, false, 0, 3, false},
        {"down", false, false, 0, 0, true},
        {"storeBlocked", false, true, 1, 0, false},
    };
    for (const ShutdownCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = key_ + "-" + c.name;
        const std::wstring store = failedLogsFolder(key);
        const std::wstring project = store.substr(0, store.rfind(L'\\'));
        if (c.storeBlocked) {
            CreateDirectoryW(project.substr(0, project.rfind(L'\\')).c_str(), nullptr);
            CreateDirectoryW(project.c_str(), nullptr);
            HANDLE blocker = CreateFileW(store.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(blocker, INVALID_HANDLE_VALUE);
            CloseHandle(blocker);
        }
        EXPECT_EQ(run(host(), {"shutdown", key, "60000"}, c.collectorUp ? "" : "https://localhost:1"), c.exitCode);
        std::multiset<std::string> got = bodies(key);
        EXPECT_EQ(got.size(), c.delivered);
        EXPECT_EQ(got.count("after shutdown"), 0u);
        if (c.storeBlocked) {
            EXPECT_TRUE(DeleteFileW(store.c_str()));
        } else {
            EXPECT_EQ(!listFiles(store).empty(), c.stored);
            emptyFolder(store);
        }
    }
}

TEST_P(HostLanguage, EachConfigurationErrorNamesItsCause) {
    ASSERT_EQ(run(host(), {"errors", key_}), 0u);
    std::vector<Json::Value> got = records(key_);
    ASSERT_EQ(got.size(), 1u);
    // gorse_version() is the version every record carries.
    EXPECT_FALSE(got[0]["SdkVersion"].asString().empty());
    EXPECT_EQ(got[0]["body"].asString(), got[0]["SdkVersion"].asString());
}

// Records logged between the configuration and gorse_initialize carry the project that
// initialization accepted (they are built on the sender, after it).
TEST_P(HostLanguage, RecordLoggedBeforeInitializationCarriesTheProject) {
    ASSERT_EQ(run(host(), {"preinit", key_}), 0u);
    std::map<std::string, Json::Value> got = byBody(key_);
    ASSERT_EQ(got.size(), 2u);
    for (const char* body : {"before initialization", "after initialization"}) {
        SCOPED_TRACE(body);
        EXPECT_EQ(got[body]["projectName"].asString(), key_);
        EXPECT_EQ(got[body]["projectVersion"].asString(), "3.0.0.1");
    }
}

INSTANTIATE_TEST_SUITE_P(Host, HostLanguage, ::testing::Values("capi_host", "rust_host"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "capi_host" ? std::string("C") : std::string("Rust");
                         });

}  // namespace
