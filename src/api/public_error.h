// How a failing public operation tells the host why: the "<code> : <text>" line on the debugger
// output and the thread's last error. Used by the facade and by initialization.
#pragma once

#include <windows.h>

#include <string>

namespace gorse {
namespace logger {

constexpr int kErrorAlreadyInitialized = 20000;
constexpr int kErrorEmptyProjectSetting = 20002;
constexpr int kErrorBadServiceZone = 20003;

// Writes "<code> : <text>" with OutputDebugStringW (or to the installed sink), then sets the
// thread's last error. The last error is set after the output on purpose: writing the debug
// output may itself change it.
void reportPublicError(int code, const std::wstring& text, DWORD lastError);

// Replaces where the error lines go (null restores OutputDebugStringW); returns the previous sink.
// Lets tests read the exact text, which is hard to capture from the debugger output under Wine.
using DebugOutputSink = void (*)(const wchar_t* line);
DebugOutputSink setDebugOutputSink(DebugOutputSink sink);

}  // namespace logger
}  // namespace gorse
