// Text conversions between the ANSI code page, UTF-16 and UTF-8. Each returns an empty text for
// empty input or when Windows cannot convert; none throws on bad input.
#pragma once

#include <string>

namespace gorse {
namespace logger {

std::wstring acpToWide(const std::string& text);
std::string wideToAcp(const std::wstring& text);
std::string wideToUtf8(const std::wstring& text);
std::string acpToUtf8(const std::string& text);
std::wstring utf8ToWide(const std::string& text);

// Structural UTF-8 check (lead and continuation bytes only; overlong forms not examined).
bool isValidUtf8(const std::string& text);

// Null-safe views of caller texts: a null pointer reads as empty.
inline std::string safeText(const char* text) { return text ? std::string(text) : std::string(); }
inline std::wstring safeText(const wchar_t* text) { return text ? std::wstring(text) : std::wstring(); }

}  // namespace logger
}  // namespace gorse
