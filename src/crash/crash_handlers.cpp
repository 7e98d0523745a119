#include "crash/crash_handlers.h"

#include <windows.h>

#include <dbghelp.h>
#include <stdlib.h>

#include <atomic>

#include "crash/reporter_launch.h"
#include "platform/locks.h"
#include "platform/exchange_worker.h"
#include "platform/storage.h"
#include "record/log_record.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {
namespace {

constexpr DWORD kStatusNoncontinuableException = 0xC0000025;
constexpr DWORD kStatusInvalidParameter = 0xC000000D;
constexpr DWORD kStatusInvalidCrtParameter = 0xC0000417;
constexpr DWORD kBreakpoint = 0x80000003;
constexpr DWORD kSingleStep = 0x80000004;

using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                          PMINIDUMP_EXCEPTION_INFORMATION exception,
                                          PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                                          PMINIDUMP_CALLBACK_INFORMATION callback);

std::atomic<MinidumpCallback> g_minidumpCallback{nullptr};

constexpr DWORD kStatusStackOverflow = 0xC00000FD;
constexpr DWORD kStatusFatalAppExit = 0x40000015;
constexpr DWORD kAbortExitCode = 3;  // what the runtime's abort ends the process with

// How long one crash report may take from the dump to the end of its delivery: the dump (seconds
// under Wine), the host's callback, and the reporter's dialog (kReporterWaitWithUiMs) or a post.
constexpr DWORD kCrashWorkLimitMs = kReporterWaitWithUiMs + 2 * 60 * 1000;
// How long a second crashing thread waits once the owner has its report out and is ending the
// process (an exit that runs the host's atexit code, which may wait for the second thread).
constexpr DWORD kEndingWaitMs = 5000;
constexpr DWORD kGatePauseMs = 20;
// The worker opens the dump file within milliseconds; one that has not after this long is blocked.
constexpr DWORD kWorkerStartLimitMs = 20000;
constexpr DWORD kWorkerPollMs = 50;

// The thread that is inside the crash path, 0 when none. Thread ids are never 0.
volatile LONG g_crashOwner = 0;
// Set by an owner that has its report out and is ending the process.
volatile LONG g_crashEnding = 0;

// The crash worker: a thread made when the crash module starts, which writes the dump and
// delivers the report for the crashing thread on a stack of its own (a stack overflow leaves the
// crashing thread almost none). 0 / null until started.
struct CrashJob {
    EXCEPTION_POINTERS* exceptionInfo;
    AssertionInfo* assertion;
    DWORD threadId;
    volatile LONG created;
};
CrashJob g_job;
HANDLE g_jobReady = nullptr;  // auto-reset: a job is in g_job
HANDLE g_jobDone = nullptr;   // auto-reset: the worker finished it
volatile LONG g_workerId = 0;
volatile LONG g_workerBusy = 0;
// Set when the worker did not finish a job in time; later crashes do their own work.
volatile LONG g_workerStuck = 0;
PVOID g_stackOverflowHandler = nullptr;
SRWLOCK g_handlerLock = SRWLOCK_INIT;

[[noreturn]] void endProcess(DWORD code) {
    TerminateProcess(GetCurrentProcess(), code);
    for (;;) Sleep(INFINITE);
}

enum class CrashEntry { Owner, Nested };

// Lets one crashing thread at a time write the dump and deliver its report. Another thread that
// crashes meanwhile waits here: the first one normally ends the process while it waits, and if
// the first handler returns instead (a host that called the filter itself and went on), the
// waiter goes next. A fault inside the crash path re-enters on the owning thread (or on the
// worker doing the owner's job) and must not wait for itself.
//
// The wait is bounded. While the owner works, as long as a report may take; once the owner is
// ending the process, a few seconds: an owner that calls exit() runs the host's atexit code,
// which may wait for this very thread. When the time is up this thread ends the process with
// its own crash's code, without a second dump.
CrashEntry enterCrashPath(DWORD endCode) {
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    const ULONGLONG start = GetTickCount64();
    ULONGLONG endingSince = 0;
    for (;;) {
        LONG owner = InterlockedCompareExchange(&g_crashOwner, self, 0);
        if (owner == 0) return CrashEntry::Owner;
        if (owner == self) return CrashEntry::Nested;
        if (self == g_workerId && g_workerBusy != 0) return CrashEntry::Nested;
        const ULONGLONG now = GetTickCount64();
        if (g_crashEnding != 0) {
            if (endingSince == 0) endingSince = now;
            if (now - endingSince >= kEndingWaitMs) endProcess(endCode);
        } else if (now - start >= kCrashWorkLimitMs + kEndingWaitMs) {
            endProcess(endCode);
        }
        Sleep(kGatePauseMs);
    }
}

