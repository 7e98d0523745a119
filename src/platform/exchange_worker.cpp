#include "platform/exchange_worker.h"

#include <new>

namespace gorse {
namespace logger {

namespace {

// How long a worker may take to start before the caller runs the job itself. A thread created
// while the calling thread holds the loader lock (a crash or a log call from a DllMain, or during
// process exit) cannot start until that lock is released, which may be never.
constexpr DWORD kStartGraceMs = 2000;

struct SharedJob {
    std::shared_ptr<WorkerJob> job;
    // 0: nobody runs the job yet; 1: the worker does; 2: the caller does. Whoever claims it first.
    volatile LONG claimed;
};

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
    if (InterlockedCompareExchange(&start->shared->claimed, 1, 0) == 0) runAbsorbing(*start->shared->job);
    HMODULE module = start->module;
    delete start;
    // Drops the reference taken for this thread in the same call that ends it, so no code of this
    // module runs after the module may have been unloaded.
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace

namespace {

volatile LONG g_inlineThreadId = 0;

}  // namespace

void runExchangesInlineOnThisThread() {
    InterlockedExchange(&g_inlineThreadId, static_cast<LONG>(GetCurrentThreadId()));
}

bool runWithTimeLimit(const std::shared_ptr<WorkerJob>& job, DWORD timeoutMs) {
    if (static_cast<LONG>(GetCurrentThreadId()) == InterlockedCompareExchange(&g_inlineThreadId, 0, 0)) {
        runAbsorbing(*job);
        return true;
    }
    std::shared_ptr<SharedJob> shared;
    WorkerStart* start = nullptr;
    HANDLE thread = nullptr;
    try {
        shared = std::make_shared<SharedJob>();
        shared->job = job;
        shared->claimed = 0;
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
        return true;
    }

    const ULONGLONG begin = GetTickCount64();
    DWORD waited = WaitForSingleObject(thread, timeoutMs < kStartGraceMs ? timeoutMs : kStartGraceMs);
    if (waited != WAIT_OBJECT_0 && InterlockedCompareExchange(&shared->claimed, 2, 0) == 0) {
        // The worker has not even started: run the job here. Should the worker start after all,
        // it finds the job taken and only ends.
        CloseHandle(thread);
        runAbsorbing(*job);
        return true;
    }
    if (waited != WAIT_OBJECT_0) {
        const ULONGLONG spent = GetTickCount64() - begin;
        waited = spent >= timeoutMs ? WAIT_TIMEOUT : WaitForSingleObject(thread, static_cast<DWORD>(timeoutMs - spent));
    }
    CloseHandle(thread);
    return waited == WAIT_OBJECT_0;
}

}  // namespace logger
}  // namespace gorse
