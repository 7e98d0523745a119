// The pipeline pieces the C interface rests on: the delivery counters and flush as the sender's
// pass drives them (through a fake post), the recent-log ring and its crash-path JSON text, and
// the spill to the failed-log store at process exit. Each case runs in a process of its own.
#include <gtest/gtest.h>

#include <windows.h>

#include <json/json.h>

#include <string>
#include <thread>
#include <vector>

#include "record/log_record.h"
#include "record/log_settings.h"
#include "pipeline/delivery_stats.h"
#include "pipeline/exit_spill.h"
#include "record/recent_logs.h"
#include "support/temp_root.h"
#include "support/test_files.h"
#include "pipeline/failed_log_store.h"
#include "pipeline/log_queue.h"
#include "pipeline/log_sender.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "platform/text_convert.h"
#include "platform/clock.h"

using namespace gorse::logger;

namespace {

LogRecord normalRecord(const std::wstring& body, const char* level = "INFO") {
    LogRecord r;
    putField(r, "logType", "NORMAL");
    putField(r, "logLevel", level);
    putFieldW(r, "body", body);
    return r;
}

Json::Value parse(const std::string& text) {
    Json::Value value;
    Json::Reader reader;
    if (!reader.parse(text, value)) return Json::Value();
    return value;
}

// The host's queue with a project of the test's own and an empty store; a fake collector.
class HostQueue : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = std::string("unit-pipeline-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(getFailedLogsFolder(key_, folder_));
        gorse_test::emptyFolder(folder_);
        queue().setProject(key_, "1.0", 2);
        LogSettings::publish(LogSettings());
    }
    void TearDown() override {
        gorse_test::emptyFolder(folder_);
        LogSettings::publish(LogSettings());
    }
    static LogQueueBase& queue() { return GorseLoggerLogQueue::getInstance(); }

    void log(const std::wstring& body) { enqueueRecord(queue(), normalRecord(body)); }
    void pass(HRESULT answer) {
        sendPass(queue(), L"https://collector.test/v2/log", [&](const std::wstring&, const std::string& body) {
            posted_.push_back(body);
            return answer;
        });
    }
    size_t storedFiles() { return gorse_test::listFiles(folder_).size(); }

    std::string key_;
    std::wstring folder_;
    std::vector<std::string> posted_;
};

}  // namespace

// ---- counters and flush ----------------------------------------------------------------------

TEST_F(HostQueue, CountsDeliveredStoredAndResentRecords) {
    log(L"a");
    log(L"b");
    pass(E_FAIL);  // collector down: stored
    EXPECT_EQ(storedFiles(), 1u);

    log(L"c");
    pass(S_OK);  // delivered, and the stored bulk comes back for the next pass
    pass(S_OK);  // the stored bulk resent
    EXPECT_EQ(storedFiles(), 0u);

    DeliveryStats s = snapshotDeliveryStats();
    EXPECT_EQ(s.logged, 3u);
    EXPECT_EQ(s.stored, 2u);
    EXPECT_EQ(s.delivered, 1u);
    EXPECT_EQ(s.resent, 2u);
}

TEST_F(HostQueue, FullStoreLosesAFreshBulkAndFinishesItsRecords) {
    for (int i = 0; i < kMaxFailedBulks; ++i) storeFailedBulk(key_, 1000LL + i, "old-" + std::to_string(i), "[x\n]");
    log(L"lost");
    pass(E_FAIL);
    EXPECT_EQ(snapshotDeliveryStats().droppedStoreCap, 1u);
    EXPECT_EQ(snapshotDeliveryStats().stored, 0u);
}

TEST_F(HostQueue, StoredBulkSurvivesRefusedResendsAndArrivesWhenTheCollectorIsBack) {
    setStoredRetryBaseMs(0);
    storeFailedBulk(key_, unixTimeSeconds() * 1000, "old", "[{\"body\":\"kept\"}\n,{\"body\":\"2\"}\n]");
    log(L"fresh");
    pass(S_OK);  // a delivery brings the stored bulk back
    for (int i = 0; i < 4; ++i) {
        pass(E_FAIL);  // the stored bulk is refused: its file stays, nothing is counted lost
        EXPECT_EQ(storedFiles(), 1u) << i;
        log(L"again " + std::to_wstring(i));
        pass(S_OK);  // a fresh delivery loads it once more
    }
    pass(S_OK);
    EXPECT_EQ(storedFiles(), 0u);
    ASSERT_FALSE(posted_.empty());
    EXPECT_NE(posted_.back().find("kept"), std::string::npos);
    const DeliveryStats s = snapshotDeliveryStats();
    EXPECT_EQ(s.resent, 2u);
    EXPECT_EQ(s.droppedResendFailed + s.droppedStoreCap + s.droppedStoreFailed, 0u);
}

