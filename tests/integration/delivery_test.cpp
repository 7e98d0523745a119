// End-to-end delivery: a host that links GorseLogger.dll initializes it against the development
// collector, logs, and the collector tells what arrived. CTest runs each test in a process of its
// own, so each starts with a fresh library.
#include <gtest/gtest.h>

#include <windows.h>

#include <GorseLogger.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "integration/integration_support.h"
#include "support/child_process.h"
#include "support/collector_client.h"
#include "support/test_files.h"

using namespace gorse::logger;
using namespace gorse::test;
using gorse_test::ChildProcess;
using gorse_test::emptyFolder;
using gorse_test::listFiles;
using gorse_test::makeFolders;
using gorse_test::programFolder;
using gorse_test::readBytes;
using gorse_test::writeBytes;

namespace {

class Delivery : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(collector_.configured()) << "GORSE_TEST_CONTROL_URL is not set";
        key_ = uniqueProjectKey("it", ::testing::UnitTest::GetInstance()->current_test_info()->name());
        folder_ = failedLogsFolder(key_);
    }
    void TearDown() override {
        collector_.setListening(true);
        shutDownLogger();
        emptyFolder(folder_);
    }

    Json::Value records(const std::string& type = "") { return collector_.records(key_, type); }
    std::vector<std::string> bodies(const std::string& type = "NORMAL") {
        std::vector<std::string> out;
        for (const Json::Value& r : records(type)) out.push_back(r["body"].asString());
        return out;
    }
    bool waitForRecords(size_t n, const std::string& type = "NORMAL") {
        return waitUntil([&] { return bodies(type).size() >= n; });
    }
    // Bodies of the log posts whose text holds `marker`.
    std::vector<std::string> postsContaining(const std::string& marker) {
        std::vector<std::string> out;
        for (const Json::Value& r : collector_.requests()) {
            std::string body = r["body"].asString();
            if (r["path"].asString() == "/v2/log" && body.find(marker) != std::string::npos) out.push_back(body);
        }
        return out;
    }
    size_t storedBulks() { return listFiles(folder_).size(); }

    CollectorClient collector_;
    std::string key_;
    std::wstring folder_;
};

// The record texts of a bulk body, checked against the framing "[" rec "\n" "," rec "\n" "]":
// empty when the body does not have it.
std::vector<std::string> splitBulk(const std::string& body) {
    std::vector<std::string> parts;
    if (body.size() < 4 || body.compare(0, 2, "[{") != 0 || body.compare(body.size() - 3, 3, "}\n]") != 0) {
        return parts;
    }
    std::string inner = body.substr(1, body.size() - 3);  // without "[" and "\n]"
    size_t start = 0;
    for (size_t at = inner.find("}\n,{"); at != std::string::npos; at = inner.find("}\n,{", start)) {
        parts.push_back(inner.substr(start, at + 1 - start));
        start = at + 3;
    }
    parts.push_back(inner.substr(start));
    return parts;
}

}  // namespace

TEST_F(Delivery, RecordsLoggedBeforeInitializationArriveInOneBulkAfterIt) {
    GorseLogger* logger = GetGorseLogger();
    for (int i = 0; i < 5; ++i) logger->info((key_ + " early " + std::to_string(i)).c_str());
    Sleep(100);
    EXPECT_TRUE(postsContaining(key_).empty()) << "nothing leaves before initialization";

    ASSERT_TRUE(logger->initialize(configure(key_)));
    ASSERT_TRUE(waitUntil([&] { return !postsContaining(key_ + " early").empty(); }));
    std::vector<std::string> posts = postsContaining(key_ + " early");
    ASSERT_EQ(posts.size(), 1u);
    for (int i = 0; i < 5; ++i) EXPECT_NE(posts[0].find(key_ + " early " + std::to_string(i)), std::string::npos);
    EXPECT_EQ(splitBulk(posts[0]).size(), 5u);
}

