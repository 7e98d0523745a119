/*
 * Builds diagnostic texts: the last Windows error with its system message, converted to the ANSI
 * code page, and printf-style text in a fixed stack buffer.
 */
#include "platform/text_format.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>

#include "platform/text_convert.h"

namespace gorse {
namespace logger {

std::string lastErrorText() {
    // Read first, before any call here can overwrite the last error.
    DWORD code = GetLastError();
    wchar_t* message = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM, nullptr, code,
                   MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPWSTR>(&message), 0, nullptr);
    std::wstring text = L"(" + std::to_wstring(static_cast<unsigned long>(code)) + L")";
    if (message != nullptr) {
        text += message;
        LocalFree(message);
    }
    return wideToAcp(text);
}

std::string formatText(const char* format, ...) {
    if (format == nullptr) return std::string();
    char buffer[2048] = {};
    va_list args;
    va_start(args, format);
    // vsnprintf truncates and always zero-terminates within the 2048 bytes.
    vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return std::string(buffer);
}

}  // namespace logger
}  // namespace gorse
