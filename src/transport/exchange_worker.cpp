#include "transport/exchange_worker.h"

#include <new>

namespace gorse {
namespace logger {

namespace {

struct WorkerStart {
    std::shared_ptr<WorkerJob> job;
    HMODULE module;
};

DWORD WINAPI workerMain(void* parameter) {
    WorkerStart* start = static_cast<WorkerStart*>(parameter);
    try {
        start->job->run();
    } catch (...) {
        // Out of memory inside the exchange: its result stays the failure it started with.
    }
    HMODULE module = start->module;
    delete start;
    // Drops the reference taken for this thread in the same call that ends it, so no code of this
    // module runs after the module may have been unloaded.
    if (module != nullptr) FreeLibraryAndExitThread(module, 0);
    return 0;
}

}  // namespace

bool runWithTimeLimit(const std::shared_ptr<WorkerJob>& job, DWORD timeoutMs) {
    WorkerStart* start = new (std::nothrow) WorkerStart{job, nullptr};
    HANDLE thread = nullptr;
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
        try {
            job->run();
        } catch (...) {
        }
        return true;
    }
    bool finished = WaitForSingleObject(thread, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(thread);
    return finished;
}

}  // namespace logger
}  // namespace gorse
