/*
 * Tests for sending logs: how a bulk body is framed, a single send pass against a scripted
 * collector, the on-disk store of failed bulks with its cap and reloading, spilling an oversized
 * backlog to disk, and starting and stopping the sender thread singleton. SenderPass drives
 * sendPass synchronously on the usage queue singleton under a project key made from the test name,
 * so each test has its own failed-log folder. Its SetUp empties that folder, the pending records
 * and any reloaded bulk. SenderThread installs a post function on the sender singleton and
 * records, under a critical section, what the worker thread posts.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "record/log_record.h"
#include "support/test_files.h"
#include "pipeline/delivery_stats.h"
#include "pipeline/failed_log_store.h"
#include "pipeline/log_queue.h"
#include "pipeline/log_sender.h"
#include "platform/clock.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/storage.h"

using namespace gorse::logger;

namespace {

// Widens each byte on its own, which is enough for the ASCII bodies these tests use.
LogRecord record(const std::string& body) {
    LogRecord r;
    r["body"] = std::wstring(body.begin(), body.end());
    return r;
}

// A post function that answers from a script (true: delivered) and remembers every body.
struct FakeCollector {
    // Kept in posting order, so tests can check which bulk went out when.
    std::vector<std::string> bodies;
    std::vector<DWORD> threads;
    bool up = true;

    // The lambda captures this, so the collector must outlive every pass that uses the function.
    // E_FAIL is what the sender sees as a failed delivery to be stored.
    BulkPostFunction function() {
        return [this](const std::wstring&, const std::string& body) -> HRESULT {
            bodies.push_back(body);
            threads.push_back(GetCurrentThreadId());
            return up ? S_OK : E_FAIL;
        };
    }
};

class SenderPass : public ::testing::Test {
protected:
    void SetUp() override {
        // Named after the current test, so no test inherits another test's stored bulks.
        key_ = std::string("unit-sender-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        ASSERT_TRUE(getFailedLogsFolder(key_, folder_));
        clearFolder();
        // The queue is a process-wide singleton: records and reloaded bulks left by an earlier
        // test are dropped first.
        queue().takePending();
        resetStoredBulks(queue());
        // Must come before any pass or store call so that files go under key_.
        queue().setProject(key_, "1.0", 2);
    }
    void TearDown() override {
        clearFolder();
        resetStoredBulks(queue());
    }
    static LogQueueBase& queue() { return GorseLoggerUsageLogQueue::getInstance(); }

    // Passes synchronously on the calling thread, with collector_ answering each post.
    void pass() { sendPass(queue(), L"https://collector.test/v2/log", collector_.function()); }
    void clearFolder() { gorse_test::emptyFolder(folder_); }
    // Files made directly, as an earlier run's failures would have left them.
    void fillStore(int count) {
        // Recent times: a bulk older than the store keeps would be dropped when loaded.
        const int64_t now = unixTimeSeconds() * 1000;
        // Each file gets its own timestamp (now plus i milliseconds) and name. Its body "[old]" is
        // posted verbatim when the file is reloaded, which lets later tests count these bulks.
        for (int i = 0; i < count; ++i) storeFailedBulk(key_, now + i, "old-" + std::to_string(i), "[old]");
    }

    FakeCollector collector_;
    std::string key_;
    std::wstring folder_;
};

}  // namespace

// Each record's JSON ends in "\n". Records are joined by "," inside brackets, and handlerName is
// stripped. Every call takes what is pending, so the second call sees only "a" and the third
// returns an empty string.
TEST_F(SenderPass, BulkFramesRecordsWithLineFeedThenComma) {
    LogRecord first = record("one");
    first["handlerName"] = L"never sent";
    for (const LogRecord& r : {first, record("two"), record("three")}) queue().appendPending(r);
    EXPECT_EQ(buildBulkBody(queue()), "[{\"body\":\"one\"}\n,{\"body\":\"two\"}\n,{\"body\":\"three\"}\n]");
    queue().appendPending(record("a"));
    EXPECT_EQ(buildBulkBody(queue()), "[{\"body\":\"a\"}\n]");
    EXPECT_EQ(buildBulkBody(queue()), "");
}

// With no records and no stored files, a pass neither posts nor creates a store file.
TEST_F(SenderPass, NothingPendingPostsNothingAndTouchesNoFile) {
    pass();
    EXPECT_TRUE(collector_.bodies.empty());
    EXPECT_EQ(countFailedBulks(key_), 0);
}

// Three pending records leave as one post and empty the queue. The store was empty, so nothing is
// reloaded afterwards.
TEST_F(SenderPass, RecordsPendingAtAPassLeaveInOneBulk) {
    for (const char* body : {"a", "b", "c"}) queue().appendPending(record(body));
    pass();
    ASSERT_EQ(collector_.bodies.size(), 1u);
    EXPECT_EQ(collector_.bodies[0], "[{\"body\":\"a\"}\n,{\"body\":\"b\"}\n,{\"body\":\"c\"}\n]");
    EXPECT_EQ(queue().pendingCount(), 0u);
    EXPECT_FALSE(storedBulkLoaded(queue()));
}

// A pass posts at most one bulk of kMaxBulkRecords. Newlines count records, since each record's
// JSON ends in one. Worked through: 2k+500 pending gives one bulk of k, leaving k+500. After
// "newest" is added, the loop posts k and then 501, so there are three bulks in all and the order
// is unchanged.
TEST_F(SenderPass, ABacklogLeavesInBoundedBulksOldestFirst) {
    const size_t backlog = 2 * kMaxBulkRecords + 500;
    for (size_t i = 0; i < backlog; ++i) queue().appendPending(record("r" + std::to_string(i)));
    pass();
    ASSERT_EQ(collector_.bodies.size(), 1u);
    EXPECT_EQ(std::count(collector_.bodies[0].begin(), collector_.bodies[0].end(), '\n'),
              static_cast<long>(kMaxBulkRecords));
    EXPECT_EQ(queue().pendingCount(), backlog - kMaxBulkRecords);

    queue().appendPending(record("newest"));
    while (queue().pendingCount() > 0) pass();
    std::string all;
    for (const std::string& body : collector_.bodies) all += body;
    // Every record once, in the order it was logged.
    size_t at = 0;
    for (size_t i = 0; i < backlog; ++i) {
        at = all.find("\"r" + std::to_string(i) + "\"", at);
        ASSERT_NE(at, std::string::npos) << i;
    }
    EXPECT_NE(all.find("newest", at), std::string::npos);
    EXPECT_EQ(collector_.bodies.size(), 3u);
}

// Each record's JSON is a little over a third of the byte bound, so two fit in a bulk but three do
// not. The five records go out as 2, 2 and 1, and the oversized record goes alone. Only
// multi-record bulks are held to the bound.
TEST_F(SenderPass, BulkBodyStaysWithinTheByteBoundUnlessOneRecordIsLarger) {
    const std::string big(kMaxBulkBytes / 3, 'x');
    for (int i = 0; i < 5; ++i) queue().appendPending(record(big));
    const std::string huge(kMaxBulkBytes + 10, 'y');
    queue().appendPending(record(huge));
    while (queue().pendingCount() > 0) pass();

    std::vector<size_t> perBulk;
    for (const std::string& body : collector_.bodies) {
        perBulk.push_back(static_cast<size_t>(std::count(body.begin(), body.end(), '\n')));
        if (perBulk.back() > 1) {
            EXPECT_LE(body.size(), kMaxBulkBytes);
        }
    }
    EXPECT_EQ(perBulk, (std::vector<size_t>{2, 2, 1, 1}));
}

// A failed post goes to the store. A stored bulk is reloaded only after a successful delivery and
// is posted on the following pass, so there are three posts: the failure, "next", then the
// reloaded bulk. The reloaded body has "\r\n" where the posted body had "\n".
TEST_F(SenderPass, FailedBulkIsStoredAndComesBackAfterTheNextDelivery) {
    collector_.up = false;
    queue().appendPending(record("lost?"));
    pass();
    EXPECT_EQ(countFailedBulks(key_), 1);
    EXPECT_FALSE(storedBulkLoaded(queue()));  // nothing reloads while the collector is down

    collector_.up = true;
    queue().appendPending(record("next"));
    pass();  // delivers "next", brings the stored bulk back
    ASSERT_TRUE(storedBulkLoaded(queue()));
    pass();  // delivers the stored bulk and deletes its file
    ASSERT_EQ(collector_.bodies.size(), 3u);
    EXPECT_EQ(collector_.bodies[2], "[{\"body\":\"lost?\"}\r\n]");
    EXPECT_EQ(countFailedBulks(key_), 0);
}

// kMaxFailedBulks - 1 prepared files plus one failed bulk reach the cap exactly. A further failure
// leaves the file count at the cap, and nothing reloads because nothing was delivered.
TEST_F(SenderPass, StoreCapIs2048Entries) {
    collector_.up = false;
    fillStore(kMaxFailedBulks - 1);
    queue().appendPending(record("2048th"));
    pass();
    EXPECT_EQ(countFailedBulks(key_), kMaxFailedBulks);

    queue().appendPending(record("2049th"));
    pass();
    EXPECT_EQ(countFailedBulks(key_), kMaxFailedBulks);
    EXPECT_FALSE(storedBulkLoaded(queue()));
}

// With the collector down, a reloaded bulk is tried once and then unloaded. The file count stays
// at 3, so its file is neither deleted nor written a second time.
TEST_F(SenderPass, ReloadedBulkThatFailsAgainKeepsItsFileAndTheStoreStaysWhole) {
    fillStore(3);
    queue().appendPending(record("fresh"));
    pass();  // delivered: one stored bulk comes back
    ASSERT_TRUE(storedBulkLoaded(queue()));

    collector_.up = false;
    for (int i = 0; i < 5; ++i) pass();
    // One attempt of the reloaded bulk, then it waits for the next delivery: nothing is deleted.
    EXPECT_EQ(collector_.bodies.size(), 2u);
    EXPECT_EQ(countFailedBulks(key_), 3);
    EXPECT_FALSE(storedBulkLoaded(queue()));
}

// Each live delivery reloads at most one stored bulk. After the loop, the remaining loaded bulks
// are drained. Each "[old]" must be posted exactly once and every file deleted.
TEST_F(SenderPass, RecoveryWhileLoggingDeliversEveryStoredBulkOnce) {
    fillStore(5);
    for (int i = 0; i < 30; ++i) {
        queue().appendPending(record("live-" + std::to_string(i)));
        pass();
    }
    while (storedBulkLoaded(queue())) pass();

    std::multiset<std::string> seen(collector_.bodies.begin(), collector_.bodies.end());
    EXPECT_EQ(seen.count("[old]"), 5u) << "every stored bulk exactly once";
    for (int i = 0; i < 30; ++i) EXPECT_EQ(seen.count("[{\"body\":\"live-" + std::to_string(i) + "\"}\n]"), 1u);
    EXPECT_EQ(countFailedBulks(key_), 0);
}

// spillBacklog moves the oldest pending records into store bulks until the record and byte bounds
// hold. Records written to disk add to the stored count. Once the store is full, what cannot be
// written is dropped and counted in droppedStoreCap, one per record.
TEST_F(SenderPass, BacklogPastItsBoundsGoesToDiskAndIsCountedAsLostOnlyWhenTheStoreIsFull) {
    // The host's queue (the counts follow only it), on this test's project and store.
    LogQueueBase& host = GorseLoggerLogQueue::getInstance();
    host.setProject(key_, "1.0", 2);
    host.takePending();
    // 25 pending records against a bound of 10: the oldest leave in bulks for the store until
    // at most 10 remain in memory. Nothing is posted and nothing counts as dropped.
    for (int i = 0; i < 25; ++i) host.appendPending(record("r" + std::to_string(i)));
    const DeliveryStats before = snapshotDeliveryStats();
    spillBacklog(host, 10, kBacklogSoftBytes);
    EXPECT_LE(host.pendingCount(), 10u);
    EXPECT_EQ(countFailedBulks(key_), 1);  // one bulk holds up to 1000 records
    EXPECT_TRUE(collector_.bodies.empty());
    const DeliveryStats spilled = snapshotDeliveryStats();
    EXPECT_EQ(spilled.stored - before.stored, 25u - host.pendingCount());
    EXPECT_EQ(spilled.droppedStoreCap, before.droppedStoreCap);

    // With the store full, what exceeds the bound is lost, and counted record by record.
    fillStore(kMaxFailedBulks - 1);
    for (int i = 0; i < 15; ++i) host.appendPending(record("late" + std::to_string(i)));
    const size_t inMemory = host.pendingCount();
    spillBacklog(host, 10, kBacklogSoftBytes);
    EXPECT_EQ(countFailedBulks(key_), kMaxFailedBulks);
    // Records in memory before the spill minus those left after it are exactly the records that
    // were lost.
    EXPECT_EQ(snapshotDeliveryStats().droppedStoreCap - spilled.droppedStoreCap, inMemory - host.pendingCount());
    EXPECT_LE(host.pendingCount(), 10u);
    // Empties the host queue singleton so later tests start from nothing.
    host.takePending();
}

// Five 4000-byte bodies exceed 9000 bytes while the record bound of 1000 is never reached, so the
// byte bound alone triggers the spill, into a single file.
TEST_F(SenderPass, ByteBoundSpillsToo) {
    for (int i = 0; i < 5; ++i) queue().appendPending(record(std::string(4000, 'x')));
    spillBacklog(queue(), 1000, 9000);
    EXPECT_LE(queue().pendingBytes(), 9000u);
    EXPECT_EQ(countFailedBulks(key_), 1);
}

// The sender singleton with a fake collector; each test runs in its own process under CTest.
class SenderThread : public ::testing::Test {
protected:
    // The post function runs on the sender's worker thread, so every shared member it touches is
    // guarded by lock_.
    void SetUp() override {
        GorseLoggerLogQueue::getInstance().setProject("unit-sender-thread", "1.0", 2);
        GorseLoggerUsageLogQueue::getInstance().setProject("unit-sender-thread-usage", "1.0", 2);
        sender().setPostFunction([this](const std::wstring& url, const std::string& body) -> HRESULT {
            EnterCriticalSection(&lock_);
            urls_.push_back(url);
            bodies_.push_back(body);
            threads_.insert(GetCurrentThreadId());
            LeaveCriticalSection(&lock_);
            return S_OK;
        });
    }
    void TearDown() override {
        // Stopping first means the worker has ended before the post function it calls is cleared
        // and lock_ is deleted.
        sender().stop();
        sender().setPostFunction(nullptr);
        DeleteCriticalSection(&lock_);
    }
    static GorseLoggerLogSender& sender() { return GorseLoggerLogSender::getInstance(); }
    // Read under the lock because the worker appends concurrently.
    size_t delivered() {
        EnterCriticalSection(&lock_);
        size_t n = bodies_.size();
        LeaveCriticalSection(&lock_);
        return n;
    }
    // Hang guard only: the sender polls every 10 ms.
    bool waitForDeliveries(size_t n) {
        // Gives up after 2000 waits of 10 ms, about 20 seconds.
        for (int i = 0; i < 2000 && delivered() < n; ++i) Sleep(10);
        return delivered() >= n;
    }

    CRITICAL_SECTION lock_ = [] {
        CRITICAL_SECTION cs;
        InitializeCriticalSection(&cs);
        return cs;
    }();
    std::vector<std::wstring> urls_;
    std::vector<std::string> bodies_;
    // A set, so its size is the number of distinct threads that posted.
    std::set<DWORD> threads_;
};

// All 100 records queued before start go out in the worker's first bulk.
TEST_F(SenderThread, RecordsQueuedBeforeStartLeaveInTheFirstBulk) {
    for (int i = 0; i < 100; ++i) GorseLoggerLogQueue::getInstance().appendPending(record("early"));
    ASSERT_TRUE(sender().start("https://localhost:1/v2/log"));
    EXPECT_TRUE(sender().isRunning());
    ASSERT_TRUE(waitForDeliveries(1));
    EXPECT_EQ(urls_[0], L"https://localhost:1/v2/log");
    EXPECT_EQ(std::count(bodies_[0].begin(), bodies_[0].end(), '\n'), 100);
}

// A second start returns true without creating a second thread: only one thread id ever posts. The
// second call's URL replaces the first.
TEST_F(SenderThread, SecondStartMakesNoSecondThread) {
    ASSERT_TRUE(sender().start("https://localhost:1/v2/log"));
    ASSERT_TRUE(sender().start("https://localhost:2/v2/log"));
    for (int i = 0; i < 5; ++i) {
        GorseLoggerLogQueue::getInstance().appendPending(record("x"));
        ASSERT_TRUE(waitForDeliveries(static_cast<size_t>(i + 1)));
    }
    EXPECT_EQ(threads_.size(), 1u);
    EXPECT_EQ(sender().collectorUrl(), "https://localhost:2/v2/log");
}

// stop posts what both queues hold before it returns, so the two deliveries are counted right away
// without waiting. The singleton can then be started again.
TEST_F(SenderThread, StopSendsWhatIsQueuedThenEndsAndAStartAfterwardsRunsAgain) {
    ASSERT_TRUE(sender().start("https://localhost:1/v2/log"));
    GorseLoggerUsageLogQueue::getInstance().appendPending(record("usage"));
    GorseLoggerLogQueue::getInstance().appendPending(record("last words"));
    sender().stop();
    EXPECT_FALSE(sender().isRunning());
    EXPECT_EQ(delivered(), 2u);

    ASSERT_TRUE(sender().start("https://localhost:1/v2/log"));
    EXPECT_TRUE(sender().isRunning());
    GorseLoggerLogQueue::getInstance().appendPending(record("after restart"));
    EXPECT_TRUE(waitForDeliveries(3));
}

// Stopping a sender that never started returns normally and leaves it not running.
TEST_F(SenderThread, StopWithoutStartIsHarmless) {
    sender().stop();
    EXPECT_FALSE(sender().isRunning());
}