TEST_F(Delivery, RecordsLoggedDuringOnePostLeaveTogetherInTheExactFraming) {
    GorseLogger* logger = GetGorseLogger();
    ASSERT_TRUE(logger->initialize(configure(key_)));
    // The next log post is answered late; records logged meanwhile wait for the following pass.
    ScriptedAnswer slow;
    slow.delayMs = 1500;
    slow.path = "/v2/log";
    ASSERT_TRUE(collector_.script(slow));
    logger->info((key_ + " first").c_str());
    ASSERT_TRUE(waitUntil([&] { return !postsContaining(key_ + " first").empty(); }));
    for (const char* word : {" one", " two", " three"}) logger->info((key_ + word).c_str());

    ASSERT_TRUE(waitUntil([&] { return !postsContaining(key_ + " one").empty(); }));
    std::vector<std::string> posts = postsContaining(key_ + " one");
    ASSERT_EQ(posts.size(), 1u);
    const std::string& body = posts[0];
    std::vector<std::string> parts = splitBulk(body);
    ASSERT_EQ(parts.size(), 3u) << body;
    EXPECT_EQ("[" + parts[0] + "\n," + parts[1] + "\n," + parts[2] + "\n]", body);
    const char* expected[] = {" one", " two", " three"};
    for (size_t i = 0; i < 3; ++i) {
        Json::Value record = parseJson(parts[i]);
        ASSERT_TRUE(record.isObject()) << parts[i];
        EXPECT_EQ(record["body"].asString(), key_ + expected[i]);
    }
}

TEST_F(Delivery, HandlerNameNeverArrives) {
    GorseLogger* logger = GetGorseLogger();
    ASSERT_TRUE(logger->initialize(configure(key_)));
    GorseLoggerUserFields fields;
    fields.getMap()["handlerName"] = L"internal";
    fields.getMap()["kept"] = L"yes";
    logger->info("with fields", &fields);
    ASSERT_TRUE(waitForRecords(1));
    Json::Value record = records("NORMAL")[0]["record"];
    EXPECT_FALSE(record.isMember("handlerName"));
    EXPECT_EQ(record["kept"].asString(), "yes");
}

TEST_F(Delivery, CollectorDownStoresOneBulkPerPassAndRecoveryBringsEachBack) {
    ASSERT_TRUE(collector_.setListening(false));
    GorseLogger* logger = GetGorseLogger();
    ASSERT_TRUE(logger->initialize(configure(key_)));
    for (int i = 1; i <= 3; ++i) {
        logger->info((key_ + " offline " + std::to_string(i)).c_str());
        ASSERT_TRUE(waitUntil([&] { return storedBulks() >= static_cast<size_t>(i); }));
    }
    std::vector<std::wstring> stored = listFiles(folder_);
    ASSERT_EQ(stored.size(), 3u);
    for (const std::wstring& name : stored) {
        ASSERT_EQ(name.size(), 13u + 1u + 36u) << std::string(name.begin(), name.end());
        EXPECT_EQ(name.find_first_not_of(L"0123456789"), 13u);
        EXPECT_EQ(name[13], L'_');
        std::string content = readBytes(folder_ + L"\\" + name, "");
        EXPECT_NE(content.find("}\r\n]"), std::string::npos) << "line feeds are stored as CR LF";
    }

    ASSERT_TRUE(collector_.setListening(true));
    logger->info((key_ + " online").c_str());
    ASSERT_TRUE(waitForRecords(4));
    ASSERT_TRUE(waitUntil([&] { return storedBulks() == 0; }));
    std::vector<std::string> arrived = bodies();
    std::multiset<std::string> counted(arrived.begin(), arrived.end());
    EXPECT_EQ(arrived.size(), 4u);
    for (const char* suffix : {" offline 1", " offline 2", " offline 3", " online"}) {
        EXPECT_EQ(counted.count(key_ + suffix), 1u) << suffix;
    }
    EXPECT_EQ(arrived[0], key_ + " online") << "stored bulks come back only after a delivery";
}

TEST_F(Delivery, TheFailedBulkThatWouldBeThe2049thIsDropped) {
    // 2047 bulks from an earlier run, made directly.
    ASSERT_TRUE(makeFolders(folder_));
    for (int i = 0; i < 2047; ++i) {
        ASSERT_TRUE(writeBytes(
            folder_ + L"\\" + std::to_wstring(1000000000000LL + i) + L"_earlier-" + std::to_wstring(i), "[]"));
    }
    GorseLogger* logger = GetGorseLogger();
    ASSERT_TRUE(logger->initialize(configure(key_)));
    ScriptedAnswer refused;
    refused.status = 503;
    refused.path = "/v2/log";
    ASSERT_TRUE(collector_.script(std::vector<ScriptedAnswer>{refused, refused}));

    logger->info((key_ + " 2048th").c_str());
    ASSERT_TRUE(waitUntil([&] { return storedBulks() == 2048; }));
    logger->info((key_ + " 2049th").c_str());
    ASSERT_TRUE(waitUntil([&] { return !postsContaining(key_ + " 2049th").empty(); }));
    // Stopping waits for the pass that posts, so the refused bulk has been filed afterwards.
    shutDownLogger();

    std::vector<std::wstring> names = listFiles(folder_);
    EXPECT_EQ(names.size(), 2048u);
    int holding2048th = 0;
    for (const std::wstring& name : names) {
        if (name.find(L"_earlier-") != std::wstring::npos) continue;
        std::string content = readBytes(folder_ + L"\\" + name, "");
        EXPECT_EQ(content.find(key_ + " 2049th"), std::string::npos) << "the 2049th was stored";
        if (content.find(key_ + " 2048th") != std::string::npos) ++holding2048th;
    }
    EXPECT_EQ(holding2048th, 1);
}

