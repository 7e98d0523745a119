// The unmangled entry points: the single instances and the crash handlers.
#include <GorseLogger.h>

#include <stdlib.h>

#include "crash/crash_handlers.h"

using gorse::logger::GorseLogger;

extern "C" {

GorseLogger* GetGorseLogger() { return GorseLogger::GetInstance(); }

gorse::logger::GorseLoggerConfiguration* GetGorseLoggerConfiguration() {
    return gorse::logger::GorseLoggerConfiguration::GetInstance();
}

// The shared instance on every call: hosts that want separate objects construct their own.
gorse::logger::GorseLoggerUserFields* CreateGorseLoggerUserFields() {
    return gorse::logger::GorseLoggerUserFields::GetInstance();
}

// Puts back what the host saved before installing the library's handlers, and nothing else: no
// thread is stopped and nothing is freed. terminate and unexpected are not restored, since their
// previous values were never handed to the library.
void DestroyGorseLogger() {
    GorseLogger* logger = GorseLogger::GetInstance();
    SetUnhandledExceptionFilter(logger->previousExceptionFilter);
    _set_purecall_handler(logger->previousPureCallHandler);
    _set_invalid_parameter_handler(logger->previousInvalidParameterHandler);
}

LONG WINAPI GetHandleException(EXCEPTION_POINTERS* exceptionPointers) {
    return gorse::logger::HandleException(exceptionPointers);
}

gorse::logger::GorsePureCallHandler GetHandlePureVirtualCall() { return &gorse::logger::HandlePureVirtualCall; }

gorse::logger::GorseInvalidParameterHandler GetHandleInvalidParameterCall() {
    return &gorse::logger::HandleInvalidParameter;
}

gorse::logger::GorseTerminateHandler GetHandleTerminateCall() { return &gorse::logger::TerminateHandler; }

gorse::logger::GorseTerminateHandler GetHandlUnexpectedCall() { return &gorse::logger::UnexpectedHandler; }

}  // extern "C"
