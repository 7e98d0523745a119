// UTF-8 to UTF-16 with a fixed answer for ill-formed input, independent of what the system's
// converter does with it (Windows versions and Wine differ: some drop bad bytes, some stop).
#pragma once

#include <cstddef>
#include <string>

namespace gorse {
namespace logger {

// Decodes `length` bytes of UTF-8. Every ill-formed sequence (a stray continuation byte, a
// sequence cut short, an overlong form, an encoded surrogate, a value above U+10FFFF, the bytes
// C0, C1 and F5..FF) becomes one U+FFFD per maximal subpart, as the Unicode standard recommends,
// so one bad byte never swallows the valid text after it. *replaced (if given) tells whether that
// happened. Never throws but std::bad_alloc.
std::wstring decodeUtf8(const char* text, size_t length, bool* replaced = nullptr);

// The same for a zero-terminated text; null reads as empty.
std::wstring decodeUtf8(const char* text, bool* replaced = nullptr);

}  // namespace logger
}  // namespace gorse
