/*
 * Converts text with MultiByteToWideChar and WideCharToMultiByte in two passes, size first and
 * then content. One pair of helpers serves every code-page direction, and ANSI to UTF-8 goes
 * through UTF-16. isValidUtf8 walks the bytes itself, without Windows.
 */
#include "platform/text_convert.h"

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
    // Example: "abc" needs 4 units with the terminator, so written is 4 and the result is resized
    // to 3. The -1 length also stops at an embedded zero, so anything after it is dropped.
    out.resize(static_cast<size_t>(written - 1));
    return out;
}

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
std::string acpToUtf8(const std::string& text) { return wideToUtf8(acpToWide(text)); }
std::wstring utf8ToWide(const std::string& text) { return toWide(CP_UTF8, text); }

bool isValidUtf8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t follow = 0;
        if (c < 0x80) {
            follow = 0;
        } else if ((c & 0xE0) == 0xC0) {
            follow = 1;
        } else if ((c & 0xF0) == 0xE0) {
            follow = 2;
        } else if ((c & 0xF8) == 0xF0) {
            follow = 3;
        } else {
            // Lead bytes of 0xF8 and above, and bare continuation bytes 0x80 to 0xBF, end up here.
            return false;
        }
        for (size_t k = 1; k <= follow; ++k) {
            // A sequence cut off by the end fails: a lone final 0xC3 needs a continuation byte at
            // i + 1, which equals n.
            if (i + k >= n) return false;
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        }
        i += follow + 1;
    }
    return true;
}

}  // namespace logger
}  // namespace gorse
