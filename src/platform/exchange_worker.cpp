#include "platform/exchange_worker.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "platform/thread_slot.h"

namespace gorse {
namespace logger {

namespace {

// How long a worker may take to start before the caller runs the job itself. A thread created
// while the calling thread holds the loader lock (a crash or a log call from a DllMain, or during
// process exit) cannot start until that lock is released, which may be never.
constexpr DWORD kStartGraceMs = 2000;

// How often a caller with nothing else to do checks whether it should abandon its exchange.
constexpr DWORD kAbandonCheckMs = 50;

// Workers whose caller gave up and that have not ended yet.
std::atomic<int> g_abandoned{0};

struct SharedJob {
    std::shared_ptr<WorkerJob> job;
    // 0: nobody runs the job yet; 1: the worker does; 2: the caller does. Whoever claims it first
    // (compare-exchange, acq_rel: the winner sees the job as the caller built it). (atomic)
    std::atomic<int> claimed{0};
    // Set by whichever of the two comes second: the caller giving up, or the worker ending. The
    // one that finds the other's mark settles g_abandoned, so a worker that ends just as its
    // caller gives up is never counted as stuck for good.
    std::atomic<int> left{0};
};

constexpr int kCallerGaveUp = 1;
constexpr int kWorkerEnded = 2;

struct WorkerStart {
    std::shared_ptr<SharedJob> shared;
    HMODULE module;
};

void runAbsorbing(WorkerJob& job) {
    try {
        job.run();
    } catch (...) {
        // Out of memory inside the exchange: its result stays the failure it started with.
    }
}

DWORD WINAPI workerMain(void* parameter) {
    WorkerStart* start = static_cast<WorkerStart*>(parameter);
    int unclaimed = 0;
    if (start->shared->claimed.compare_exchange_strong(unclaimed, 1, std::memory_order_acq_rel)) {
        runAbsorbing(*start->shared->job);
    }
    // The caller counted this worker as abandoned before marking it; undo that once it ends.
    if (start->shared->left.exchange(kWorkerEnded) == kCallerGaveUp) g_abandoned.fetch_sub(1);
    HMODULE module = start->module;
    delete start;
    // Drops the reference taken for this thread in the same call that ends it, so no code of this
    // module runs after the module may have been unloaded.
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}

// The calling thread's work while it waits for a worker (ScopedWaitWork).
ThreadValue g_waitWork;

// Waits up to `ms` for `thread`, doing the caller's WaitWork in steps as long as it has some,
// and stops waiting early when the WaitWork asks to abandon the exchange.
DWORD waitDoingWork(HANDLE thread, DWORD ms, bool* abandoned) {
    const ULONGLONG end = GetTickCount64() + ms;
    WaitWork* work = static_cast<WaitWork*>(g_waitWork.get());
    if (work == nullptr) return WaitForSingleObject(thread, ms);
    bool more = true;
    for (;;) {
        if (WaitForSingleObject(thread, 0) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
        const ULONGLONG now = GetTickCount64();
        if (now >= end) return WAIT_TIMEOUT;
        bool abandon = false;
        try {
            abandon = work->abandon();
        } catch (...) {
        }
        if (abandon) {
            *abandoned = true;
            return WAIT_TIMEOUT;
        }
        if (more) {
            try {
                more = work->step();
            } catch (...) {
                more = false;
            }
            continue;
        }
        // Nothing to do: wait in short slices so that a request to abandon is seen soon.
        const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(end - now, kAbandonCheckMs));
        if (WaitForSingleObject(thread, slice) == WAIT_OBJECT_0) return WAIT_OBJECT_0;
    }
}

}  // namespace

ScopedWaitWork::ScopedWaitWork(WaitWork* work) { g_waitWork.set(work); }

ScopedWaitWork::~ScopedWaitWork() { g_waitWork.set(nullptr); }

namespace {

// The thread whose exchanges run inline (the crash path's), 0 when none. A thread id alone with
// nothing published beside it: relaxed. (atomic)
std::atomic<DWORD> g_inlineThreadId{0};

}  // namespace

void runExchangesInlineOnThisThread() {
    g_inlineThreadId.store(GetCurrentThreadId(), std::memory_order_relaxed);
}

void stopRunningExchangesInline() { g_inlineThreadId.store(0, std::memory_order_relaxed); }

int abandonedWorkerCount() { return g_abandoned.load(); }

WorkerOutcome runWithTimeLimit(const std::shared_ptr<WorkerJob>& job, DWORD timeoutMs) {
    const DWORD inlineThread = g_inlineThreadId.load(std::memory_order_relaxed);
    if (inlineThread == GetCurrentThreadId()) {
        runAbsorbing(*job);
        return WorkerOutcome::Finished;
    }
    // A crash is being reported: no other exchange starts a thread meanwhile. A thread that starts
    // or ends takes the loader lock and then the heap, which the crashing thread may hold; the
    // dump it writes needs the loader lock. The caller keeps what it had to send.
    if (inlineThread != 0) return WorkerOutcome::Refused;
    // Checked, not reserved: two callers racing past it may leave one more worker stuck than
    // the bound, never an unbounded number (each caller waits for its own worker first).
    if (g_abandoned.load() >= kMaxAbandonedWorkers) return WorkerOutcome::Refused;
    std::shared_ptr<SharedJob> shared;
    WorkerStart* start = nullptr;
    HANDLE thread = nullptr;
    try {
        shared = std::make_shared<SharedJob>();
        shared->job = job;
        start = new WorkerStart{shared, nullptr};
    } catch (const std::bad_alloc&) {
        start = nullptr;
    }
    if (start != nullptr) {
        // Counts as a LoadLibrary of this module: a host that frees the DLL while the worker
        // still runs only drops its own reference.
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&workerMain),
                                &start->module)) {
            start->module = nullptr;
        }
        thread = CreateThread(nullptr, 0, workerMain, start, 0, nullptr);
        if (thread == nullptr) {
            if (start->module != nullptr) FreeLibrary(start->module);
            delete start;
        }
    }
    if (thread == nullptr) {
        // No thread to spare: the exchange runs here, still bounded by its own deadline checks.
        runAbsorbing(*job);
        return WorkerOutcome::Finished;
    }

    const ULONGLONG begin = GetTickCount64();
    bool abandoned = false;
    DWORD waited = waitDoingWork(thread, timeoutMs < kStartGraceMs ? timeoutMs : kStartGraceMs, &abandoned);
    int unclaimed = 0;
    if (waited != WAIT_OBJECT_0 && shared->claimed.compare_exchange_strong(unclaimed, 2, std::memory_order_acq_rel)) {
        // The worker has not even started: run the job here (or, when the caller abandons it, not
        // at all). Should the worker start after all, it finds the job taken and only ends.
        CloseHandle(thread);
        if (abandoned) return WorkerOutcome::GaveUp;
        runAbsorbing(*job);
        return WorkerOutcome::Finished;
    }
    if (waited != WAIT_OBJECT_0 && !abandoned) {
        const ULONGLONG spent = GetTickCount64() - begin;
        waited = spent >= timeoutMs ? WAIT_TIMEOUT
                                    : waitDoingWork(thread, static_cast<DWORD>(timeoutMs - spent), &abandoned);
    }
    CloseHandle(thread);
    if (waited == WAIT_OBJECT_0) return WorkerOutcome::Finished;
    // Counted first and undone when the worker turns out to have ended already, so the count
    // never misses a worker that is still alive.
    g_abandoned.fetch_add(1);
    if (shared->left.exchange(kCallerGaveUp) == kWorkerEnded) g_abandoned.fetch_sub(1);
    return WorkerOutcome::GaveUp;
}

}  // namespace logger
}  // namespace gorse