void markEnding() { InterlockedExchange(&g_crashEnding, 1); }

void leaveCrashPath() {
    InterlockedExchange(&g_crashEnding, 0);
    InterlockedExchange(&g_crashOwner, 0);
}

template <typename T>
T* allocateZeroed(T* fallback) {
    void* block = HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(T));
    return block != nullptr ? static_cast<T*>(block) : fallback;
}

// The default reporting of an invalid parameter ends the process at once with this status. The
// runtime this library links has no entry point for it, and calling the host's would re-enter the
// host's handler, which is ours.
[[noreturn]] void endAsInvalidParameter() {
    TerminateProcess(GetCurrentProcess(), kStatusInvalidCrtParameter);
    for (;;) Sleep(INFINITE);
}

[[noreturn]] void terminateWithOne() {
    TerminateProcess(GetCurrentProcess(), 1);
    for (;;) Sleep(INFINITE);
}

}  // namespace

void copyAssertionText(wchar_t (&field)[128], const wchar_t* text) {
    if (text == nullptr) text = L"(null)";
    size_t i = 0;
    for (; i + 1 < 128 && text[i] != L'\0'; ++i) field[i] = text[i];
    field[i] = L'\0';
}

void setMinidumpCallback(MinidumpCallback callback) { g_minidumpCallback.store(callback); }

MinidumpCallback minidumpCallback() { return g_minidumpCallback.load(); }

std::wstring minidumpPath() {
    std::wstring path;
    // Without the folder there is no safe place for the dump: never fall back to a relative path.
    if (!getDumpPath(acpToWide(sessionId()), path)) return std::wstring();
    return path;
}

namespace {

// The dump and the post-dump callback on the calling thread; threadId names the crashing thread
// in the dump's exception stream. *created turns 1 as soon as the file exists.
__attribute__((noinline)) bool writeMinidumpHere(EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion,
                                                 DWORD threadId, volatile LONG* created) {
    std::wstring path = minidumpPath();
    if (path.empty()) return false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    InterlockedExchange(created, 1);

    bool written = false;
    HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll");
    if (dbghelp != nullptr) {
        auto writeDump = reinterpret_cast<MiniDumpWriteDumpFn>(
            reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump")));
        if (writeDump != nullptr) {
            MINIDUMP_EXCEPTION_INFORMATION exception = {};
            exception.ThreadId = threadId;
            exception.ExceptionPointers = exceptionInfo;
            exception.ClientPointers = FALSE;
            // No callback structure at all: Wine calls the routine of a structure it is given
            // without checking it for null, and a null routine is the same as none.
            written = writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                                exceptionInfo != nullptr ? &exception : nullptr, nullptr, nullptr) != FALSE;
        }
        FreeLibrary(dbghelp);
    }
    CloseHandle(file);

    if (MinidumpCallback callback = minidumpCallback()) {
        callback(path.c_str(), nullptr, nullptr, exceptionInfo, assertion, written);
    }
    return true;
}

DWORD WINAPI crashWorkerProc(void*) {
    InterlockedExchange(&g_workerId, static_cast<LONG>(GetCurrentThreadId()));
    for (;;) {
        if (WaitForSingleObject(g_jobReady, INFINITE) != WAIT_OBJECT_0) return 0;
        // Whatever fails here must still let the crashing thread go on and end the process.
        try {
            writeMinidumpHere(g_job.exceptionInfo, g_job.assertion, g_job.threadId, &g_job.created);
        } catch (...) {
        }
        SetEvent(g_jobDone);
    }
}

bool workerAvailable() { return g_jobReady != nullptr && g_workerId != 0 && g_workerStuck == 0; }

// Hands the job to the worker and waits for it, bounded. Small on purpose: after a stack overflow
// this runs on what is left of the crashing thread's stack. Two stages: the worker must have the
// dump file open within kWorkerStartLimitMs, or it is taken to be blocked on a lock this thread
// holds (the heap's, the loader's: locks a thread may take again, but another thread never gets),
// and false comes back with *blocked set so the caller can do the work itself; after that the
// whole job has kCrashWorkLimitMs.
__attribute__((noinline)) bool handToWorker(EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion,
                                            bool* blocked) {
    *blocked = false;
    g_job.exceptionInfo = exceptionInfo;
    g_job.assertion = assertion;
    g_job.threadId = GetCurrentThreadId();
    g_job.created = 0;
    InterlockedExchange(&g_workerBusy, 1);
    SetEvent(g_jobReady);
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        DWORD waited = WaitForSingleObject(g_jobDone, kWorkerPollMs);
        if (waited == WAIT_OBJECT_0) {
            InterlockedExchange(&g_workerBusy, 0);
            return g_job.created != 0;
        }
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (g_job.created == 0 && elapsed >= kWorkerStartLimitMs) {
            *blocked = true;
            break;
        }
        if (elapsed >= kCrashWorkLimitMs) break;
    }
    // Stuck (a lock this thread holds, a hung callback): later crashes do their own work.
    InterlockedExchange(&g_workerStuck, 1);
    return g_job.created != 0;
}

