#include "pipeline/flush.h"

#include <windows.h>

#include <atomic>
#include <utility>

#include "pipeline/delivery_stats.h"
#include "pipeline/recent_logs.h"
#include "transport/log_queue.h"
#include "transport/win_locks.h"

namespace gorse {
namespace logger {
namespace {

// Written under the host queue's critical section, read by flush without it.
std::atomic<uint64_t> g_accepted{0};

SRWLOCK g_finishedLock = SRWLOCK_INIT;
CONDITION_VARIABLE g_finishedChanged = CONDITION_VARIABLE_INIT;
uint64_t g_finished = 0;  // guarded by g_finishedLock

}  // namespace

void appendLoggedRecord(LogQueueBase& queue, LogRecord record) {
    if (!isHostLogQueue(queue)) {
        queue.appendPending(std::move(record));
        return;
    }
    captureRecentLog(record);
    // The count and the append happen under one hold of the (recursive) critical section, so the
    // count's order is the pending list's order: the sender finishes records in that order.
    CriticalSectionLock guard(&queue.lock);
    queue.appendPending(std::move(record));
    g_accepted.fetch_add(1, std::memory_order_release);
}

void markRecordsFinished(uint64_t n) {
    if (n == 0) return;
    {
        ExclusiveLock guard(&g_finishedLock);
        g_finished += n;
    }
    WakeAllConditionVariable(&g_finishedChanged);
}

bool waitForLoggedRecords(unsigned int timeoutMs) {
    const uint64_t target = g_accepted.load(std::memory_order_acquire);
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    ExclusiveLock guard(&g_finishedLock);
    while (g_finished < target) {
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        // Woken by every sender pass that finishes records; a timed-out wait re-checks the clock.
        const ULONGLONG left = deadline - now;
        // INFINITE is 0xFFFFFFFF: the longest finite wait is one below it.
        SleepConditionVariableSRW(&g_finishedChanged, &g_finishedLock, left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left), 0);
    }
    return true;
}

uint64_t recordsAccepted() { return g_accepted.load(); }

uint64_t recordsFinished() {
    ExclusiveLock guard(&g_finishedLock);
    return g_finished;
}

}  // namespace logger
}  // namespace gorse
