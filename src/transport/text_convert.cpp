/*
 * Converts between narrow text (ANSI code page or UTF-8) and wide UTF-16 with the Windows
 * conversion calls; ANSI to UTF-8 passes through wide text. Empty input and every failure give an
 * empty result, so callers cannot tell a failed conversion from empty text. Input ends at its
 * first zero, because each conversion reads the C string.
 */
#include "transport/text_convert.h"

#include <windows.h>

namespace gorse {
namespace logger {
namespace {

// Converts a zero-terminated text: asks for the length first (terminator included), then trims
// the terminator from the result.
std::wstring toWide(UINT codePage, const std::string& text) {
    if (text.empty()) return std::wstring();
    int needed = MultiByteToWideChar(codePage, 0, text.c_str(), -1, nullptr, 0);
    if (needed <= 0) return std::wstring();
    std::wstring out(static_cast<size_t>(needed), L'\0');
    int written = MultiByteToWideChar(codePage, 0, text.c_str(), -1, &out[0], needed);
    if (written <= 0) return std::wstring();
    out.resize(static_cast<size_t>(written - 1));
    return out;
}

// Same two-step pattern as toWide, with a required size that includes the terminator.
std::string fromWide(UINT codePage, const std::wstring& text) {
    if (text.empty()) return std::string();
    int needed = WideCharToMultiByte(codePage, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 0) return std::string();
    std::string out(static_cast<size_t>(needed), '\0');
    int written = WideCharToMultiByte(codePage, 0, text.c_str(), -1, &out[0], needed, nullptr, nullptr);
    if (written <= 0) return std::string();
    out.resize(static_cast<size_t>(written - 1));
    return out;
}

}  // namespace

std::wstring acpToWide(const std::string& text) { return toWide(CP_ACP, text); }
std::string wideToAcp(const std::wstring& text) { return fromWide(CP_ACP, text); }
std::string wideToUtf8(const std::wstring& text) { return fromWide(CP_UTF8, text); }
// When the first conversion fails, its empty result makes the second return empty too.
std::string acpToUtf8(const std::string& text) { return wideToUtf8(acpToWide(text)); }
std::wstring utf8ToWide(const std::string& text) { return toWide(CP_UTF8, text); }

}  // namespace logger
}  // namespace gorse
