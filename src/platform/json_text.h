// The library's JSON text conventions on top of JsonCpp: one compact writer and a lenient parser.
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

// Parses a whole document; false for text that does not parse, including nesting deeper than the
// reader's limit (which JsonCpp reports by throwing).
bool parseJson(const std::string& text, Json::Value& root);

}  // namespace logger
}  // namespace gorse
