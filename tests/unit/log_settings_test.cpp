// Reading settings documents into LogSettings, and publishing LogSettings to concurrent readers.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "record/log_record.h"
#include "record/log_settings.h"
#include "pipeline/remote_settings.h"
#include "support/settings_text.h"

namespace gorse {
namespace logger {
namespace {

using gorse_test::describe;

// One table row: the test name, the document text, the expected return value, and the expected
// describe() of the settings after parsing.
struct ParseCase {
    const char* name;
    std::string document;
    bool applied;
    const char* expected;  // describe() of the result, starting from defaults
};

// Shown by CTest after the test name.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Each row starts from a default LogSettings, so a refused document must leave exactly kDefaults.
TEST_P(ParseTest, ReadsByTheReadingRules) {
    const ParseCase& c = GetParam();
    LogSettings s;
    EXPECT_EQ(parseRemoteSettings(s, c.document), c.applied);
    EXPECT_EQ(describe(s), c.expected);
}

// describe() of a default LogSettings: all three switches on, every filter off, level 2, expiry 2.
const char kDefaults[] = "log=1 session=1 crash=1 levelFilter=0 typeFilter=0 dupFilter=0 level=2 types=[] expired=2";
// What an accepted document that sets nothing yields: switches off, level 5, expiry 0. Defaults
// are not kept for members the document omits.
const char kAllOff[] = "log=0 session=0 crash=0 levelFilter=0 typeFilter=0 dupFilter=0 level=5 types=[] expired=0";

// Accepted documents set every member, and omitted members take the kAllOff values. FATAL reads as
// 4 and DEBUG as 0. A lowercase or empty level name reads as 5. A numeric enable counts as a
// boolean, while a text enable refuses the document. The whole document is refused on any wrong
// type, even one after members that had already been read.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseTest,
    ::testing::Values(
        ParseCase{"Full",
                  R"({"status":200,"result":{"log":{"enable":false},"session":{"enable":true},)"
                  R"("crash":{"enable":true},"networkinsights":{"enable":true},"filter":{)"
                  R"("logLevelFilter":{"enable":true,"logLevel":"FATAL"},)"
                  R"("logTypeFilter":{"enable":true,"logType":["SESSION","NORMAL","CRASH"]},)"
                  R"("logDuplicateFilter":{"enable":true,"expiredTime":30}}}})",
                  true,
                  "log=0 session=1 crash=1 levelFilter=1 typeFilter=1 dupFilter=1 level=4 "
                  "types=[SESSION,NORMAL,CRASH,] expired=30"},
        ParseCase{"DebugLevel", R"({"result":{"filter":{"logLevelFilter":{"logLevel":"DEBUG"}}}})", true,
                  "log=0 session=0 crash=0 levelFilter=0 typeFilter=0 dupFilter=0 level=0 types=[] expired=0"},
        ParseCase{"LowerCaseLevel", R"({"result":{"filter":{"logLevelFilter":{"logLevel":"warn"}}}})", true, kAllOff},
        ParseCase{"EmptyLevel", R"({"result":{"filter":{"logLevelFilter":{"logLevel":""}}}})", true, kAllOff},
        ParseCase{"NoFilter", R"({"status":200,"result":{"log":{"enable":true}}})", true,
                  "log=1 session=0 crash=0 levelFilter=0 typeFilter=0 dupFilter=0 level=5 types=[] expired=0"},
        ParseCase{"NoResult", R"({"status":200})", true, kAllOff}, ParseCase{"EmptyObject", "{}", true, kAllOff},
        ParseCase{"EnableAsNumber", R"({"result":{"log":{"enable":1}}})", true,
                  "log=1 session=0 crash=0 levelFilter=0 typeFilter=0 dupFilter=0 level=5 types=[] expired=0"},
        ParseCase{"LogTypeNotAnArray", R"({"result":{"filter":{"logTypeFilter":{"enable":true,"logType":"NORMAL"}}}})",
                  true, "log=0 session=0 crash=0 levelFilter=0 typeFilter=1 dupFilter=0 level=5 types=[] expired=0"},
        ParseCase{"StatusOfAnyType", R"({"status":"OK","result":{"log":{"enable":true}}})", true,
                  "log=1 session=0 crash=0 levelFilter=0 typeFilter=0 dupFilter=0 level=5 types=[] expired=0"},
        // Refused as a whole: nothing changes.
        ParseCase{"NotJson", "<html><body>502</body></html>", false, kDefaults},
        ParseCase{"EmptyText", "", false, kDefaults},
        ParseCase{"Truncated", R"({"result":{"log":{"enable":false})", false, kDefaults},
        ParseCase{"ResultIsAString", R"({"result":"none"})", false, kDefaults},
        ParseCase{"EnableAsText", R"({"result":{"log":{"enable":"false"}}})", false, kDefaults},
        ParseCase{"LateWrongTypeLeavesEarlierMembersAlone",
                  R"({"result":{"log":{"enable":false},"filter":{"logDuplicateFilter":{"expiredTime":"soon"}}}})",
                  false, kDefaults},
        ParseCase{"RootIsAnArray", R"([{"result":{}}])", false, kDefaults},
        ParseCase{"NestingBeyondTheReaderLimit", std::string(5000, '[') + std::string(5000, ']'), false, kDefaults}),
    [](const ::testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// Whether the collector takes gzipped bodies: only a document that says so turns it on, and a
// wrong type refuses the document like any other member's.
TEST(LogSettingsTest, GzipUploadIsOnOnlyWhereTheDocumentSaysSo) {
    // Only a boolean true enable turns gzip on. A missing member, false or an empty object leave
    // it off, and text refuses the document.
    struct Case {
        const char* document;
        bool applied;
        bool gzip;
    } cases[] = {
        {R"({"result":{"log":{"enable":true}}})", true, false},
        {R"({"result":{"gzipUpload":{"enable":true}}})", true, true},
        {R"({"result":{"gzipUpload":{"enable":false}}})", true, false},
        {R"({"result":{"gzipUpload":{}}})", true, false},
        {R"({"result":{"gzipUpload":{"enable":"yes"}}})", false, false},
    };
    for (const Case& c : cases) {
        LogSettings s;
        EXPECT_EQ(parseRemoteSettings(s, c.document), c.applied) << c.document;
        EXPECT_EQ(s.gzipUpload, c.gzip) << c.document;
    }
    // An older document fetched later turns it off again.
    LogSettings s;
    ASSERT_TRUE(parseRemoteSettings(s, R"({"result":{"gzipUpload":{"enable":true}}})"));
    // An accepted document without gzipUpload resets it to false, like any other omitted member.
    ASSERT_TRUE(parseRemoteSettings(s, R"({"result":{}})"));
    EXPECT_FALSE(s.gzipUpload);
}

// logTypes is appended to rather than reset, and duplicates are kept: {CRASH} plus [NORMAL, CRASH]
// gives CRASH, NORMAL, CRASH.
TEST(LogSettingsTest, LogTypesAreAppendedNotReplaced) {
    LogSettings s;
    s.logTypes = {"CRASH"};
    ASSERT_TRUE(parseRemoteSettings(s, R"({"result":{"filter":{"logTypeFilter":{"logType":["NORMAL","CRASH"]}}}})"));
    EXPECT_EQ(s.logTypes, (std::vector<std::string>{"CRASH", "NORMAL", "CRASH"}));
}

// These members come from configuration, not the document, so even "{}" leaves them as they were.
TEST(LogSettingsTest, DocumentLeavesProjectAndConfigurationSwitchesAlone) {
    LogSettings s;
    s.projectKey = "key";
    s.settingsUrl = "https://s/v2/key/logsconf";
    s.applyGDPR = true;
    s.crashSilenceMode = false;
    s.exposeExternalCrashReporterUI = true;
    ASSERT_TRUE(parseRemoteSettings(s, "{}"));
    EXPECT_EQ(s.projectKey, "key");
    EXPECT_EQ(s.settingsUrl, "https://s/v2/key/logsconf");
    EXPECT_TRUE(s.applyGDPR);
    EXPECT_FALSE(s.crashSilenceMode);
    EXPECT_TRUE(s.exposeExternalCrashReporterUI);
}

// True only when the named member is an object whose enable is boolean true. A missing member, a
// missing enable or a null parent give false. A non-boolean enable, or a parent that is not an
// object, throws Json::LogicError.
TEST(LogSettingsTest, ReadEnableFlag) {
    Json::Value object;
    Json::Reader().parse(R"({"on":{"enable":true},"off":{"enable":false},"bare":{},"text":{"enable":"yes"}})", object);
    EXPECT_TRUE(readEnableFlag(object, "on"));
    EXPECT_FALSE(readEnableFlag(object, "off"));
    EXPECT_FALSE(readEnableFlag(object, "bare"));
    EXPECT_FALSE(readEnableFlag(object, "missing"));
    EXPECT_FALSE(readEnableFlag(Json::Value(), "anything"));
    EXPECT_THROW(readEnableFlag(object, "text"), Json::LogicError);
    EXPECT_THROW(readEnableFlag(Json::Value("string"), "on"), Json::LogicError);
}

// Exact, case-sensitive match: mixed case, a leading space and the empty name all read as 5.
TEST(LogSettingsTest, LevelNames) {
    const char* names[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL", "NONE", "Warn", " WARN", ""};
    const int levels[] = {0, 1, 2, 3, 4, 5, 5, 5, 5};
    for (size_t i = 0; i < sizeof(levels) / sizeof(levels[0]); ++i) {
        EXPECT_EQ(levelFromName(names[i]), levels[i]) << names[i];
    }
}

class PublishedSettingsTest : public ::testing::Test {
protected:
    // Settings are published process-wide, so defaults are restored for the next test.
    void TearDown() override { LogSettings::publish(LogSettings()); }
};

// Each update applies its function to the currently published settings and publishes the result,
// so all four changes survive. logEnable keeps its default of true.
TEST_F(PublishedSettingsTest, UpdatesPublishWithoutLosingEachOther) {
    LogSettings::publish(LogSettings());
    LogSettings::update([](LogSettings& s) {
        s.projectKey = "proj";
        s.settingsUrl = "https://s/v2/proj/logsconf";
    });
    LogSettings::update([](LogSettings& s) { s.applyGDPR = true; });
    LogSettings::update([](LogSettings& s) { s.crashSilenceMode = false; });
    LogSettings::update([](LogSettings& s) { s.exposeExternalCrashReporterUI = true; });
    LogSettings s = *LogSettings::current();
    EXPECT_EQ(s.projectKey, "proj");
    EXPECT_EQ(s.settingsUrl, "https://s/v2/proj/logsconf");
    EXPECT_TRUE(s.applyGDPR);
    EXPECT_FALSE(s.crashSilenceMode);
    EXPECT_TRUE(s.exposeExternalCrashReporterUI);
    EXPECT_TRUE(s.logEnable);
}

// 4 writers each append 200 times. A final count of 800 shows no update was lost to a writer
// running at the same time.
TEST_F(PublishedSettingsTest, ConcurrentWritersKeepEveryChange) {
    LogSettings::publish(LogSettings());
    constexpr int kWriters = 4;
    constexpr int kEach = 200;
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([w] {
            for (int i = 0; i < kEach; ++i) {
                LogSettings::update([w](LogSettings& s) { s.logTypes.push_back(std::to_string(w)); });
            }
        });
    }
    for (std::thread& t : writers) t.join();
    EXPECT_EQ(LogSettings::current()->logTypes.size(), static_cast<size_t>(kWriters * kEach));
}

// A reader that runs the filters while initialization publishes new settings sees either the
// old or the new settings as a whole.
TEST_F(PublishedSettingsTest, ReadersNeverSeeAMixOfOldAndNew) {
    // second differs from first in the document members and in applyGDPR, so a mix of the two
    // would match neither fingerprint.
    LogSettings first;
    LogSettings second;
    ASSERT_TRUE(parseRemoteSettings(second, R"({"result":{"log":{"enable":false},"session":{"enable":false},)"
                                            R"("crash":{"enable":false},"filter":{)"
                                            R"("logLevelFilter":{"enable":true,"logLevel":"ERROR"},)"
                                            R"("logTypeFilter":{"enable":true,"logType":["NORMAL","CRASH"]},)"
                                            R"("logDuplicateFilter":{"enable":true,"expiredTime":9}}}})"));
    second.applyGDPR = true;
    const std::string a = describe(first) + std::to_string(first.applyGDPR);
    const std::string b = describe(second) + std::to_string(second.applyGDPR);
    ASSERT_NE(a, b);
    LogSettings::publish(first);

    std::atomic<bool> done(false);
    std::atomic<int> torn(0);
    std::atomic<int> reads(0);
    std::vector<std::thread> readers;
    for (int r = 0; r < 3; ++r) {
        readers.emplace_back([&] {
            while (!done.load()) {
                // The shared_ptr keeps this snapshot alive while the reader uses it, even if a
                // publish replaces it.
                std::shared_ptr<const LogSettings> s = LogSettings::current();
                std::string seen = describe(*s) + std::to_string(s->applyGDPR);
                if (seen != a && seen != b) ++torn;
                ++reads;
            }
        });
    }
    for (int i = 0; i < 2000; ++i) {
        // Whole-object assignments made through update, alternating between the two settings.
        LogSettings::update([&](LogSettings& s) { s = (i % 2 == 0) ? second : first; });
    }
    // Keep publishing until the readers have had a fair share of turns.
    for (int i = 0; reads.load() < 2000 && i < 100000; ++i) LogSettings::publish(i % 2 ? first : second);
    done = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace logger
}  // namespace gorse
