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

// Set at the crash module's start, read by the crash path. A function pointer alone with nothing
// published beside it; the default (sequentially consistent) order costs nothing on this path.
std::atomic<MinidumpCallback> g_minidumpCallback{nullptr};

constexpr DWORD kStatusStackOverflow = 0xC00000FD;
constexpr DWORD kStatusFatalAppExit = 0x40000015;
constexpr DWORD kAbortExitCode = 3;  // what the runtime's abort ends the process with

// How long one crash report may take from the dump to the end of its delivery: the sum of its
// steps' limits (crash_handlers.h) with the longest delivery, the reporter's dialog. A second
// crashing thread waits at most this long for the first.
// Bounded crash-path waits: departure: docs/compatibility.md
constexpr DWORD kCrashWorkLimitMs = kCrashFileStepMs + kCrashDumpStepMs + kCrashRecordStepMs + kCrashStoreStepMs +
                                    kReporterWaitWithUiMs + kCrashDeliveryGraceMs;
// How long a second crashing thread waits once the owner has its report out and is ending the
// process (an exit that runs the host's atexit code, which may wait for the second thread).
constexpr DWORD kEndingWaitMs = 5000;
constexpr DWORD kGatePauseMs = 20;
constexpr DWORD kWorkerPollMs = 50;

// Where the job of the worker stands; the crashing thread reads it when it gives the worker up.
constexpr int kStageHanded = 0;     // nothing done yet
constexpr int kStageFileOpen = 1;   // the dump file is created, its handle in CrashJob::file
constexpr int kStageDumpDone = 2;   // the dump is written (or failed) and its file closed

// The thread that is inside the crash path, 0 when none (thread ids are never 0), and the code it
// ends the process with. Compare-exchange on the owner (acq_rel) makes one thread the owner; the
// code is stored after it and read only by the watchdog, after the owner armed it through an event
// (SetEvent/WaitForSingleObject order memory), so relaxed is enough for the code.
std::atomic<DWORD> g_crashOwner{0};
std::atomic<DWORD> g_crashEndCode{0};
// Set by an owner that has its report out and is ending the process. Only a flag for waiters that
// poll: no data is published through it, so relaxed loads and stores.
std::atomic<bool> g_crashEnding{false};

// GetTickCount64() value by which the crash path's current step must be done; 0 while no crash
// work runs. Whoever does the work moves it forward step by step (setCrashStepLimit); whoever
// waits for that work (the crashing thread for the worker, the watchdog for the crashing thread)
// gives up once it has passed. A single 64-bit value read whole, with no other data hanging on
// it: relaxed is enough, a waiter that reads a slightly older deadline only waits one poll longer.
std::atomic<ULONGLONG> g_stepDeadline{0};

// dbghelp's MiniDumpWriteDump, resolved when the crash module starts. At crash time LoadLibrary
// would wait for the loader lock, which a crash inside a DllMain leaves held by the crashing
// thread. Stored once before the worker starts (CreateThread orders it) and never changed.
using MiniDumpWriteDumpFn = BOOL(WINAPI*)(HANDLE process, DWORD processId, HANDLE file, MINIDUMP_TYPE type,
                                          PMINIDUMP_EXCEPTION_INFORMATION exception,
                                          PMINIDUMP_USER_STREAM_INFORMATION userStreams,
                                          PMINIDUMP_CALLBACK_INFORMATION callback);
std::atomic<MiniDumpWriteDumpFn> g_writeDump{nullptr};
// dbghelp's option switches, resolved with it. Wine's MiniDumpWriteDump, in a process where
// nobody initialized dbghelp, initializes it for the dump with every module's symbols loaded and
// cleans up after: it parses the debug information of every module (seconds for a module built
// with debug information) and was seen to fault on a bad heap pointer in that clean-up for a module
// carrying a build id. Deferred loads keep the module list the dump needs without the symbols.
using SymOptionsGetFn = DWORD(WINAPI*)();
using SymOptionsSetFn = DWORD(WINAPI*)(DWORD options);
std::atomic<SymOptionsGetFn> g_getSymOptions{nullptr};
std::atomic<SymOptionsSetFn> g_setSymOptions{nullptr};

