// The five crash entry points the exports hand out. Each runs on the crashing thread.
#pragma once

#include <windows.h>

#include <cstdint>

namespace gorse {
namespace logger {

// The unhandled-exception filter.
LONG HandleException(EXCEPTION_POINTERS* exceptionPointers);
// Runtime handlers; none of them returns.
void __cdecl HandlePureVirtualCall();
void __cdecl HandleInvalidParameter(const wchar_t* expression, const wchar_t* function, const wchar_t* file,
                                    unsigned int line, uintptr_t reserved);
void __cdecl TerminateHandler();
void __cdecl UnexpectedHandler();

}  // namespace logger
}  // namespace gorse
