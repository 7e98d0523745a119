// The log path after the split between capture (host thread) and building (sender thread): the
// records built later must be the records the call would have built at once.
#include <gtest/gtest.h>

#include <GorseLogger.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "pipeline/capture.h"
#include "pipeline/delivery_stats.h"
#include "pipeline/log_queue.h"
#include "pipeline/log_sender.h"
#include "platform/device_info.h"
#include "platform/storage.h"
#include "platform/text_convert.h"
#include "record/identity.h"
#include "record/log_record.h"
#include "record/record_json.h"
#include "record_test_support.h"
#include "support/collector_client.h"

namespace gorse {
namespace logger {
namespace {

using testing::ScopedDefaultSettings;
using testing::ScopedTempRoot;

// Replaces every occurrence of from, resuming the search just past each inserted text, so a
// replacement that itself contains from is not rewritten again.
void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// Each test starts and ends with an empty pending queue, no user fields, no user id and the
// capture-project identity. The queue and identity are process-wide and would otherwise carry over
// between tests.
class CapturedLogs : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        GorseLoggerLogQueue::getInstance().takePending();
        clearIdentityUserFields();
        setIdentityUserId(L"");
        setIdentityProject("capture-project", "3.1.4.1", 2, "");
    }
    // Drains the pending records and serializes each with recordToJson, in queue order.
    static std::vector<std::string> pendingJson() {
        std::vector<std::string> out;
        for (const LogRecord& record : GorseLoggerLogQueue::getInstance().takePending()) {
            out.push_back(recordToJson(record));
        }
        return out;
    }
    // Expected texts name the per-machine values by placeholders.
    static std::string expand(std::string text) {
        replaceAll(text, "{device}", getDeviceId());
        replaceAll(text, "{platform}", getOsName());
        replaceAll(text, "{session}", sessionId());
        // The expected text gets a newline because it is compared with recordToJson output, which
        // ends with one.
        return text + "\n";
    }

