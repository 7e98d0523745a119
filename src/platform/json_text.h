// The library's JSON text conventions on top of JsonCpp: the one compact writer and the one reader.
#pragma once

#include <json/json.h>

#include <string>

namespace gorse {
namespace logger {

// Compact JSON text with sorted keys and a trailing "\n". Bytes of 0x80 and above are copied as
// they are (UTF-8 stays UTF-8, ANSI-code-page text reaches the reader byte for byte); quotation
// mark, backslash and control characters are escaped. A null value gives "null\n".
std::string writeCompactJson(const Json::Value& value);

// A plain JSON value as the text a record stores: strings as they are, true/false, integers in
// decimal, other numbers with six decimals, null as empty. False for arrays and objects.
bool jsonValueToText(const Json::Value& value, std::string& text);

// Deepest nesting of arrays and objects a document may have; deeper text does not parse, instead
// of exhausting the reading thread's stack.
constexpr unsigned kJsonNestingLimit = 1000;

// What a document may hold beyond strict JSON. Both readings accept comments and ignore whatever
// follows the root value.
enum class JsonSyntax {
    // Trailing commas and a leading UTF-8 byte order mark are also accepted: collector answers,
    // the settings document, the crash reporter's message file.
    Tolerant,
    // Neither is: a ".dat" crash record. Its reading decides whether a stored report is kept or
    // deleted, and stored reports have always been judged by this narrower rule (kept on
    // purpose: docs/compatibility.md).
    Record,
};

// Parses a whole document into root; false for text that does not parse, including nesting deeper
// than kJsonNestingLimit (which JsonCpp reports by throwing). Throws only std::bad_alloc.
bool parseJson(const std::string& text, Json::Value& root, JsonSyntax syntax = JsonSyntax::Tolerant);

}  // namespace logger
}  // namespace gorse
