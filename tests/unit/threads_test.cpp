#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <vector>

#include "platform/threads.h"

using namespace gorse::logger::threads;

namespace {

// A hang guard, not a timing check: a broken wake-up shows as a failure instead of a stuck run.
constexpr DWORD kHangGuardMs = 20000;

struct Shared {
    Condition condition;
    bool go = false;
    int awake = 0;
};

DWORD WINAPI waitForGo(LPVOID parameter) {
    Shared* shared = static_cast<Shared*>(parameter);
    shared->condition.lock();
    while (!shared->go) shared->condition.wait(0);
    ++shared->awake;
    shared->condition.unlock();
    return 0;
}

// Starts n waiters. Whether they already sit in wait() does not matter for correctness: each
// re-checks go under the mutex before it waits.
void startWaiters(Shared& shared, int n, std::vector<HANDLE>& handles) {
    for (int i = 0; i < n; ++i) handles.push_back(CreateThread(nullptr, 0, waitForGo, &shared, 0, nullptr));
    Sleep(50);
}

bool joinAll(const std::vector<HANDLE>& handles) {
    bool all =
        WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), TRUE, kHangGuardMs) != WAIT_TIMEOUT;
    for (HANDLE h : handles) CloseHandle(h);
    return all;
}

}  // namespace

TEST(ThreadsMutex, IsRecursive) {
    Mutex mutex;
    mutex.lock();
    mutex.lock();  // a non-recursive mutex would deadlock here
    mutex.unlock();
    mutex.unlock();
}

TEST(ThreadsCondition, TimedWaitWithoutSignalReportsTimeoutAndKeepsTheMutex) {
    Condition condition;
    condition.lock();
    EXPECT_FALSE(condition.wait(1));
    EXPECT_FALSE(condition.wait(5));
    // The mutex must be ours again: another thread cannot take it while we hold it.
    HANDLE other = CreateThread(
        nullptr, 0,
        [](LPVOID p) -> DWORD {
            static_cast<Condition*>(p)->lock();
            static_cast<Condition*>(p)->unlock();
            return 0;
        },
        &condition, 0, nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 100), static_cast<DWORD>(WAIT_TIMEOUT));
    condition.unlock();
    EXPECT_EQ(WaitForSingleObject(other, kHangGuardMs), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(other);
}

TEST(ThreadsCondition, SignalWakesOneWaiterAndBroadcastWakesTheRest) {
    Shared shared;
    std::vector<HANDLE> handles;
    startWaiters(shared, 4, handles);

    shared.condition.lock();
    shared.go = true;
    shared.condition.signal();
    shared.condition.unlock();
    Sleep(50);

    shared.condition.lock();
    shared.condition.broadcast();  // returns only after every waiter left its wait
    shared.condition.unlock();
    ASSERT_TRUE(joinAll(handles));
    EXPECT_EQ(shared.awake, 4);
}

TEST(ThreadsCondition, SignalAndBroadcastWithoutWaitersAreHarmless) {
    Condition condition;
    condition.lock();
    condition.signal();
    condition.broadcast();
    // No stale semaphore count: a timed wait still times out.
    EXPECT_FALSE(condition.wait(5));
    condition.unlock();
}

TEST(ThreadsCondition, RepeatedBroadcastRoundsNeverLoseAWaiter) {
    for (int round = 0; round < 20; ++round) {
        Shared shared;
        std::vector<HANDLE> handles;
        for (int i = 0; i < 3; ++i) handles.push_back(CreateThread(nullptr, 0, waitForGo, &shared, 0, nullptr));
        shared.condition.lock();
        shared.go = true;
        shared.condition.broadcast();
        shared.condition.unlock();
        ASSERT_TRUE(joinAll(handles)) << "round " << round;
        EXPECT_EQ(shared.awake, 3);
    }
}

namespace {

class CountingThread : public Thread {
public:
    bool start() {
        lock();
        bool made = record == nullptr && createThread();
        while (made && !running) wait(50);
        unlock();
        return made;
    }
    void stop() {
        lock();
        stopRequested = true;
        broadcast();
        unlock();
        joinThread();
    }
    bool hasRecord() {
        lock();
        bool has = record != nullptr;
        unlock();
        return has;
    }
    std::atomic<int> passes{0};
    std::atomic<int> bodies{0};

protected:
    DWORD run() override {
        ++bodies;
        lock();
        running = true;
        signal();
        while (!stopRequested) {
            wait(10);
            ++passes;
        }
        running = false;
        unlock();
        return 0;
    }
};

}  // namespace

TEST(ThreadsThread, RunsTheBodyOnceAndJoinsOnStop) {
    CountingThread thread;
    ASSERT_TRUE(thread.start());
    EXPECT_FALSE(thread.start());  // the record exists: no second thread
    EXPECT_TRUE(thread.hasRecord());
    thread.stop();
    EXPECT_FALSE(thread.hasRecord());
    EXPECT_EQ(thread.bodies.load(), 1);
    EXPECT_GE(thread.passes.load(), 1);
}
