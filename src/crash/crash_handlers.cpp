#include "crash/crash_handlers.h"

#include <windows.h>

#include <dbghelp.h>
#include <stdlib.h>

#include <atomic>

#include "record/log_record.h"
#include "platform/storage.h"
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

// The thread that is inside the crash path, 0 when none. Thread ids are never 0.
volatile LONG g_crashOwner = 0;

enum class CrashEntry { Owner, Nested };

// Lets one crashing thread at a time write the dump and deliver its report. Another thread that
// crashes meanwhile waits here: the first one normally ends the process while it waits, and if
// the first handler returns instead (a host that called the filter itself and went on), the
// waiter goes next. A fault inside the crash path re-enters on the owning thread and must not
// wait for itself.
CrashEntry enterCrashPath() {
    const LONG self = static_cast<LONG>(GetCurrentThreadId());
    for (;;) {
        LONG owner = InterlockedCompareExchange(&g_crashOwner, self, 0);
        if (owner == 0) return CrashEntry::Owner;
        if (owner == self) return CrashEntry::Nested;
        Sleep(20);
    }
}

void leaveCrashPath() { InterlockedExchange(&g_crashOwner, 0); }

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

bool WriteMinidump(EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion) {
    std::wstring path = minidumpPath();
    if (path.empty()) return false;
    const DWORD threadId = GetCurrentThreadId();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;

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
    if (enterCrashPath() == CrashEntry::Nested) return EXCEPTION_CONTINUE_SEARCH;
    bool created = WriteMinidump(exceptionPointers, nullptr);
    leaveCrashPath();
    return created ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH;
}

void __cdecl HandlePureVirtualCall() {
    if (enterCrashPath() == CrashEntry::Owner) {
        AssertionInfo assertion = {};
        assertion.type = kAssertionPureVirtualCall;
        WriteMinidump(captureExceptionInfo(kStatusNoncontinuableException), &assertion);
    }
    exit(0);
}

void __cdecl HandleInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                    unsigned int line, uintptr_t reserved) {
    (void)reserved;
    if (enterCrashPath() == CrashEntry::Nested) endAsInvalidParameter();
    AssertionInfo assertion = {};
    copyAssertionText(assertion.expression, expression);
    copyAssertionText(assertion.function, function);
    copyAssertionText(assertion.file, file);
    assertion.line = line;
    assertion.type = kAssertionInvalidParameter;
    if (!WriteMinidump(captureExceptionInfo(kStatusInvalidParameter), &assertion)) endAsInvalidParameter();
    exit(0);
}

void __cdecl TerminateHandler() {
    if (enterCrashPath() == CrashEntry::Owner) WriteMinidump(captureExceptionInfo(0), nullptr);
    terminateWithOne();
}

void __cdecl UnexpectedHandler() {
    if (enterCrashPath() == CrashEntry::Owner) WriteMinidump(captureExceptionInfo(0), nullptr);
    terminateWithOne();
}

}  // namespace logger
}  // namespace gorse
