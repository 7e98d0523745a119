// The worker that carries each network exchange: the caller gets its answer in time or gives up
// at the deadline, a job left behind finishes on its own, and a worker that cannot start (the
// caller holds the loader lock) is replaced by the caller.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

#include "platform/exchange_worker.h"
#include "support/thread_count.h"

namespace gorse {
namespace logger {
namespace {

class FunctionJob : public WorkerJob {
public:
    explicit FunctionJob(std::function<void()> body) : body_(std::move(body)) {}
    void run() override {
        runThread = GetCurrentThreadId();
        body_();
        finished = true;
    }
    std::atomic<DWORD> runThread{0};
    std::atomic<bool> finished{false};

private:
    std::function<void()> body_;
};

struct Event {
    Event() : handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~Event() { CloseHandle(handle); }
    HANDLE handle;
};

TEST(ExchangeWorker, JobRunsOnAThreadOfItsOwnAndIsReportedInTime) {
    auto job = std::make_shared<FunctionJob>([] {});
    EXPECT_EQ(runWithTimeLimit(job, 30000), WorkerOutcome::Finished);
    EXPECT_TRUE(job->finished);
    EXPECT_NE(job->runThread.load(), GetCurrentThreadId());
    // The worker has let go of the job by the time it is reported finished.
    EXPECT_EQ(job.use_count(), 1);
}

TEST(ExchangeWorker, JobBeyondTheLimitIsLeftBehindAndFinishesOnItsOwn) {
    Event release;
    Event done;
    HANDLE releaseHandle = release.handle;
    HANDLE doneHandle = done.handle;
    auto job = std::make_shared<FunctionJob>([=] {
        WaitForSingleObject(releaseHandle, 30000);
        SetEvent(doneHandle);
    });
    std::weak_ptr<FunctionJob> watch = job;
    EXPECT_EQ(runWithTimeLimit(job, 300), WorkerOutcome::GaveUp);
    EXPECT_FALSE(job->finished);
    // The caller gives up its share; the worker keeps the job alive until it returns.
    job.reset();
    EXPECT_FALSE(watch.expired());
    SetEvent(releaseHandle);
    ASSERT_EQ(WaitForSingleObject(doneHandle, 30000), WAIT_OBJECT_0);
    for (int i = 0; i < 300 && !watch.expired(); ++i) Sleep(10);
    EXPECT_TRUE(watch.expired()) << "the worker frees the job when it ends";
}

TEST(ExchangeWorker, ExceptionInsideTheJobIsAbsorbed) {
    auto job = std::make_shared<FunctionJob>([] { throw std::runtime_error("out of memory, say"); });
    EXPECT_EQ(runWithTimeLimit(job, 30000), WorkerOutcome::Finished);
    EXPECT_FALSE(job->finished);
}

// Against a server that holds every connection, each exchange given up would leave one more thread
// behind. At most kMaxAbandonedWorkers stay alive; the next exchange is refused at once without a
// thread (its caller treats it as not delivered), and they are accepted again once one has ended.
TEST(ExchangeWorker, WorkersLeftBehindAreBounded) {
    Event release;
    HANDLE releaseHandle = release.handle;
    const int threadsAtStart = processThreadCount();
    for (int i = 0; i < kMaxAbandonedWorkers; ++i) {
        auto job = std::make_shared<FunctionJob>([=] { WaitForSingleObject(releaseHandle, 60000); });
        EXPECT_EQ(runWithTimeLimit(job, 100), WorkerOutcome::GaveUp) << i;
    }
    EXPECT_EQ(abandonedWorkerCount(), kMaxAbandonedWorkers);
    EXPECT_EQ(processThreadCount(), threadsAtStart + kMaxAbandonedWorkers);

    for (int i = 0; i < 5; ++i) {
        auto refused = std::make_shared<FunctionJob>([] {});
        EXPECT_EQ(runWithTimeLimit(refused, 30000), WorkerOutcome::Refused) << i;
        EXPECT_EQ(refused->runThread.load(), 0u) << "a refused job never runs";
        EXPECT_EQ(refused.use_count(), 1) << "and nothing holds it";
    }
    EXPECT_EQ(processThreadCount(), threadsAtStart + kMaxAbandonedWorkers);

    SetEvent(releaseHandle);
    for (int i = 0; i < 1000 && abandonedWorkerCount() > 0; ++i) Sleep(10);
    EXPECT_EQ(abandonedWorkerCount(), 0) << "each ended worker leaves the count";
    auto next = std::make_shared<FunctionJob>([] {});
    EXPECT_EQ(runWithTimeLimit(next, 30000), WorkerOutcome::Finished);
    EXPECT_TRUE(next->finished);
}

// A worker that ends just as its caller gives up must not stay counted: many short races, then
// the count is back at zero.
TEST(ExchangeWorker, WorkerEndingAtItsDeadlineIsNotCountedForGood) {
    for (int i = 0; i < 40; ++i) {
        auto job = std::make_shared<FunctionJob>([] { Sleep(20); });
        const WorkerOutcome outcome = runWithTimeLimit(job, 20);
        EXPECT_NE(outcome, WorkerOutcome::Refused) << i;
        for (int w = 0; w < 500 && abandonedWorkerCount() > 0; ++w) Sleep(5);
    }
    EXPECT_EQ(abandonedWorkerCount(), 0);
}

// A thread cannot start while its creator holds the loader lock (as in a DllMain, or a crash
// handler that runs during process exit): after a short grace the caller runs the job itself,
// and the worker, once it starts, leaves it alone.
TEST(ExchangeWorker, CallerHoldingTheLoaderLockRunsTheJobItself) {
    typedef LONG(NTAPI * LockFn)(ULONG, ULONG*, ULONG_PTR*);
    typedef LONG(NTAPI * UnlockFn)(ULONG, ULONG_PTR);
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    LockFn lock = reinterpret_cast<LockFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
    UnlockFn unlock = reinterpret_cast<UnlockFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
    ASSERT_NE(lock, nullptr);
    ASSERT_NE(unlock, nullptr);

    std::atomic<int> runs{0};
    auto job = std::make_shared<FunctionJob>([&runs] { ++runs; });
    ULONG_PTR cookie = 0;
    ASSERT_EQ(lock(0, nullptr, &cookie), 0);
    const WorkerOutcome outcome = runWithTimeLimit(job, 30000);
    unlock(0, cookie);

    EXPECT_EQ(outcome, WorkerOutcome::Finished);
    EXPECT_EQ(job->runThread.load(), GetCurrentThreadId());
    // The worker starts once the lock is free, and must not run the job a second time.
    for (int i = 0; i < 100 && job.use_count() > 1; ++i) Sleep(10);
    EXPECT_EQ(job.use_count(), 1);
    EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace logger
}  // namespace gorse
