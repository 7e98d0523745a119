#include "crash/crash_handlers.h"

#include <stdlib.h>

namespace gorse {
namespace logger {

// No minidump is written yet: the handlers only end the process the way each one must, so a
// host that installs them already gets the exit behaviour it will keep.

LONG HandleException(EXCEPTION_POINTERS* exceptionPointers) {
    (void)exceptionPointers;
    return EXCEPTION_CONTINUE_SEARCH;
}

void __cdecl HandlePureVirtualCall() { exit(0); }

void __cdecl HandleInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                    unsigned int line, uintptr_t reserved) {
    (void)expression;
    (void)function;
    (void)file;
    (void)line;
    (void)reserved;
    exit(0);
}

void __cdecl TerminateHandler() { TerminateProcess(GetCurrentProcess(), 1); }

void __cdecl UnexpectedHandler() { TerminateProcess(GetCurrentProcess(), 1); }

}  // namespace logger
}  // namespace gorse