LONG CALLBACK stackOverflowHandler(EXCEPTION_POINTERS* exceptionPointers) {
    if (exceptionPointers == nullptr || exceptionPointers->ExceptionRecord == nullptr ||
        exceptionPointers->ExceptionRecord->ExceptionCode != kStatusStackOverflow) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Only the worker has a stack to do the work on; without it the system's handling goes on.
    if (!workerAvailable() || static_cast<LONG>(GetCurrentThreadId()) == g_workerId) return EXCEPTION_CONTINUE_SEARCH;
    if (enterCrashPath(kStatusStackOverflow) == CrashEntry::Nested) return EXCEPTION_CONTINUE_SEARCH;
    bool blocked = false;
    handToWorker(exceptionPointers, nullptr, &blocked);
    markEnding();
    // The process cannot go on after its stack overflowed, and under Wine the unhandled-exception
    // filter is never reached for it: end it here, with the overflow's status.
    endProcess(kStatusStackOverflow);
}

}  // namespace

bool WriteMinidump(EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion) {
    if (workerAvailable() && static_cast<LONG>(GetCurrentThreadId()) != g_workerId) {
        bool blocked = false;
        bool created = handToWorker(exceptionInfo, assertion, &blocked);
        if (!blocked) return created;
        // The worker never got to the dump: this thread's stack is healthy (no overflow comes
        // here), so it does the work itself, where the locks it holds do not block it; its
        // exchanges too, which a new thread would start blocked on the same lock.
        runExchangesInlineOnThisThread();
    }
    volatile LONG created = 0;
    return writeMinidumpHere(exceptionInfo, assertion, GetCurrentThreadId(), &created);
}

bool startCrashWorker() {
    ExclusiveLock guard(&g_handlerLock);
    if (g_jobReady != nullptr) return g_workerId != 0;
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (ready == nullptr || done == nullptr) {
        if (ready != nullptr) CloseHandle(ready);
        if (done != nullptr) CloseHandle(done);
        return false;
    }
    // Loaded once now and kept: at crash time the loader lock may be held by the crashing thread.
    LoadLibraryW(L"dbghelp.dll");
    g_jobDone = done;
    g_jobReady = ready;
    HANDLE thread = CreateThread(nullptr, 0, &crashWorkerProc, nullptr, 0, nullptr);
    if (thread == nullptr) return false;
    CloseHandle(thread);
    // The worker announces itself before its first wait; until then crashes do their own work.
    for (int i = 0; i < 500 && g_workerId == 0; ++i) Sleep(1);
    return g_workerId != 0;
}

