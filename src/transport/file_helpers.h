// Helpers of the crash path and the record/JSON conversions. None keeps state between calls.
#pragma once

#include <json/json.h>

#include <string>

#include "core/types.h"

namespace gorse {
namespace logger {

// Largest file readFileAsBase64 accepts (8 MiB).
constexpr int kMaxBase64FileSize = 0x800000;

// Whole file (1 byte to 8 MiB) as Base64 in the line layout of base64Encode. On failure sets
// errorText and leaves base64 untouched.
bool readFileAsBase64(const std::string& path, std::string& base64, std::string& errorText);
// Buffer size base64Encode needs (an upper bound). Throws HResultError(E_FAIL) above 536,870,911.
int base64EncodedLength(int sourceLength);
// RFC 4648 Base64: CR LF after every 76th character of the full 3-byte groups, the padded tail
// directly after them. *destLength is the capacity on entry and the characters written on return.
bool base64Encode(const unsigned char* source, int sourceLength, char* dest, int* destLength);

// "(<code>)<system message>" for GetLastError(), in the ANSI code page.
std::string lastErrorText();
// printf-style into at most 2047 characters, cut silently.
std::string formatText(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));

// Compact JSON text with sorted keys and a trailing "\n". Bytes of 0x80 and above are copied as
// they are (UTF-8 stays UTF-8, ANSI-code-page text reaches the reader byte for byte); quotation
// mark, backslash and control characters are escaped. A null value gives "null\n".
std::string writeCompactJson(const Json::Value& value);

// A record as one JSON object of strings (UTF-8), "handlerName" left out.
bool mapToJson(const LogRecord& record, std::string& text);
// One JSON object of plain values back into a record (replacing its content); false for
// anything else, leaving the record unchanged when the text is not an object.
bool jsonToMap(const std::string& text, LogRecord& record);
bool jsonValueToText(const Json::Value& value, std::string& text);

}  // namespace logger
}  // namespace gorse