// The crash worker: a thread made when the crash module starts, which writes the dump and
// delivers the report for the crashing thread on a stack of its own (a stack overflow leaves the
// crashing thread almost none). 0 / null until started.
//
// Handshake: the crashing thread fills the plain fields, then SetEvent(g_jobReady); the worker
// reads them after its wait returns. The event's set and wait order memory like a release and an
// acquire, so the plain fields need nothing more. stage and file are written by the worker while
// the crashing thread polls them: file is stored before stage moves to kStageFileOpen (release),
// and a crashing thread that reads that stage (acquire) sees the handle.
struct CrashJob {
    EXCEPTION_POINTERS* exceptionInfo;
    AssertionInfo* assertion;
    DWORD threadId;
    std::atomic<int> stage;
    std::atomic<HANDLE> file;
    std::atomic<bool> created;
};
CrashJob g_job;
HANDLE g_jobReady = nullptr;  // auto-reset: a job is in g_job
HANDLE g_jobDone = nullptr;   // auto-reset: the worker finished it
// The worker's thread id once it waits for jobs. Release on store, acquire on load: a thread that
// sees the id also sees the events created before it.
std::atomic<DWORD> g_workerId{0};
// Set while the worker does a job, so that a fault inside that job is taken as nested. Only read
// by the worker itself and by threads that then merely compare: relaxed.
std::atomic<bool> g_workerBusy{false};
// Set when the worker was given up; later crashes do their own work, and a worker that wakes up
// after all stops before it touches the dump file again. Sequentially consistent: the worker
// checks it right after its own store of the stage, and the crashing thread sets it before it
// reads the stage, so at least one of them sees the other's store (a store-then-load pair on two
// variables from two threads, which acquire/release alone does not order).
std::atomic<bool> g_workerStuck{false};

// The watchdog: a thread made with the worker that ends the process when the crashing thread
// does the work itself and a step passes its deadline (an exchange that never ends, such as a
// TLS handshake nobody answers, cannot be abandoned from the thread it runs on). It only waits,
// reads g_stepDeadline and calls TerminateProcess: no heap, no loader lock.
HANDLE g_watchdogArm = nullptr;     // auto-reset
HANDLE g_watchdogArmed = nullptr;   // auto-reset: the watchdog read the deadline and goes to sleep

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
    const DWORD self = GetCurrentThreadId();
    const ULONGLONG start = GetTickCount64();
    ULONGLONG endingSince = 0;
    for (;;) {
        DWORD owner = 0;
        if (g_crashOwner.compare_exchange_strong(owner, self, std::memory_order_acq_rel)) {
            g_crashEndCode.store(endCode, std::memory_order_relaxed);
            return CrashEntry::Owner;
        }
        if (owner == self) return CrashEntry::Nested;
        if (self == g_workerId.load(std::memory_order_acquire) && g_workerBusy.load(std::memory_order_relaxed)) {
            return CrashEntry::Nested;
        }
        const ULONGLONG now = GetTickCount64();
        if (g_crashEnding.load(std::memory_order_relaxed)) {
            if (endingSince == 0) endingSince = now;
            if (now - endingSince >= kEndingWaitMs) endProcess(endCode);
        } else if (now - start >= kCrashWorkLimitMs + kEndingWaitMs) {
            endProcess(endCode);
        }
        Sleep(kGatePauseMs);
    }
}

void markEnding() { g_crashEnding.store(true, std::memory_order_relaxed); }