    // Members are constructed before SetUp, so the temporary root and default settings are in
    // place before reset first runs.
    ScopedTempRoot temp;
    ScopedDefaultSettings defaults;
    GorseLogger& logger = *GorseLogger::GetInstance();
};

// The fields every record carries, in the sorted key order the serializer writes; the SDK version
// is expected to be 1.0.0.5.
const char kCommon[] =
    "\"DeviceID\":\"{device}\",\"Platform\":\"{platform}\",\"SdkVersion\":\"1.0.0.5\",\"SessionID\":\"{session}\"";

// One scenario: a sequence of calls and the exact records it must yield.
struct CallCase {
    const char* name;
    std::function<void(GorseLogger&)> calls;  // the calls, with whatever changes between them
    std::vector<std::string> json;            // exact JSON of each record, in order
};

TEST_F(CapturedLogs, CallsBecomeExactlyTheRecordsTheyMeantAtTheirMoment) {
    const std::string common = kCommon;
    // Keys sort by byte with capitals first, so the project fields follow body and logLevel, and
    // user fields land in their own sorted places.
    const std::string project = "\"logSource\":\"gorse-logger\",\"logType\":\"NORMAL\",\"logVersion\":\"v2\","
                                "\"projectName\":\"capture-project\",\"projectVersion\":\"3.1.4.1\"";
    const CallCase cases[] = {
        {"narrow info",
         [](GorseLogger& l) { l.info("hello"); },
         {"{" + common + ",\"body\":\"hello\",\"logLevel\":\"INFO\"," + project + "}"}},
        {"wide fatal, non-ASCII",
         [](GorseLogger& l) { l.fatal(L"caf\u00e9 \u4e2d"); },
         {"{" + common + ",\"body\":\"caf\xc3\xa9 \xe4\xb8\xad\",\"logLevel\":\"FATAL\"," + project + "}"}},
        {"user and fields of the moment of each call",
         [](GorseLogger& l) {
             // The user id and fields in force at each call belong to that call's record. Changes
             // made after the last call, like clearing the fields, reach no record.
             l.setUserId("first");
             l.addUserField("team", "red");
             l.warn("one");
             l.setUserId(L"second");
             l.removeUserField("team");
             // host is a reserved key, so it is stored as reserved_host.
             l.addUserField("host", "reserved key");
             l.error("two");
             l.clearUserFileds();
             l.setUserId("");
         },
         {"{" + common + ",\"UserID\":\"first\",\"body\":\"one\",\"logLevel\":\"WARN\"," + project +
              ",\"team\":\"red\"}",
          "{" + common + ",\"UserID\":\"second\",\"body\":\"two\",\"logLevel\":\"ERROR\"," + project +
              ",\"reserved_host\":\"reserved key\"}"}},
        {"per-call fields win over global ones and are copied at the call",
         [](GorseLogger& l) {
             l.addUserField("team", "global");
             // A per-call field overrides the global field of the same name. The clear and insert
             // after debug must not reach its record, which shows the fields are copied at the
             // call.
             GorseLoggerUserFields fields;
             fields.insert("team", "per call");
             fields.insert("extra", L"\u00e9");
             l.debug("three", &fields);
             fields.clear();
             fields.insert("late", "never seen");
         },
         {"{" + common + ",\"body\":\"three\",\"extra\":\"\xc3\xa9\",\"logLevel\":\"DEBUG\"," + project +
          ",\"team\":\"per call\"}"}},
    };
    for (const CallCase& c : cases) {
        // Reset runs before each case so one case's user id and fields do not leak into the next.
        reset();
        c.calls(logger);
        // Nothing is built until the sender's side absorbs the calls: changes made after a call
        // must not reach its record.
        std::vector<std::string> json = pendingJson();
        ASSERT_EQ(json.size(), c.json.size()) << c.name;
        for (size_t i = 0; i < json.size(); ++i) EXPECT_EQ(json[i], expand(c.json[i])) << c.name << " #" << i;
    }
}

TEST_F(CapturedLogs, GdprSwitchInForceWhenTheRecordIsBuiltAddsTheHost) {
    // Published before the call, the GDPR switch makes the built record carry a host field of
    // 127.0.0.1.
    LogSettings settings;
    settings.applyGDPR = true;
    LogSettings::publish(settings);
    logger.info("private");
    std::vector<std::string> json = pendingJson();
    ASSERT_EQ(json.size(), 1u);
    EXPECT_NE(json[0].find("\"host\":\"127.0.0.1\""), std::string::npos) << json[0];
}

TEST_F(CapturedLogs, AReplacedDeviceIdReachesTheRecordsBuiltAfterIt) {
    std::wstring path;
    // Each record built after the file changes takes its device id from the file's current
    // contents.
    ASSERT_TRUE(getDeviceIdPath(path));
    ASSERT_TRUE(gorse_test::writeBytes(path, "11111111-2222-4333-8444-555555555555"));
    logger.info("before");
    // at(0) throws if no record was queued, so the test fails instead of reading past the end.
    LogRecord before = GorseLoggerLogQueue::getInstance().takePending().at(0);
    EXPECT_EQ(before["DeviceID"], L"11111111-2222-4333-8444-555555555555");

    ASSERT_TRUE(gorse_test::writeBytes(path, "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee"));
    logger.info("after replace");
    LogRecord replaced = GorseLoggerLogQueue::getInstance().takePending().at(0);
    EXPECT_EQ(replaced["DeviceID"], L"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");

    // Once the file is deleted, a new UUID is generated, and it differs from the replaced id.
    ASSERT_TRUE(DeleteFileW(path.c_str()));
    logger.info("after delete");
    LogRecord fresh = GorseLoggerLogQueue::getInstance().takePending().at(0);
    EXPECT_TRUE(testing::isUuidText(wideToAcp(fresh["DeviceID"])));
    EXPECT_NE(fresh["DeviceID"], replaced["DeviceID"]);
}

TEST_F(CapturedLogs, DuplicateFilterJudgesByTheTimeOfTheCall) {
    LogSettings settings;
    settings.logDuplicateFilterEnable = true;
    // With a two-second window, the call at t0+1 falls inside the first call's window and is
    // dropped, while the call at t0+5 is past it and kept: three calls, two records.
    settings.expiredTime = 2;
    LogSettings::publish(settings);
    // Three identical calls, the third 5 s after the first: built together much later, the second
    // is a duplicate of the first and the third is not.
    const int64_t t0 = 1700000000;
    for (int64_t t : {t0, t0 + 1, t0 + 5}) {
        CaptureRequest request;
        request.kind = CaptureSlot::Narrow;
        request.level = 1;
        request.message = "same message";
        // The length in bytes of "same message".
        request.messageBytes = 12;
        request.timeSeconds = t;
        // Each call goes straight into captureCall with an explicit time, so the filter judges by
        // timeSeconds rather than by when the records are built.
        ASSERT_EQ(captureCall(request), CaptureResult::Taken);
    }
    EXPECT_EQ(GorseLoggerLogQueue::getInstance().takePending().size(), 2u);
}

// The sender fetches the settings before its first pass: calls made right after initialization,
// while the settings server is still slow to answer, are filtered by what it then answers.
TEST(SettingsBeforeTheFirstFilter, CallsMadeBeforeTheSettingsArriveAreFilteredByThem) {
    gorse::test::CollectorClient collector;
    // Needs the control server. The scripted answer delays the settings document by 1500 ms, and
    // that document turns on a level filter at ERROR.
    ASSERT_TRUE(collector.configured()) << "GORSE_TEST_CONTROL_URL is not set";
    ScopedTempRoot temp;
    ScopedDefaultSettings defaults;
    const std::string key = gorse::test::uniqueProjectKey("unit-capture", "settings-first");
    const std::string document =
        R"({"status":"ok","result":{"log":{"enable":true},"session":{"enable":true},"crash":{"enable":true},)"
             R"("networkinsights":{"enable":false},"filter":{"logLevelFilter":{"enable":true,"logLevel":"ERROR"},)"
        R"("logTypeFilter":{"enable":false,"logType":[]},)"
        R"("logDuplicateFilter":{"enable":false,"expiredTime":2}}}})";
    gorse::test::ScriptedAnswer slow;
    slow.path = "/v2/" + key + "/logsconf";
    slow.delayMs = 1500;
    slow.body = document;
    ASSERT_TRUE(collector.script(slow));

    setIdentityProject(key, "1.0", 2, "");
    GorseLoggerLogSender& sender = GorseLoggerLogSender::getInstance();
    std::vector<std::string> bodies;
    // The post function runs on the sender thread, so the bodies vector is guarded until the
    // sender stops.
    CRITICAL_SECTION lock;
    InitializeCriticalSection(&lock);
    sender.setPostFunction([&](const std::wstring&, const std::string& body) -> HRESULT {
        EnterCriticalSection(&lock);
        bodies.push_back(body);
        LeaveCriticalSection(&lock);
        return S_OK;
    });
    LogSettings base;
    base.projectKey = key;
    base.settingsUrl = collector.url("/v2/" + key + "/logsconf");
    // The fetch is requested before start, so the sender's first pass waits for this slow answer
    // before filtering the two calls below.
    sender.requestSettingsFetch(base);
    ASSERT_TRUE(sender.start("https://localhost:1/v2/log"));
    GorseLogger& logger = *GorseLogger::GetInstance();
    logger.info("dropped by the fetched level filter");
    logger.error("kept");
    // flush waits up to 20000 ms for the queued records to be posted. stop then ends the sender
    // thread before the lock is deleted, and bodies is read afterwards without it.
    EXPECT_TRUE(sender.flush(20000));
    sender.stop();
    sender.setPostFunction(nullptr);
    DeleteCriticalSection(&lock);

    std::string all;
    for (const std::string& body : bodies) all += body;
    EXPECT_EQ(all.find("dropped by the fetched level filter"), std::string::npos) << all;
    EXPECT_NE(all.find("\"body\":\"kept\""), std::string::npos) << all;
    // The fetched ERROR level is stored as 3 in the current settings.
    EXPECT_EQ(LogSettings::current()->logLevel, 3);
}

}  // namespace
}  // namespace logger
}  // namespace gorse