TEST_F(HostQueue, StoredBulkThatFailedWaitsBehindTheOthers) {
    setStoredRetryBaseMs(60000);
    const int64_t now = unixTimeSeconds() * 1000;
    storeFailedBulk(key_, now, "a", "[{\"body\":\"A\"}\n]");
    storeFailedBulk(key_, now, "b", "[{\"body\":\"B\"}\n]");
    log(L"fresh");
    pass(S_OK);
    pass(E_FAIL);  // the first stored bulk fails: it backs off
    log(L"fresh 2");
    pass(S_OK);    // the next load passes it over
    pass(S_OK);
    ASSERT_GE(posted_.size(), 4u);
    EXPECT_NE(posted_[1], posted_[3]) << "the bulk that failed is not retried before the other";
    EXPECT_EQ(storedFiles(), 1u);
}

TEST_F(HostQueue, StoredBulkOlderThanAWeekIsDroppedAndCounted) {
    storeFailedBulk(key_, 1000, "ancient", "[{\"body\":\"1\"}\n,{\"body\":\"2\"}\n]");
    log(L"fresh");
    pass(S_OK);
    EXPECT_EQ(storedFiles(), 0u);
    EXPECT_EQ(snapshotDeliveryStats().droppedResendFailed, 2u);
}

TEST_F(HostQueue, AStoreThatCannotBeWrittenCountsDropsNotStored) {
    // A file where the failed-log folder should be: no bulk can be written.
    gorse_test::ScopedTempRoot root;
    std::wstring storage = root.storageRoot();
    CreateDirectoryW(storage.c_str(), nullptr);
    ASSERT_TRUE(gorse_test::writeBytes(storage + L"\\" + projectFolderName(key_), "not a folder"));
    log(L"a");
    log(L"b");
    pass(E_FAIL);
    const DeliveryStats s = snapshotDeliveryStats();
    EXPECT_EQ(s.stored, 0u);
    EXPECT_EQ(s.droppedStoreFailed, 2u);
    EXPECT_EQ(queue().pendingCount(), 0u);
}

TEST_F(HostQueue, StoredFilesDeletedUnreadAreCounted) {
    // A name that names no bulk, then an empty file: both deleted unread after a delivery.
    ASSERT_TRUE(gorse_test::writeBytes(folder_ + L"\\x1_abc", "[]"));
    log(L"fresh");
    pass(S_OK);
    ASSERT_TRUE(gorse_test::writeBytes(folder_ + L"\\1000_empty", ""));
    log(L"fresh again");
    pass(S_OK);
    EXPECT_EQ(storedFiles(), 0u);
    EXPECT_EQ(snapshotDeliveryStats().droppedUnreadable, 2u);
}

TEST(DeliveryStatsCount, UsageQueueIsNotCounted) {
    LogQueueBase& usage = GorseLoggerUsageLogQueue::getInstance();
    noteRecordLogged(usage);
    noteBulkDelivered(usage, "[{}\n]", false);
    enqueueRecord(usage, normalRecord(L"usage"));
    DeliveryStats s = snapshotDeliveryStats();
    EXPECT_EQ(s.logged, 0u);
    EXPECT_EQ(s.delivered, 0u);
    usage.takePending();
}

struct FilterCase {
    const char* name;
    void (*settings)(LogSettings&);
    const char* logType;
    const char* level;
    DeliveryFilter filter;
};

void PrintTo(const FilterCase& c, std::ostream* out) { *out << c.name; }

