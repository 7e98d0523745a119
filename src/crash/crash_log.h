// The post-dump callback that turns a crash into a "CRASH" log record and hands it to the crash
// module. Runs on the crash worker (or on the crashing thread when there is none), while the
// crashing thread waits inside a handler, before the process ends.
#pragma once

#include <windows.h>

#include <string>

#include "record/identity.h"
#include "record/types.h"
#include "crash/crash_handlers.h"

namespace gorse {
namespace logger {

// "EXCEPTION_ACCESS_VIOLATION" and the other names of the system's exception codes;
// "UNKNOWN_EXCEPTION" for any other code and for null pointers.
std::string exceptionName(const EXCEPTION_POINTERS* exceptionInfo);

// The crash record without the delivery: base fields, "SymMethod", "CrashStyle", the common
// fields and, when the assertion carries an expression, "AssertInfo".
LogRecord buildCrashLog(const EXCEPTION_POINTERS* exceptionInfo, const AssertionInfo* assertion);
// The same with the identity and GDPR switch the caller already read.
LogRecord buildCrashLog(const EXCEPTION_POINTERS* exceptionInfo, const AssertionInfo* assertion,
                        const Identity& identity, bool applyGDPR);

// The dump path as the crash module takes it: "." for null, without trailing blanks, tabs and
// folder separators.
std::wstring crashDumpPathForSending(const wchar_t* dumpPath);

// Has the MinidumpCallback signature. Composes the record and sends it through
// GorseLoggerCrashReporter::sendCrashReport; returns `written`. Never throws.
bool composeCrashLog(const wchar_t* dumpPath, const wchar_t* minidumpId, void* context,
                     EXCEPTION_POINTERS* exceptionInfo, AssertionInfo* assertion, bool written);

}  // namespace logger
}  // namespace gorse
