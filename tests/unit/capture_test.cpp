// The capture side of a log call (what it costs the calling thread, its memory budget) and the
// sender's shutdown, flush answers and stored-bulk handling, driven through a fake post.
#include <windows.h>

#include <GorseLogger.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "pipeline/capture.h"
#include "pipeline/delivery_stats.h"
#include "pipeline/failed_log_store.h"
#include "pipeline/log_queue.h"
#include "pipeline/log_sender.h"
#include "platform/clock.h"
#include "platform/exchange_worker.h"
#include "platform/storage.h"
#include "record/identity.h"
#include "record_test_support.h"
#include "support/test_files.h"

// The replacements below pair malloc with free on purpose; the compiler, seeing new and free in
// one inlined body, would call that a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Every operator new of this program (the library's objects are linked in) counts on the thread
// a test watches; the rest of the program is not disturbed.
namespace {
std::atomic<DWORD> g_watchedThread{0};
std::atomic<long> g_allocations{0};

void* counted(size_t size) {
    if (g_watchedThread.load(std::memory_order_relaxed) == GetCurrentThreadId()) {
        g_allocations.fetch_add(1, std::memory_order_relaxed);
    }
    return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

void* operator new(size_t size) {
    void* p = counted(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new[](size_t size) {
    void* p = counted(size);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return counted(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace gorse {
namespace logger {
namespace {

using testing::ScopedDefaultSettings;
using testing::ScopedTempRoot;

class AllocationCount {
public:
    AllocationCount() {
        g_allocations.store(0);
        g_watchedThread.store(GetCurrentThreadId());
    }
    ~AllocationCount() { g_watchedThread.store(0); }
    long value() const { return g_allocations.load(); }
};

class CallPath : public ::testing::Test {
protected:
    void SetUp() override {
        setIdentityProject("unit-call-path", "1.0", 2, "");
        queue().setProject("unit-call-path", "1.0", 2);
    }
    void TearDown() override {
        queue().takePending();
        setCaptureBudget(kDefaultCaptureBudgetBytes);
    }
    static GorseLoggerLogQueue& queue() { return GorseLoggerLogQueue::getInstance(); }
    // What the sender does between rounds: absorb, which also gives used segments back.
    static void drain() {
        while (queue().absorbCaptured() > 0) {
        }
        queue().popPending(queue().pendingCount());
    }

    ScopedTempRoot temp;
    ScopedDefaultSettings defaults;
    GorseLogger& logger = *GorseLogger::GetInstance();
};

TEST_F(CallPath, ShortMessageWithoutFieldsAllocatesNothingAndFieldsABoundedFew) {
    // Warm-up: this thread's capture space, its identity copy and spare segments.
    for (int i = 0; i < 3 * 255; ++i) logger.info("warm-up");
    drain();

    // Rounds of calls with the sender's work in between, as it runs while a host logs.
    long allocations = 0;
    for (int round = 0; round < 4; ++round) {
        {
            AllocationCount count;
            for (int i = 0; i < 100; ++i) {
                logger.info("a short message");
                logger.warn(L"a short wide message");
            }
            allocations += count.value();
        }
        drain();
    }
    EXPECT_EQ(allocations, 0);

    GorseLoggerUserFields fields;
    fields.insert("screen", "settings");
    fields.insert("step", "2");
    fields.insert("result", "ok");
    const int calls = 100;
    {
        AllocationCount count;
        for (int i = 0; i < calls; ++i) logger.error("with fields", &fields);
        // The private copy of three fields: the map, its nodes and the texts too long to be
        // kept inside their strings.
        EXPECT_LE(count.value(), calls * 10);
        EXPECT_GE(count.value(), calls);
    }
    drain();

    const std::string longMessage(CaptureSlot::kInlineBytes + 1, 'x');
    {
        AllocationCount count;
        for (int i = 0; i < calls; ++i) logger.info(longMessage.c_str());
        EXPECT_EQ(count.value(), calls);  // the message itself, once
    }
    drain();
}

TEST_F(CallPath, RecordsCarryTheIdentityOfTheirCallAcrossChanges) {
    for (int i = 0; i < 400; ++i) {
        if (i % 100 == 0) setIdentityUserId(L"user-" + std::to_wstring(i / 100));
        logger.info(("m" + std::to_string(i)).c_str());
    }
    std::vector<LogRecord> records = queue().takePending();
    ASSERT_EQ(records.size(), 400u);
    for (int i = 0; i < 400; ++i) {
        EXPECT_EQ(records[i]["body"], L"m" + std::to_wstring(i));
        EXPECT_EQ(records[i]["UserID"], L"user-" + std::to_wstring(i / 100)) << i;
    }
    setIdentityUserId(L"");
}

TEST_F(CallPath, PastTheBudgetCallsAreRefusedAndCountedThenTakenAgain) {
    logger.info("makes this thread's capture space");
    drain();
    setCaptureBudget(captureBytesInUse() + sizeof(CaptureSegment));  // room for one more segment
    const uint64_t refusedBefore = snapshotDeliveryStats().droppedMemoryCap;
    const int calls = 4 * 255;
    for (int i = 0; i < calls; ++i) logger.info("flood");
    const uint64_t refused = snapshotDeliveryStats().droppedMemoryCap - refusedBefore;
    const uint64_t taken = capturedCount();
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(taken + refused, static_cast<uint64_t>(calls)) << "every call is either taken or counted";
    EXPECT_LE(captureBytesInUse(), captureBudget());

    drain();
    logger.info("after the sender caught up");
    EXPECT_EQ(capturedCount(), 1u);
}

TEST_F(CallPath, ManyThreadsLoseNothingAndKeepTheirOrder) {
    const int threads = 8;
    const int perThread = 700;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([this, t] {
            for (int i = 0; i < perThread; ++i) logger.info(("t" + std::to_string(t) + "-" + std::to_string(i)).c_str());
        });
    }
    // The sender absorbs while they log.
    std::vector<LogRecord> records;
    while (records.size() < static_cast<size_t>(threads * perThread)) {
        for (LogRecord& r : queue().takePending()) records.push_back(std::move(r));
    }
    for (std::thread& w : workers) w.join();
    std::vector<int> next(threads, 0);
    for (LogRecord& r : records) {
        std::wstring body = r["body"];
        const int t = std::stoi(body.substr(1));
        const int i = std::stoi(body.substr(body.find(L'-') + 1));
        ASSERT_EQ(i, next[t]) << "thread " << t;
        ++next[t];
    }
}

// ---- the sender thread with a scripted post ---------------------------------------------------

class SenderControl : public ::testing::Test {
protected:
    void SetUp() override {
        key_ = std::string("unit-control-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        setIdentityProject(key_, "1.0", 2, "");
        GorseLoggerLogQueue::getInstance().setProject(key_, "1.0", 2);
        GorseLoggerUsageLogQueue::getInstance().setProject(key_ + "-usage", "1.0", 2);
        InitializeCriticalSection(&lock_);
        release_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        entered_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        sender().setPostFunction([this](const std::wstring&, const std::string& body) -> HRESULT {
            SetEvent(entered_);
            if (hang_.load()) WaitForSingleObject(release_, 60000);
            EnterCriticalSection(&lock_);
            bodies_.push_back(body);
            LeaveCriticalSection(&lock_);
            return up_.load() ? S_OK : E_FAIL;
        });
        setStoredRetryBaseMs(0);
    }
    void TearDown() override {
        SetEvent(release_);
        sender().stop();
        sender().setPostFunction(nullptr);
        DeleteCriticalSection(&lock_);
        CloseHandle(release_);
        CloseHandle(entered_);
    }
    static GorseLoggerLogSender& sender() { return GorseLoggerLogSender::getInstance(); }
    std::string posted() {
        EnterCriticalSection(&lock_);
        std::string all;
        for (const std::string& b : bodies_) all += b;
        LeaveCriticalSection(&lock_);
        return all;
    }
    size_t storedFiles() { return static_cast<size_t>(countFailedBulks(key_)); }

    ScopedTempRoot temp;
    ScopedDefaultSettings defaults;
    GorseLogger& logger = *GorseLogger::GetInstance();
    std::string key_;
    CRITICAL_SECTION lock_;
    HANDLE release_;
    HANDLE entered_;
    std::atomic<bool> hang_{false};
    std::atomic<bool> up_{true};
    std::vector<std::string> bodies_;
};

struct FlushCase {
    const char* name;
    bool collectorUp;
    bool storeWritable;
    bool expected;
};

void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

class FlushAnswer : public SenderControl, public ::testing::WithParamInterface<FlushCase> {};

// Stored bulks wait in every case: a fresh bulk behind a reloaded stored one still counts.
TEST_P(FlushAnswer, IsOneOnlyWhenEveryRecordIsDeliveredOrOnDisk) {
    const FlushCase& c = GetParam();
    for (int i = 0; i < 3; ++i) storeFailedBulk(key_, unixTimeSeconds() * 1000, "old-" + std::to_string(i), "[{}\n]");
    if (!c.storeWritable) {
        // A file where the temporary folder should be: no store folder can be made.
        ASSERT_TRUE(gorse_test::writeBytes(temp.folder() + L"\\not-a-folder", "x"));
        temp.point(temp.folder() + L"\\not-a-folder");
    }
    up_.store(c.collectorUp);
    ASSERT_TRUE(sender().start("https://localhost:1/v2/log"));
    for (int i = 0; i < 5; ++i) logger.info(("flushed " + std::to_string(i)).c_str());
    EXPECT_EQ(sender().flush(30000), c.expected);
    const DeliveryStats s = snapshotDeliveryStats();
    if (c.collectorUp) {
        EXPECT_EQ(s.delivered, 5u);
    } else if (c.storeWritable) {
        EXPECT_EQ(s.stored, 5u);
    } else {
        EXPECT_EQ(s.droppedStoreFailed, 5u);
    }
}

INSTANTIATE_TEST_SUITE_P(States, FlushAnswer,
                         ::testing::Values(FlushCase{"CollectorUp", true, true, true},
                                           FlushCase{"CollectorDownStored", false, true, true},
                                           FlushCase{"CollectorDownStoreMissing", false, false, false}),
                         [](const ::testing::TestParamInfo<FlushCase>& info) { return std::string(info.param.name); });

TEST_F(SenderControl, FlushWaitingOnAHungPostReturnsOnceShutdownStopsTheSender) {
    hang_.store(true);
    ASSERT_TRUE(sender().start("https://localhost:1/v2/log"));
    logger.info("on the wire");
    ASSERT_EQ(WaitForSingleObject(entered_, 30000), WAIT_OBJECT_0);
    logger.info("behind it");
    std::atomic<int> flushed{-1};
    std::thread waiter([&] { flushed.store(sender().flush(INFINITE) ? 1 : 0); });
    // Lets the waiter reach its wait first: a flush that starts after shutdown answers at once.
    Sleep(1000);
    // The sender is inside the post: shutdown cannot finish within its short deadline.
    EXPECT_FALSE(sender().shutdown(50));
    logger.info("refused after shutdown");
    SetEvent(release_);
    waiter.join();  // an infinite flush comes back once its records are through
    for (int i = 0; i < 3000 && sender().isRunning(); ++i) Sleep(10);  // hang guard only
    EXPECT_FALSE(sender().isRunning()) << "the thread ends after the post that held it";
    EXPECT_EQ(snapshotDeliveryStats().droppedClosed, 1u);
    // The post that was hanging delivered its record; the one behind it went to the store.
    EXPECT_NE(posted().find("on the wire"), std::string::npos);
    EXPECT_EQ(posted().find("behind it"), std::string::npos);
    EXPECT_EQ(storedFiles(), 1u);
    EXPECT_EQ(flushed.load(), 1) << "everything was delivered or stored by then";
    // Later calls return at once with the state as it is.
    EXPECT_TRUE(sender().flush(INFINITE));
    EXPECT_TRUE(sender().shutdown(INFINITE));
    sender().stop();
}

TEST_F(SenderControl, ShutdownDeliversWhatItCanAndStoresTheRest) {
    up_.store(false);
    ASSERT_TRUE(sender().start("https://localhost:1/v2/log"));
    for (int i = 0; i < 2500; ++i) logger.info(("r" + std::to_string(i)).c_str());
    EXPECT_TRUE(sender().shutdown(30000));
    const DeliveryStats s = snapshotDeliveryStats();
    EXPECT_EQ(s.stored, 2500u);
    EXPECT_EQ(s.delivered, 0u);
    EXPECT_GE(storedFiles(), 3u);
    EXPECT_FALSE(sender().isRunning());
}

// A collector that never answers: the post waits on its worker as a real exchange does. Shutdown
// keeps a share of its deadline for the store, gives up the post when that share is reached and
// stores the bulk that was on the wire with everything else, within its deadline.
TEST_F(SenderControl, ShutdownGivesUpAPostThatNeverAnswersAndStoresEverything) {
    struct Silent : WorkerJob {
        HANDLE release = nullptr;
        void run() override { WaitForSingleObject(release, 120000); }
    };
    sender().setPostFunction([this](const std::wstring&, const std::string&) -> HRESULT {
        auto job = std::make_shared<Silent>();
        job->release = release_;
        SetEvent(entered_);
        return runWithTimeLimit(job, 120000) == WorkerOutcome::Finished ? S_OK : E_FAIL;
    });
    ASSERT_TRUE(sender().start("https://localhost:1/v2/log"));
    for (int i = 0; i < 2500; ++i) logger.info(("r" + std::to_string(i)).c_str());
    ASSERT_EQ(WaitForSingleObject(entered_, 30000), WAIT_OBJECT_0);
    const ULONGLONG start = GetTickCount64();
    EXPECT_TRUE(sender().shutdown(8000));
    EXPECT_LE(GetTickCount64() - start, 8000u + 500u) << "hang guard only";
    const DeliveryStats s = snapshotDeliveryStats();
    EXPECT_EQ(s.stored, 2500u);
    EXPECT_EQ(s.delivered, 0u);
    EXPECT_FALSE(sender().isRunning());
}

TEST_F(SenderControl, ShutdownWithoutASenderStoresWhatWasCaptured) {
    for (int i = 0; i < 10; ++i) logger.info("never sent");
    EXPECT_TRUE(sender().shutdown(1000));
    EXPECT_EQ(snapshotDeliveryStats().stored, 10u);
    EXPECT_EQ(storedFiles(), 1u);
    logger.info("refused");
    EXPECT_EQ(snapshotDeliveryStats().droppedClosed, 1u);
    EXPECT_EQ(capturedCount(), 0u);
}

}  // namespace
}  // namespace logger
}  // namespace gorse
