// The record's one JSON form, used for bulk elements, crash posts and the ".dat" file beside a
// dump alike: a compact object of UTF-8 strings, sorted keys, a trailing line feed.
#pragma once

#include <string>

#include "record/types.h"

namespace gorse {
namespace logger {

// One compact JSON object of UTF-8 strings with a trailing line feed; "handlerName" is left out.
// Keys with bytes of 0x80 and above (only possible through a user-field map that skipped the
// key rule) are read in the ANSI code page and written as UTF-8; a key that cannot be converted
// is left out. Throws only std::bad_alloc.
std::string recordToJson(const LogRecord& record);

// One JSON object of plain values (strings, numbers, booleans, null) back into a record,
// replacing its content. False for anything else: text that does not parse, another JSON type,
// or a member that is an array or object; the record is unchanged when the text is not an object.
bool recordFromJson(const std::string& text, LogRecord& record);

}  // namespace logger
}  // namespace gorse
