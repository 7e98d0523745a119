// The crash entry points the exports hand out, the stack overflow handler, and the minidump
// writer behind them. Each handler runs on the crashing thread and hands the dump and the report
// to the crash worker, a thread made when the crash module starts, so they are made on a healthy
// stack; the crashing thread waits for it, bounded (without a worker it does the work itself). A
// second thread that crashes meanwhile waits until the first is done, so one process never writes
// its single dump file twice at once; that wait is bounded too (crash_handlers.cpp).
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace gorse {
namespace logger {

// What a handler knew besides the processor state when it was entered without a hardware
// exception. Built all zero on the handler's stack.
struct AssertionInfo {
    wchar_t expression[128];
    wchar_t function[128];
    wchar_t file[128];
    uint32_t line;
    uint32_t type;  // 1 invalid runtime parameter, 2 pure virtual call
};

constexpr uint32_t kAssertionInvalidParameter = 1;
constexpr uint32_t kAssertionPureVirtualCall = 2;

// Copies a caller's text into a fixed field, cut to 127 units and always terminated; null reads
// the way the runtime prints a null "%s", "(null)".
void copyAssertionText(wchar_t (&field)[128], const wchar_t* text);

// Runs after every dump attempt whose file could be created; its result is ignored.
using MinidumpCallback = bool (*)(const wchar_t* dumpPath, const wchar_t* minidumpId, void* context,
                                  EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion, bool written);

// Process-wide; null until the crash module starts. Any thread.
void setMinidumpCallback(MinidumpCallback callback);
MinidumpCallback minidumpCallback();

// "<dump folder>\<sessionId>.dmp", or empty when the dump folder cannot be made.
std::wstring minidumpPath();

// Writes the process's dump (MiniDumpNormal through dbghelp, resolved when the crash worker
// starts), then calls the post-dump callback, on the crash worker when there is one (the calling
// thread waits for it step by step, see the limits below) and on the calling thread otherwise.
// True when the dump file could be created, whether or not the dump itself was written; false
// otherwise, and then the callback is not called.
bool WriteMinidump(EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion);

// The crash path is bounded step by step. Whoever does the work (the crash worker, or the
// crashing thread when the worker was given up) announces each step with its limit; whoever waits
// (the crashing thread for the worker, the watchdog for the crashing thread) gives the work up
// when a step passes its limit. A worker given up before its dump is written is replaced by the
// crashing thread; later than that, and when the crashing thread's own record or delivery passes
// a limit, the process ends with its crash's code and whatever is stored stays for the next
// start's resend. (The crashing thread's own dump is not watched: see writeMinidumpHere.)
constexpr DWORD kCrashFileStepMs = 20000;    // to the dump file (milliseconds unless blocked)
constexpr DWORD kCrashDumpStepMs = 60000;    // the dump itself (3 to 5 s under Wine)
constexpr DWORD kCrashRecordStepMs = 60000;  // the crash record, the claim and the host's callback
constexpr DWORD kCrashStoreStepMs = 20000;   // the ".dat" file and the dump read back for the post
// Beyond the post's own deadline or the reporter's wait. Generous: a crashing thread that posts
// itself checks no deadline between the exchange's calls, and a post that is merely slow (a dump
// of a megabyte on a loaded machine) should still end with its files deleted.
constexpr DWORD kCrashDeliveryGraceMs = 30000;
// The current step of the crash path may take up to `milliseconds` from now. Any thread.
void setCrashStepLimit(DWORD milliseconds);

// Starts the crash worker once per process; true when it runs. Never stopped: it only waits.
bool startCrashWorker();
// The vectored handler that takes EXCEPTION_STACK_OVERFLOW (and nothing else) to the worker and
// ends the process with that status. Installed by the crash module's start, removed by
// DestroyGorseLogger. Under Wine the unhandled-exception filter never sees a stack overflow.
void installStackOverflowHandler();
void removeStackOverflowHandler();

// Exception information for a handler that has none: the given code, the handler's own code
// address and processor context. Never null; never freed (the process is about to end).
EXCEPTION_POINTERS* captureExceptionInfo(uint32_t code);

// The unhandled-exception filter: no dump for breakpoints and single steps.
LONG HandleException(EXCEPTION_POINTERS* exceptionPointers);
// Runtime handlers; none of them returns.
void __cdecl HandlePureVirtualCall();
void __cdecl HandleInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                    unsigned int line, uintptr_t reserved);
void __cdecl TerminateHandler();
void __cdecl UnexpectedHandler();
// For signal(SIGABRT, ...): a dump with STATUS_FATAL_APP_EXIT, then the process ends with exit
// code 3, as abort() ends it.
void __cdecl HandleAbortSignal(int signal);

}  // namespace logger
}  // namespace gorse
