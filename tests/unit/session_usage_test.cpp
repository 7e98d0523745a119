/*
 * Checks the usage log, which sendUsageLogIfNewVersion puts on the usage queue singleton. The
 * tests check which fields the record carries and that it goes out once per application version,
 * but only in zone 2. The same version is remembered through "appversion.db" in the host project
 * folder. A last test checks that sendSessionLog puts one record with session fields on the
 * ordinary log queue.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipeline/session_usage.h"
#include "record/identity.h"
#include "record/log_record.h"
#include "pipeline/log_queue.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/storage.h"

using namespace gorse::logger;

namespace {

// Each test uses an application key of its own, so "appversion.db" starts absent.
class UsageLog : public ::testing::Test {
protected:
    void SetUp() override {
        // The key is built from the running test's name, so every test gets its own project folder
        // and stored version.
        appKey_ = std::string("unit-usage-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::wstring folder;
        ASSERT_TRUE(getProjectFolder(appKey_, folder));
        // The result is ignored: a missing file already means that no version has been recorded.
        DeleteFileW((folder + L"\\appversion.db").c_str());
        // The queue is a process-wide singleton, so records left by earlier tests are drained
        // before this test counts anything.
        queue().takePending();
        configure("2.0.0.1", 2);
    }
    static GorseLoggerUsageLogQueue& queue() { return GorseLoggerUsageLogQueue::getInstance(); }
    void configure(const std::string& version, int zone) {
        queue().setHostProjectKey(appKey_);
        // The host key chooses the folder that holds the stored version. The record's project
        // comes from usageProjectKey() with the given version and zone.
        queue().setProject(usageProjectKey(), version, zone);
    }
    std::vector<LogRecord> sendAndTake() {
        sendUsageLogIfNewVersion(queue(), kUsageLogType, kUsageLogBody);
        return queue().takePending();
    }
    std::string appKey_;
};

}  // namespace

TEST_F(UsageLog, RecordCarriesTheUsageFieldsAndNoOrdinaryOnes) {
    std::vector<LogRecord> sent = sendAndTake();
    ASSERT_EQ(sent.size(), 1u);
    const LogRecord& r = sent[0];
    // Only these fields are fixed: machine-dependent ones are checked afterwards for presence
    // alone.
    const std::pair<const char*, std::wstring> expected[] = {
        {"logType", L"sdk-audit"},
        {"logSource", L"real"},
        {"logLevel", L"INFO"},
        {"body", L"[Windows] Rimu Cloud SDK(windows) usage log."},
        {"logVersion", L"v2"},
        {"projectName", L"3HQRZkTVbNcPzmea"},
        {"projectVersion", L"1.0.0.5"},
        {"appID", std::wstring(appKey_.begin(), appKey_.end())},
        {"appName", L""},  // the test program has no version resource
        {"appVersion", L"2.0.0.1"},
        {"sdkFunction", L"vantor"},
        {"os", L"Windows"},
    };
    for (const auto& field : expected) {
        auto it = r.find(field.first);
        ASSERT_NE(it, r.end()) << field.first;
        EXPECT_EQ(it->second, field.second) << field.first;
    }
    // The session ID must equal sessionId() widened byte by byte, which holds for ASCII text.
    EXPECT_EQ(r.at("sessionID"), std::wstring(sessionId().begin(), sessionId().end()));
    for (const char* key : {"osVersion", "deviceID", "countryCode"}) EXPECT_FALSE(r.at(key).empty()) << key;
    // These capitalized keys belong to ordinary records, as the session test shows, and must not
    // appear in a usage record.
    for (const char* key : {"UserID", "DeviceID", "Platform", "SessionID", "host"}) EXPECT_EQ(r.count(key), 0u) << key;
}

TEST_F(UsageLog, SentOncePerVersionIncludingDowngrades) {
    EXPECT_EQ(sendAndTake().size(), 1u);
    EXPECT_EQ(sendAndTake().size(), 0u);
    configure("2.0.0.2", 2);
    EXPECT_EQ(sendAndTake().size(), 1u);
    configure("2.0.0.1", 2);
    EXPECT_EQ(sendAndTake().size(), 1u);
}

// In zones 0 and 1 nothing is sent, yet the version is still stored. Switching to zone 2 with that
// same version then finds it already recorded and sends nothing.
TEST_F(UsageLog, AlphaAndBetaSendNothingButRecordTheVersion) {
    for (int zone : {0, 1}) {
        configure("3.0." + std::to_string(zone), zone);
        EXPECT_EQ(sendAndTake().size(), 0u) << zone;
        configure("3.0." + std::to_string(zone), 2);
        EXPECT_EQ(sendAndTake().size(), 0u) << "same version in production after zone " << zone;
    }
}

TEST(SessionLog, GoesThroughTheLogQueueWithSessionFields) {
    GorseLoggerLogQueue& queue = GorseLoggerLogQueue::getInstance();
    queue.setProject("unit-session", "4.5.6", 2);
    // The identity project is set to match the queue's project, and the record's projectName is
    // checked against it.
    setIdentityProject("unit-session", "4.5.6", 2, "");
    queue.takePending();
    sendSessionLog();
    std::vector<LogRecord> pending = queue.takePending();
    ASSERT_EQ(pending.size(), 1u);
    const LogRecord& r = pending[0];
    EXPECT_EQ(r.at("logType"), L"SESSION");
    EXPECT_EQ(r.at("logLevel"), L"NONE");
    EXPECT_EQ(r.at("body"), L"SESSION");
    EXPECT_EQ(r.at("DeviceModel"), L"Windows(PC)");
    EXPECT_FALSE(r.at("CountryCode").empty());
    EXPECT_EQ(r.at("projectName"), L"unit-session");
    EXPECT_EQ(r.at("SessionID"), std::wstring(sessionId().begin(), sessionId().end()));
}