TEST_F(Delivery, ReloadDeletesAMalformedNameAndLeavesANameWithoutUnderscore) {
    GorseLogger* logger = GetGorseLogger();
    ASSERT_TRUE(logger->initialize(configure(key_)));
    ASSERT_TRUE(makeFolders(folder_));
    ASSERT_TRUE(writeBytes(folder_ + L"\\abc_x", "[]"));
    logger->info((key_ + " one").c_str());
    ASSERT_TRUE(waitForRecords(1));
    ASSERT_TRUE(waitUntil([&] { return storedBulks() == 0; })) << "abc_x was not deleted";

    ASSERT_TRUE(writeBytes(folder_ + L"\\abc", "[]"));
    logger->info((key_ + " two").c_str());
    logger->info((key_ + " three").c_str());
    ASSERT_TRUE(waitForRecords(3));
    shutDownLogger();
    EXPECT_EQ(listFiles(folder_), std::vector<std::wstring>{L"abc"});
}

TEST_F(Delivery, TwoStartsMakeOneSenderThread) {
    EXPECT_EQ(threadsStartedInLibrary(), 0);
    ASSERT_TRUE(GetGorseLogger()->initialize(configure(key_)));
    // Each network exchange runs on a short-lived worker thread of its own (the settings fetch
    // right after initialization, for one): wait for those to end, then only the sender is left.
    EXPECT_TRUE(waitUntil([] { return threadsStartedInLibrary() == 1; })) << threadsStartedInLibrary();

    GorseLogger second;  // a logger object of its own runs the whole initialization again
    ASSERT_TRUE(second.initialize(configure(key_)));
    EXPECT_TRUE(waitUntil([] { return threadsStartedInLibrary() == 1; })) << threadsStartedInLibrary();
    second.info((key_ + " via second").c_str());
    ASSERT_TRUE(waitForRecords(1));
}

TEST_F(Delivery, ZoneThreeFailsThenZoneTwoSucceeds) {
    GorseLogger* logger = GetGorseLogger();
    SetLastError(0);
    EXPECT_FALSE(logger->initialize(configure(key_, "1.0.0.1", 3)));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(threadsStartedInLibrary(), 0);
    logger->info((key_ + " waiting").c_str());

    ASSERT_TRUE(logger->initialize(configure(key_, "1.0.0.1", 2)));
    // Logged before the project key was known, the record names no project.
    EXPECT_TRUE(waitUntil([&] { return postsContaining(key_ + " waiting").size() == 1; }));
}

namespace {

const wchar_t kSwitchKey[] = L"Software\\Rimu\\RimuCloudSDK";

bool setSwitch(DWORD type, const void* data, DWORD size) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kSwitchKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr) != 0) {
        return false;
    }
    bool ok = RegSetValueExW(key, L"EnableLogging", 0, type, static_cast<const BYTE*>(data), size) == 0;
    RegCloseKey(key);
    return ok;
}

void clearSwitch() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSwitchKey, 0, KEY_SET_VALUE, &key) != 0) return;
    RegDeleteValueW(key, L"EnableLogging");
    RegCloseKey(key);
}

std::wstring debugLogPath() {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    return std::wstring(temp) + L"vantor\\log\\reveridazi-vozidod-ivo.rad";
}

}  // namespace

TEST_F(Delivery, RegistrySwitchReadAtInitializationTurnsTheDebugLogOn) {
    const DWORD zero = 0;
    const DWORD one = 1;
    const wchar_t text[] = L"1";
    struct Case {
        const char* label;
        DWORD type;
        const void* data;
        DWORD size;
        bool on;
    };
    const Case cases[] = {
        {"missing", REG_NONE, nullptr, 0, false},
        {"REG_DWORD 0", REG_DWORD, &zero, sizeof(zero), false},
        {"REG_SZ 1", REG_SZ, text, sizeof(text), false},
        {"REG_DWORD 1", REG_DWORD, &one, sizeof(one), true},
    };
    ASSERT_TRUE(collector_.setListening(false));
    for (const Case& c : cases) {
        clearSwitch();
        if (c.data != nullptr) {
            ASSERT_TRUE(setSwitch(c.type, c.data, c.size)) << c.label;
        }
        // Every logger object runs the whole initialization, the registry read included.
        GorseLogger logger;
        ASSERT_TRUE(logger.initialize(configure(key_))) << c.label;
        const size_t before = readBytes(debugLogPath(), "").size();
        const size_t stored = storedBulks();
        logger.info((key_ + " " + c.label).c_str());
        ASSERT_TRUE(waitUntil([&] { return storedBulks() > stored; })) << c.label;
        EXPECT_EQ(readBytes(debugLogPath(), "").size() > before, c.on) << c.label;
    }
    clearSwitch();
}