void leaveCrashPath() {
    // The handler returned (a host that called the filter itself goes on): no step is under way,
    // and the watchdog, seeing no deadline, goes back to waiting.
    g_stepDeadline.store(0, std::memory_order_relaxed);
    g_crashEnding.store(false, std::memory_order_relaxed);
    stopRunningExchangesInline();
    g_crashOwner.store(0, std::memory_order_release);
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

void armWatchdog();

// Whether this thread is a worker that was given up: it must then leave the dump file and the
// rest of the report to the crashing thread.
bool givenUp(const CrashJob* job) { return job != nullptr && g_workerStuck.load(std::memory_order_seq_cst); }

void publishStage(CrashJob* job, int stage) {
    if (job != nullptr) job->stage.store(stage, std::memory_order_seq_cst);
}

// The dump and the post-dump callback on the calling thread; threadId names the crashing thread
// in the dump's exception stream. `job` is the worker's job, whose stage is published as the work
// goes; null on the crashing thread. `file` is the dump file a given-up worker left open (the
// crashing thread writes through that handle: the worker opened it without sharing), or
// INVALID_HANDLE_VALUE.
//
// A worker that is given up stops at its next check and leaves its handle open: the crashing
// thread may be writing through it, and the process is about to end.
__attribute__((noinline)) bool writeMinidumpHere(EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion,
                                                 DWORD threadId, CrashJob* job, HANDLE file) {
    std::wstring path = minidumpPath();
    if (path.empty() || givenUp(job)) return false;
    if (file == INVALID_HANDLE_VALUE) {
        // Opened without truncation: a worker that wakes up after it was given up must not empty
        // the dump the crashing thread wrote meanwhile. Truncated below, once it is ours.
        file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE) return false;
    }
    if (job != nullptr) {
        job->file.store(file, std::memory_order_relaxed);
        job->created.store(true, std::memory_order_relaxed);
    }
    publishStage(job, kStageFileOpen);
    if (givenUp(job)) return true;
    // The crashing thread set one limit for the file and the dump together (see WriteMinidump).
    if (job != nullptr) setCrashStepLimit(kCrashDumpStepMs);
    LARGE_INTEGER zero = {};
    SetFilePointerEx(file, zero, nullptr, FILE_BEGIN);
    SetEndOfFile(file);

    bool written = false;
    if (MiniDumpWriteDumpFn writeDump = g_writeDump.load(std::memory_order_relaxed)) {
        // The process is ending: the host's own dbghelp options (dbghelp keeps one set per
        // process) are put back only should the handler return.
        SymOptionsGetFn getOptions = g_getSymOptions.load(std::memory_order_relaxed);
        SymOptionsSetFn setOptions = g_setSymOptions.load(std::memory_order_relaxed);
        const bool options = getOptions != nullptr && setOptions != nullptr;
        const DWORD hostOptions = options ? getOptions() : 0;
        if (options) setOptions(hostOptions | SYMOPT_DEFERRED_LOADS);
        MINIDUMP_EXCEPTION_INFORMATION exception = {};
        exception.ThreadId = threadId;
        exception.ExceptionPointers = exceptionInfo;
        exception.ClientPointers = FALSE;
        // No callback structure at all: Wine calls the routine of a structure it is given
        // without checking it for null, and a null routine is the same as none.
        written = writeDump(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
                            exceptionInfo != nullptr ? &exception : nullptr, nullptr, nullptr) != FALSE;
        if (options) setOptions(hostOptions);
    }
    // The stage moves before the check (both sequentially consistent, against the crashing
    // thread's store of g_workerStuck before its read of the stage): either this worker sees that
    // it was given up and leaves the handle alone, or the crashing thread sees the dump done and
    // never touches the handle this worker closes next.
    publishStage(job, kStageDumpDone);
    if (givenUp(job)) return true;
    CloseHandle(file);

    setCrashStepLimit(kCrashRecordStepMs);
    // The crashing thread working itself: from here on (the record, the callback, the post) the
    // watchdog bounds it. Armed only now, after the dump: with the watchdog in a timed wait the
    // crashing thread's MiniDumpWriteDump was seen to stall under Wine while it held the heap
    // lock (the dump suspends every other thread to read its context).
    if (job == nullptr) armWatchdog();
    if (MinidumpCallback callback = minidumpCallback()) {
        callback(path.c_str(), nullptr, nullptr, exceptionInfo, assertion, written);
    }
    return true;
}

DWORD WINAPI crashWorkerProc(void*) {
    g_workerId.store(GetCurrentThreadId(), std::memory_order_release);
    for (;;) {
        if (WaitForSingleObject(g_jobReady, INFINITE) != WAIT_OBJECT_0) return 0;
        // The report's exchange runs on this thread, not on one started now: a new thread cannot
        // start while the crashing thread holds the loader lock (a crash inside a DllMain), and
        // pinning the module for it takes that lock too. The crashing thread waits for this one
        // with the step's deadline, so an exchange that never ends is still given up.
        runExchangesInlineOnThisThread();
        // Whatever fails here must still let the crashing thread go on and end the process.
        try {
            writeMinidumpHere(g_job.exceptionInfo, g_job.assertion, g_job.threadId, &g_job, INVALID_HANDLE_VALUE);
        } catch (...) {
        }
        if (givenUp(&g_job)) return 0;
        SetEvent(g_jobDone);
    }
}