void installStackOverflowHandler() {
    ExclusiveLock guard(&g_handlerLock);
    if (g_stackOverflowHandler == nullptr) g_stackOverflowHandler = AddVectoredExceptionHandler(1, &stackOverflowHandler);
}

void removeStackOverflowHandler() {
    ExclusiveLock guard(&g_handlerLock);
    if (g_stackOverflowHandler != nullptr) RemoveVectoredExceptionHandler(g_stackOverflowHandler);
    g_stackOverflowHandler = nullptr;
}

// Not inlined: the exception address must be this call's return point inside the handler, and the
// captured stack must still hold the handler's frame.
__attribute__((noinline)) EXCEPTION_POINTERS* captureExceptionInfo(uint32_t code) {
    // Static blocks stand in when the heap refuses (a crash caused by a damaged heap); the crash
    // path runs on one thread at a time, so they are never shared.
    alignas(16) static CONTEXT fallbackContext;
    static EXCEPTION_RECORD fallbackRecord;
    static EXCEPTION_POINTERS fallbackPointers;

    CONTEXT* context = allocateZeroed<CONTEXT>(&fallbackContext);
    EXCEPTION_RECORD* record = allocateZeroed<EXCEPTION_RECORD>(&fallbackRecord);
    EXCEPTION_POINTERS* pointers = allocateZeroed<EXCEPTION_POINTERS>(&fallbackPointers);

    RtlCaptureContext(context);
    record->ExceptionCode = code;
    record->ExceptionFlags = 0;
    record->ExceptionRecord = nullptr;
    record->ExceptionAddress = __builtin_return_address(0);
    record->NumberParameters = 0;
    pointers->ExceptionRecord = record;
    pointers->ContextRecord = context;
    return pointers;
}

LONG HandleException(EXCEPTION_POINTERS* exceptionPointers) {
    if (exceptionPointers == nullptr || exceptionPointers->ExceptionRecord == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const DWORD code = exceptionPointers->ExceptionRecord->ExceptionCode;
    if (code == kBreakpoint || code == kSingleStep) return EXCEPTION_CONTINUE_SEARCH;
    // A fault inside our own crash path: let the system end the process instead of looping.
    if (enterCrashPath(code) == CrashEntry::Nested) return EXCEPTION_CONTINUE_SEARCH;
    bool created = WriteMinidump(exceptionPointers, nullptr);
    leaveCrashPath();
    return created ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

void __cdecl HandlePureVirtualCall() {
    if (enterCrashPath(kStatusNoncontinuableException) == CrashEntry::Owner) {
        AssertionInfo assertion = {};
        assertion.type = kAssertionPureVirtualCall;
        WriteMinidump(captureExceptionInfo(kStatusNoncontinuableException), &assertion);
        markEnding();
    }
    exit(0);
}

void __cdecl HandleInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                    unsigned int line, uintptr_t reserved) {
    (void)reserved;
    if (enterCrashPath(kStatusInvalidCrtParameter) == CrashEntry::Nested) endAsInvalidParameter();
    AssertionInfo assertion = {};
    copyAssertionText(assertion.expression, expression);
    copyAssertionText(assertion.function, function);
    copyAssertionText(assertion.file, file);
    assertion.line = line;
    assertion.type = kAssertionInvalidParameter;
    if (!WriteMinidump(captureExceptionInfo(kStatusInvalidParameter), &assertion)) endAsInvalidParameter();
    markEnding();
    exit(0);
}

void __cdecl TerminateHandler() {
    if (enterCrashPath(1) == CrashEntry::Owner) {
        WriteMinidump(captureExceptionInfo(0), nullptr);
        markEnding();
    }
    terminateWithOne();
}

void __cdecl UnexpectedHandler() {
    if (enterCrashPath(1) == CrashEntry::Owner) {
        WriteMinidump(captureExceptionInfo(0), nullptr);
        markEnding();
    }
    terminateWithOne();
}

void __cdecl HandleAbortSignal(int signal) {
    (void)signal;
    if (enterCrashPath(kAbortExitCode) == CrashEntry::Owner) {
        WriteMinidump(captureExceptionInfo(kStatusFatalAppExit), nullptr);
        markEnding();
    }
    endProcess(kAbortExitCode);
}

}  // namespace logger
}  // namespace gorse