class SessionLog : public Delivery, public ::testing::WithParamInterface<bool> {};

TEST_P(SessionLog, SentOnceOnlyWithCrashReporting) {
    const bool crashReporting = GetParam();
    GorseLogger* logger = GetGorseLogger();
    ASSERT_TRUE(logger->initialize(configure(key_, "1.0.0.1", 1, crashReporting)));
    logger->info((key_ + " after").c_str());
    ASSERT_TRUE(waitForRecords(1));
    shutDownLogger();

    Json::Value sessions = records("SESSION");
    ASSERT_EQ(sessions.size(), crashReporting ? 1u : 0u);
    if (crashReporting) {
        const Json::Value& session = sessions[0]["record"];
        EXPECT_EQ(session["logLevel"].asString(), "NONE");
        EXPECT_EQ(session["body"].asString(), "SESSION");
        EXPECT_EQ(session["DeviceModel"].asString(), "Windows(PC)");
        EXPECT_EQ(session["SessionID"], records("NORMAL")[0]["record"]["SessionID"]);
    }
}

INSTANTIATE_TEST_SUITE_P(CrashReporting, SessionLog, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Enabled" : "Disabled");
                         });

TEST_F(Delivery, LevelFilterFromTheSettingsServerDropsLowerLevels) {
    ASSERT_TRUE(collector_.putSettings(key_, R"({"status":200,"result":{
        "log":{"enable":true},"session":{"enable":true},"crash":{"enable":true},
        "filter":{"logLevelFilter":{"enable":true,"logLevel":"WARN"},
                  "logTypeFilter":{"enable":false,"logType":[]},
                  "logDuplicateFilter":{"enable":false,"expiredTime":2}}}})"));
    GorseLogger* logger = GetGorseLogger();
    ASSERT_TRUE(logger->initialize(configure(key_)));
    logger->debug("debug");
    logger->info("info");
    logger->warn("warn");
    logger->error("error");
    logger->fatal("fatal");
    shutDownLogger();
    ASSERT_TRUE(waitForRecords(3));
    std::vector<std::string> levels;
    for (const Json::Value& r : records("NORMAL")) levels.push_back(r["level"].asString());
    std::sort(levels.begin(), levels.end());
    EXPECT_EQ(levels, (std::vector<std::string>{"ERROR", "FATAL", "WARN"}));
}

namespace {

// Runs the host program to its end: its exit code; -1 when it could not start or did not end
// within limitMs (it is then ended).
int runHost(const std::string& arguments, DWORD limitMs = 120000) {
    std::wstring line =
        L"\"" + programFolder() + L"\\integration_host.exe\" " + std::wstring(arguments.begin(), arguments.end());
    ChildProcess host;
    if (!host.start(std::wstring(), line)) return -1;
    if (!host.wait(limitMs)) {
        host.terminate(1);
        host.wait(10000);
        return -1;
    }
    return static_cast<int>(host.exitCode());
}

}  // namespace

