// Base64 as the crash path sends dumps: RFC 4648 with CR LF line breaks, and a whole file read
// into it. Pure functions besides the file read; any thread.
#pragma once

#include <string>

namespace gorse {
namespace logger {

// Largest file readFileAsBase64 accepts (8 MiB).
constexpr int kMaxBase64FileSize = 0x800000;

// Whole file (1 byte to 8 MiB) as Base64 in the line layout of base64Encode. On failure sets
// errorText and leaves base64 untouched.
bool readFileAsBase64(const std::wstring& path, std::string& base64, std::string& errorText);
// Buffer size base64Encode needs (an upper bound). Throws HResultError(E_FAIL) above 536,870,911.
int base64EncodedLength(int sourceLength);
// RFC 4648 Base64: CR LF after every 76th character of the full 3-byte groups, the padded tail
// directly after them. *destLength is the capacity on entry and the characters written on return.
bool base64Encode(const unsigned char* source, int sourceLength, char* dest, int* destLength);

}  // namespace logger
}  // namespace gorse
