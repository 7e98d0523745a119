#include "platform/utf8_decode.h"

#include <cstdint>
#include <cstring>

namespace gorse {
namespace logger {

std::wstring decodeUtf8(const char* text, size_t length, bool* replaced) {
    if (replaced != nullptr) *replaced = false;
    std::wstring out;
    if (text == nullptr || length == 0) return out;
    out.reserve(length);
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text);
    size_t i = 0;
    while (i < length) {
        const unsigned char lead = s[i];
        if (lead < 0x80) {
            out += static_cast<wchar_t>(lead);
            ++i;
            continue;
        }
        // The well-formed sequences: the lead byte fixes how many bytes follow and the range of
        // the first of them (which is what excludes overlong forms, surrogates and > U+10FFFF).
        size_t follow = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        uint32_t code = 0;
        if (lead >= 0xC2 && lead <= 0xDF) {
            follow = 1;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            follow = 2;
            code = lead & 0x0F;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            follow = 3;
            code = lead & 0x07;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        } else {
            out += L'\xFFFD';
            if (replaced != nullptr) *replaced = true;
            ++i;
            continue;
        }
        size_t j = i + 1;
        size_t got = 0;
        while (got < follow && j < length && s[j] >= low && s[j] <= high) {
            code = (code << 6) | (s[j] & 0x3F);
            low = 0x80;
            high = 0xBF;
            ++j;
            ++got;
        }
        if (got < follow) {
            // The maximal subpart i..j-1 becomes one replacement; decoding resumes at the byte
            // that broke the sequence.
            out += L'\xFFFD';
            if (replaced != nullptr) *replaced = true;
            i = j;
            continue;
        }
        if (code >= 0x10000) {
            code -= 0x10000;
            out += static_cast<wchar_t>(0xD800 + (code >> 10));
            out += static_cast<wchar_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<wchar_t>(code);
        }
        i = j;
    }
    return out;
}

std::wstring decodeUtf8(const char* text, bool* replaced) {
    return decodeUtf8(text, text != nullptr ? std::strlen(text) : 0, replaced);
}

}  // namespace logger
}  // namespace gorse
