/*
 * Routes each public error line to the sink swapped in atomically by setDebugOutputSink, or to
 * OutputDebugStringW while none is set, then sets the thread's last error.
 */
#include "api/public_error.h"

#include <atomic>

namespace gorse {
namespace logger {
namespace {

std::atomic<DebugOutputSink> g_sink{nullptr};

}  // namespace

DebugOutputSink setDebugOutputSink(DebugOutputSink sink) { return g_sink.exchange(sink); }

void reportPublicError(int code, const std::wstring& text, DWORD lastError) {
    std::wstring line = std::to_wstring(code) + L" : " + text;
    DebugOutputSink sink = g_sink.load();
    if (sink != nullptr) {
        sink(line.c_str());
    } else {
        OutputDebugStringW(line.c_str());
    }
    SetLastError(lastError);
}

}  // namespace logger
}  // namespace gorse