TEST_F(Delivery, UsageLogOncePerVersionInProductionOnly) {
    struct Start {
        const char* version;
        int zone;
        size_t usageLogsAfter;
    };
    const Start starts[] = {
        {"5.0.0.1", 0, 0},  // alpha: none, but the version counts as seen
        {"5.0.0.1", 2, 0},  // so production with the same version sends none either
        {"5.0.0.2", 1, 0},  // beta
        {"5.0.0.3", 2, 1},  // a new version in production
        {"5.0.0.3", 2, 1},  // the same again: none
        {"5.0.0.2", 2, 2},  // any change counts, a downgrade included
    };
    auto usageLogs = [&] {
        Json::Value mine(Json::arrayValue);
        for (const Json::Value& r : collector_.records(GORSE_USAGE_PROJECT_KEY, "sdk-audit")) {
            if (r["record"]["appID"].asString() == key_) mine.append(r["record"]);
        }
        return mine;
    };
    for (const Start& start : starts) {
        std::string arguments = "usage " + key_ + " " + start.version + " " + std::to_string(start.zone);
        ASSERT_EQ(runHost(arguments), 0) << arguments;
        EXPECT_EQ(usageLogs().size(), start.usageLogsAfter) << arguments;
    }
    Json::Value first = usageLogs()[0];
    EXPECT_EQ(first["logSource"].asString(), "real");
    EXPECT_EQ(first["projectName"].asString(), GORSE_USAGE_PROJECT_KEY);
    EXPECT_EQ(first["projectVersion"].asString(), "1.0.0.5");
    EXPECT_EQ(first["appVersion"].asString(), "5.0.0.3");
    EXPECT_EQ(first["appName"].asString(), "Gorse Integration Host");
    EXPECT_EQ(first["body"].asString(), "[Windows] Rimu Cloud SDK(windows) usage log.");
}

// A host that returns from main while its sender is somewhere in a round (absorbing, filtering,
// writing JSON, or inside a post the collector holds): the next start delivers every record it
// took in. Delivery at exit is at least once, so a record may arrive twice, never not at all.
struct ExitCase {
    const char* name;
    int count;
    const char* when;
    bool collectorHolds;  // the collector holds the post open past the exit
    bool collectorDown;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class ExitMidRound : public Delivery, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(ExitMidRound, TheNextStartDeliversEveryRecord) {
    const ExitCase& c = GetParam();
    // A plain key: the host programs find the store folder by the key as written, and a
    // parameterised test's name holds a '/'.
    key_ = uniqueProjectKey("it", std::string("exit-") + c.name);
    folder_ = failedLogsFolder(key_);
    if (c.collectorDown) {
        ASSERT_TRUE(collector_.setListening(false));
    }
    if (c.collectorHolds) {
        ScriptedAnswer held;
        held.path = "/v2/log";
        held.delayMs = 3000;
        ASSERT_TRUE(collector_.script(held));
    }
    ASSERT_EQ(runHost("exit " + key_ + " " + std::to_string(c.count) + " " + c.when), 0);
    ASSERT_TRUE(collector_.setListening(true));
    ASSERT_EQ(runHost("log " + key_ + " 1.0.0.1 1 \"" + key_ + " next\" drain"), 0);
    ASSERT_TRUE(waitUntil([&] { return storedBulks() == 0; }));
    std::set<std::string> arrived;
    for (const std::string& body : bodies()) arrived.insert(body);
    std::vector<int> missing;
    for (int i = 0; i < c.count; ++i) {
        if (arrived.count(key_ + " exit " + std::to_string(i)) == 0) missing.push_back(i);
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << (missing.empty() ? -1 : missing.front());
}

// The exit that comes while the library's threads are starting (the settings fetch and the first
// post begin right after initialize): the exit ends them wherever they are, perhaps inside the
// threads library or the runtime holding a lock, and what the library does at exit must not wait
// for any such lock. One exit met such a hang about one time in seven here, ten in a row about one
// run in two: twenty-four in a row.
TEST_F(Delivery, HostsExitingRightAfterTheirFirstCallEndAndTheirRecordsArrive) {
    key_ = uniqueProjectKey("it", "exit-at-start");
    folder_ = failedLogsFolder(key_);
    constexpr int kExits = 24;
    for (int i = 0; i < kExits; ++i) {
        ASSERT_EQ(runHost("exit " + key_ + " 1 now", 30000), 0) << "exit " << i << " did not end";
    }
    ASSERT_EQ(runHost("log " + key_ + " 1.0.0.1 1 \"" + key_ + " next\" drain"), 0);
    ASSERT_TRUE(waitUntil([&] { return storedBulks() == 0; }));
    // Each host's one record, "<key> exit 0": all of them arrived (one stored at exit and sent by a
    // later start, or posted before the exit).
    size_t arrived = 0;
    for (const std::string& body : bodies()) arrived += body == key_ + " exit 0" ? 1 : 0;
    EXPECT_GE(arrived, static_cast<size_t>(kExits));
}

INSTANTIATE_TEST_SUITE_P(Moments, ExitMidRound,
                         ::testing::Values(ExitCase{"OneRecordAtOnce", 1, "now", false, false},
                                           ExitCase{"ManyWhileAbsorbing", 20000, "now", false, false},
                                           ExitCase{"ManyCollectorDown", 20000, "now", false, true},
                                           ExitCase{"InsideAHeldPost", 3000, "later", true, false}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) { return std::string(info.param.name); });