class FilterDropCount : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterDropCount, EachFilterCountsItsOwnDrops) {
    const FilterCase& c = GetParam();
    LogSettings settings;
    c.settings(settings);
    LogSettings::publish(settings);
    LogRecord r = normalRecord(L"x", c.level);
    putField(r, "logType", c.logType);
    enqueueRecord(GorseLoggerLogQueue::getInstance(), r);
    DeliveryStats s = snapshotDeliveryStats();
    EXPECT_EQ(s.logged, 1u);
    for (int i = 0; i < kFilterCount; ++i) EXPECT_EQ(s.filteredBy[i], i == c.filter ? 1u : 0u) << i;
    EXPECT_EQ(GorseLoggerLogQueue::getInstance().pendingCount(), 0u);
    LogSettings::publish(LogSettings());
}

const FilterCase kFilterCases[] = {
    {"logType", [](LogSettings& s) { s.logTypeFilterEnable = true; s.logTypes = {"NORMAL"}; }, "NORMAL", "INFO",
     kFilterLogType},
    {"logLevel", [](LogSettings& s) { s.logLevelFilterEnable = true; s.logLevel = 3; }, "NORMAL", "INFO",
     kFilterLogLevel},
    {"session", [](LogSettings& s) { s.sessionEnable = false; }, "SESSION", "NONE", kFilterSession},
    {"normal", [](LogSettings& s) { s.logEnable = false; }, "NORMAL", "INFO", kFilterNormal},
    {"crash", [](LogSettings& s) { s.crashEnable = false; }, "CRASH", "FATAL", kFilterCrash},
};

INSTANTIATE_TEST_SUITE_P(Filters, FilterDropCount, ::testing::ValuesIn(kFilterCases),
                         [](const ::testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.name); });

TEST(DeliveryStatsCount, DebugLogGetsFailedSendsAndOneCapacityLineAMinuteButNoFilteredRecord) {
    gorse_test::ScopedTempRoot root;
    LogSettings settings;
    settings.logEnable = false;
    LogSettings::publish(settings);
    setDebugLogEnabled(true);
    LogQueueBase& queue = GorseLoggerLogQueue::getInstance();
    for (int i = 0; i < 500; ++i) enqueueRecord(queue, normalRecord(L"filtered"));
    const std::wstring log = root.storageRoot() + L"\\log\\reveridazi-vozidod-ivo.rad";
    EXPECT_FALSE(gorse_test::exists(log)) << "a filtered flood writes nothing";
    EXPECT_EQ(snapshotDeliveryStats().filteredBy[kFilterNormal], 500u);

    for (int i = 0; i < 3; ++i) noteMemoryCapDrop(queue, 5);
    writeDeferredDropLine();
    noteMemoryCapDrop(queue, 7);
    writeDeferredDropLine();  // within the minute: no second line
    noteSendFailed(queue, E_FAIL, 12);
    setDebugLogEnabled(false);
    LogSettings::publish(LogSettings());
    const std::string text = gorse_test::readBytes(log);
    EXPECT_NE(text.find("15 records lost to capacity"), std::string::npos) << text;
    EXPECT_EQ(text.find("lost to capacity", text.find("lost to capacity") + 1), std::string::npos) << text;
    EXPECT_NE(text.find("post failed (0x80004005), 12 records"), std::string::npos) << text;
}

TEST(DeliveryStatsCount, RecordsInABulkAreItsLineFeeds) {
    // JSON escapes a line feed inside a text, so only the framing's line feeds count.
    EXPECT_EQ(recordsInBulk("[{\"body\":\"one\\ntwo\"}\n,{\"body\":\"three\"}\n]"), 2u);
    EXPECT_EQ(recordsInBulk(""), 0u);
}

// ---- recent logs -----------------------------------------------------------------------------

TEST(RecentLogs, OffByDefaultAndTheCrashRecordKeepsItsMembers) {
    EXPECT_EQ(recentLogCapacity(), 0);
    captureRecentLog(normalRecord(L"ignored"));
    LogRecord crash;
    addRecentLogsToCrashRecord(crash);
    EXPECT_TRUE(crash.empty());
}

TEST(RecentLogs, SettingIsClamped) {
    setRecentLogCapacity(-4);
    EXPECT_EQ(recentLogCapacity(), 0);
    setRecentLogCapacity(1000);
    EXPECT_EQ(recentLogCapacity(), kMaxRecentLogs);
    setRecentLogCapacity(7);
    EXPECT_EQ(recentLogCapacity(), 7);
}

