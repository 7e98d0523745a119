// The unmangled entry points: the single instances and the crash handlers. No exception leaves
// them (a C caller cannot catch one): the single instances are made on first use, and a failed
// allocation there gives null; the next call tries again.
#include <GorseLogger.h>

#include <signal.h>
#include <stdlib.h>

#include "crash/crash_handlers.h"

using gorse::logger::GorseLogger;

extern "C" {

GorseLogger* GetGorseLogger() {
    try {
        return GorseLogger::GetInstance();
    } catch (...) {
        return nullptr;
    }
}

gorse::logger::GorseLoggerConfiguration* GetGorseLoggerConfiguration() {
    try {
        return gorse::logger::GorseLoggerConfiguration::GetInstance();
    } catch (...) {
        return nullptr;
    }
}

// The shared instance on every call: hosts that want separate objects construct their own.
gorse::logger::GorseLoggerUserFields* CreateGorseLoggerUserFields() {
    try {
        return gorse::logger::GorseLoggerUserFields::GetInstance();
    } catch (...) {
        return nullptr;
    }
}

// Puts back what the host saved before installing the library's handlers, and removes the
// library's stack overflow handler; no thread is stopped and nothing is freed. terminate and
// unexpected are not restored, since their previous values were never handed to the library. The
// abort handler is put back only where it is still the library's, so a host that never installed
// it keeps its own.
void DestroyGorseLogger() {
    GorseLogger* logger = GetGorseLogger();
    if (logger == nullptr) return;
    SetUnhandledExceptionFilter(logger->previousExceptionFilter);
    _set_purecall_handler(logger->previousPureCallHandler);
    _set_invalid_parameter_handler(logger->previousInvalidParameterHandler);
    gorse::logger::GorseAbortSignalHandler current = signal(SIGABRT, logger->previousAbortSignalHandler());
    if (current != &gorse::logger::HandleAbortSignal && current != SIG_ERR) signal(SIGABRT, current);
    gorse::logger::removeStackOverflowHandler();
}

LONG WINAPI GetHandleException(EXCEPTION_POINTERS* exceptionPointers) {
    return gorse::logger::HandleException(exceptionPointers);
}

gorse::logger::GorsePureCallHandler GetHandlePureVirtualCall() { return &gorse::logger::HandlePureVirtualCall; }

gorse::logger::GorseInvalidParameterHandler GetHandleInvalidParameterCall() {
    return &gorse::logger::HandleInvalidParameter;
}

gorse::logger::GorseTerminateHandler GetHandleTerminateCall() { return &gorse::logger::TerminateHandler; }

// Spelling kept on purpose: docs/compatibility.md.
gorse::logger::GorseTerminateHandler GetHandlUnexpectedCall() { return &gorse::logger::UnexpectedHandler; }

gorse::logger::GorseAbortSignalHandler GetHandleAbortSignal() { return &gorse::logger::HandleAbortSignal; }

}  // extern "C"