bool workerAvailable() {
    return g_jobReady != nullptr && g_workerId.load(std::memory_order_acquire) != 0 &&
           !g_workerStuck.load(std::memory_order_seq_cst);
}

DWORD WINAPI watchdogProc(void*) {
    for (;;) {
        if (WaitForSingleObject(g_watchdogArm, INFINITE) != WAIT_OBJECT_0) return 0;
        // One sleep per deadline, not a polling loop: a thread that keeps waking up while the
        // crashing thread writes the dump was seen to stall MiniDumpWriteDump under Wine (it
        // suspends every other thread and reads its context). A step that moved the deadline on
        // meanwhile only costs another sleep.
        for (;;) {
            const ULONGLONG deadline = g_stepDeadline.load(std::memory_order_relaxed);
            if (deadline == 0) break;  // the handler returned: wait for the next crash
            const ULONGLONG now = GetTickCount64();
            if (now > deadline) endProcess(g_crashEndCode.load(std::memory_order_relaxed));
            SetEvent(g_watchdogArmed);
            Sleep(static_cast<DWORD>(deadline - now) + 1);
        }
    }
}

void armWatchdog() {
    if (g_watchdogArm == nullptr) return;
    ResetEvent(g_watchdogArmed);
    SetEvent(g_watchdogArm);
    // Bounded: the watchdog only reads a value before it acknowledges.
    WaitForSingleObject(g_watchdogArmed, 2000);
}

// What the crashing thread learns from handToWorker.
struct CrashWorkerOutcome {
    bool created;  // the dump file was created
    int stage;     // how far the worker got (kStage...)
    bool givenUp;  // the worker passed a step's deadline and was given up
    HANDLE file;   // the dump file the worker left open, when stage is kStageFileOpen
};

// Hands the job to the worker and waits for it, bounded by the deadline of the step the worker
// is in (it moves the deadline forward at each step: the dump file within kCrashFileStepMs, the
// dump, the record, the delivery; crash_handlers.h). A worker that passes a deadline is given up,
// whatever it had done: it is blocked on a lock this thread holds (the heap's, the loader's:
// locks a thread may take again, but another thread never gets), or in an exchange that never
// ends, or in a host callback that hangs. Small on purpose: after a stack overflow this runs on
// what is left of the crashing thread's stack.
__attribute__((noinline)) void handToWorker(EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion,
                                            CrashWorkerOutcome* outcome) {
    g_job.exceptionInfo = exceptionInfo;
    g_job.assertion = assertion;
    g_job.threadId = GetCurrentThreadId();
    g_job.stage.store(kStageHanded, std::memory_order_relaxed);
    g_job.file.store(INVALID_HANDLE_VALUE, std::memory_order_relaxed);
    g_job.created.store(false, std::memory_order_relaxed);
    g_workerBusy.store(true, std::memory_order_relaxed);
    setCrashStepLimit(kCrashFileStepMs);
    SetEvent(g_jobReady);
    outcome->givenUp = false;
    for (;;) {
        if (WaitForSingleObject(g_jobDone, kWorkerPollMs) == WAIT_OBJECT_0) break;
        if (GetTickCount64() > g_stepDeadline.load(std::memory_order_relaxed)) {
            // Given up before the stage is read (see writeMinidumpHere for why the order matters).
            g_workerStuck.store(true, std::memory_order_seq_cst);
            outcome->givenUp = true;
            break;
        }
    }
    g_workerBusy.store(false, std::memory_order_relaxed);
    outcome->stage = g_job.stage.load(std::memory_order_seq_cst);
    outcome->created = g_job.created.load(std::memory_order_relaxed);
    outcome->file = outcome->stage == kStageFileOpen ? g_job.file.load(std::memory_order_relaxed) : INVALID_HANDLE_VALUE;
}