TEST(RecentLogs, KeepsTheNewestAcrossTheRingsWrapOldestFirst) {
    setRecentLogCapacity(kMaxRecentLogs);
    for (int i = 0; i < 2 * kMaxRecentLogs + 17; ++i) captureRecentLog(normalRecord(std::to_wstring(i)));
    setRecentLogCapacity(3);
    LogRecord crash;
    addRecentLogsToCrashRecord(crash);
    ASSERT_EQ(crash.count("recentLogs"), 1u);
    Json::Value list = parse(wideToUtf8(crash["recentLogs"]));
    ASSERT_TRUE(list.isArray());
    ASSERT_EQ(list.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i]["body"].asString(), std::to_string(2 * kMaxRecentLogs + 14 + i));
        EXPECT_EQ(list[i]["level"].asString(), "INFO");
    }
}

TEST(RecentLogs, TextIsEscapedAndCutAtACharacterBoundary) {
    setRecentLogCapacity(2);
    captureRecentLog(normalRecord(L"q\"b\\c\x01\n\u00e9", "WARN"));
    // A body far longer than a slot, ending in surrogate pairs across the cut.
    std::wstring longBody(kRecentLogBodyBytes / 3 - 1, L'a');
    for (int i = 0; i < 10; ++i) longBody += L"\U0001F600";
    captureRecentLog(normalRecord(longBody));
    char text[8192];
    size_t length = formatRecentLogsJson(text, sizeof(text));
    Json::Value list = parse(std::string(text, length));
    ASSERT_TRUE(list.isArray()) << text;
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["body"].asString(), "q\"b\\c\x01\n\xc3\xa9");
    EXPECT_EQ(list[0]["level"].asString(), "WARN");
    const std::string cut = list[1]["body"].asString();
    EXPECT_LE(cut.size(), kRecentLogBodyBytes);
    EXPECT_EQ(cut.substr(0, kRecentLogBodyBytes / 3 - 1), std::string(kRecentLogBodyBytes / 3 - 1, 'a'));
    EXPECT_EQ(cut.size() - (kRecentLogBodyBytes / 3 - 1), 0u) << "a pair split at the cut stays out whole";

    // A buffer too small for any entry still gives a well-formed empty array.
    char small[16];
    EXPECT_EQ(std::string(small, formatRecentLogsJson(small, sizeof(small))), "[]");
}

// ---- spill at process exit -------------------------------------------------------------------

TEST_F(HostQueue, SpillWritesPendingRecordsAndTheBulkOnTheWire) {
    pass(S_OK);  // a pass records the project key for the spill
    log(L"pending-1");
    log(L"pending-2");
    {
        // As if the process ended during this post.
        LogBulk bulk;
        bulk.body = "[{\"body\":\"on the wire\"}\n]";
        bulk.createTime = 5000;
        bulk.transactionID = "wire";
        InFlightBulk mark(queue(), bulk);
        spillAtProcessExit();
    }
    std::vector<std::wstring> files = gorse_test::listFiles(folder_);
    ASSERT_EQ(files.size(), 2u);
    std::string all;
    for (const std::wstring& f : files) all += gorse_test::readBytes(folder_ + L"\\" + f);
    EXPECT_NE(all.find("on the wire"), std::string::npos);
    EXPECT_NE(all.find("pending-1"), std::string::npos);
    EXPECT_NE(all.find("pending-2"), std::string::npos);
    EXPECT_NE(all.find("}\r\n,{"), std::string::npos) << "the store's text-mode layout";
}

TEST_F(HostQueue, SpillStoresWhileTheSettingsLockIsHeld) {
    pass(S_OK);
    log(L"pending");
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // A thread ended in the middle of a settings publish would leave the settings' lock taken.
    std::thread owner([&] {
        LogSettings::update([&](LogSettings&) {
            SetEvent(held);
            WaitForSingleObject(release, 30000);
        });
    });
    WaitForSingleObject(held, 30000);
    spillAtProcessExit();  // must come back without waiting for the lock
    SetEvent(release);
    owner.join();
    CloseHandle(held);
    CloseHandle(release);
    // The record was filtered already; only its file is left to write, which needs no lock.
    EXPECT_EQ(storedFiles(), 1u);
}