LONG CALLBACK stackOverflowHandler(EXCEPTION_POINTERS* exceptionPointers) {
    if (exceptionPointers == nullptr || exceptionPointers->ExceptionRecord == nullptr ||
        exceptionPointers->ExceptionRecord->ExceptionCode != kStatusStackOverflow) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Only the worker has a stack to do the work on; without it the system's handling goes on.
    if (!workerAvailable() || GetCurrentThreadId() == g_workerId.load(std::memory_order_acquire)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (enterCrashPath(kStatusStackOverflow) == CrashEntry::Nested) return EXCEPTION_CONTINUE_SEARCH;
    CrashWorkerOutcome outcome;
    handToWorker(exceptionPointers, nullptr, &outcome);
    markEnding();
    // The process cannot go on after its stack overflowed, and under Wine the unhandled-exception
    // filter is never reached for it: end it here, with the overflow's status.
    endProcess(kStatusStackOverflow);
}

}  // namespace

void setCrashStepLimit(DWORD milliseconds) {
    g_stepDeadline.store(GetTickCount64() + milliseconds, std::memory_order_relaxed);
}

bool WriteMinidump(EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion) {
    HANDLE file = INVALID_HANDLE_VALUE;
    if (workerAvailable() && GetCurrentThreadId() != g_workerId.load(std::memory_order_acquire)) {
        CrashWorkerOutcome outcome;
        handToWorker(exceptionInfo, assertion, &outcome);
        // Once the dump is written the rest cannot be taken over without a second callback and
        // record: a worker given up that late leaves what it stored for the resend.
        if (!outcome.givenUp || outcome.stage >= kStageDumpDone) return outcome.created;
        file = outcome.file;
    }
    // The worker never finished the dump: this thread's stack is healthy (no overflow comes here),
    // so it does the work itself, where the locks it holds do not block it; its exchanges too,
    // which a new thread would start blocked on the same lock. Nothing can abandon an exchange on
    // the thread it runs on, so the watchdog ends the process should a step pass its deadline;
    // what was stored by then stays for the next start's resend.
    runExchangesInlineOnThisThread();
    setCrashStepLimit(kCrashFileStepMs + kCrashDumpStepMs);
    return writeMinidumpHere(exceptionInfo, assertion, GetCurrentThreadId(), nullptr, file);
}

bool startCrashWorker() {
    ExclusiveLock guard(&g_handlerLock);
    if (g_jobReady != nullptr) return g_workerId.load(std::memory_order_acquire) != 0;
    HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE arm = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE armed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (ready == nullptr || done == nullptr || arm == nullptr || armed == nullptr) {
        for (HANDLE event : {ready, done, arm, armed}) {
            if (event != nullptr) CloseHandle(event);
        }
        return false;
    }
    // Loaded once now and kept, with the function resolved: at crash time the loader lock may be
    // held by the crashing thread (a crash inside a DllMain), and LoadLibrary or GetProcAddress
    // would wait for it.
    if (HMODULE dbghelp = LoadLibraryW(L"dbghelp.dll")) {
        g_writeDump.store(reinterpret_cast<MiniDumpWriteDumpFn>(
                              reinterpret_cast<void*>(GetProcAddress(dbghelp, "MiniDumpWriteDump"))),
                          std::memory_order_relaxed);
        g_getSymOptions.store(reinterpret_cast<SymOptionsGetFn>(
                                  reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymGetOptions"))),
                              std::memory_order_relaxed);
        g_setSymOptions.store(reinterpret_cast<SymOptionsSetFn>(
                                  reinterpret_cast<void*>(GetProcAddress(dbghelp, "SymSetOptions"))),
                              std::memory_order_relaxed);
    }
    g_jobDone = done;
    g_jobReady = ready;
    g_watchdogArm = arm;
    g_watchdogArmed = armed;
    HANDLE watchdog = CreateThread(nullptr, 0, &watchdogProc, nullptr, 0, nullptr);
    if (watchdog != nullptr) {
        CloseHandle(watchdog);
    } else {
        g_watchdogArm = nullptr;
    }
    HANDLE thread = CreateThread(nullptr, 0, &crashWorkerProc, nullptr, 0, nullptr);
    if (thread == nullptr) return false;
    CloseHandle(thread);
    // The worker announces itself before its first wait; until then crashes do their own work.
    for (int i = 0; i < 500 && g_workerId.load(std::memory_order_acquire) == 0; ++i) Sleep(1);
    return g_workerId.load(std::memory_order_acquire) != 0;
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
