#include "record/record_json.h"

#include <json/json.h>

#include <map>
#include <type_traits>

#include "platform/json_text.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {
namespace {

bool isAscii(const std::string& text) {
    for (unsigned char c : text) {
        if (c >= 0x80) return false;
    }
    return true;
}

// Appends `text` (UTF-8 bytes, or UTF-16 units that are all ASCII) as a JSON string: quotes,
// backslashes and control characters escaped (\u with lower-case digits, as the JSON library
// writes them), every other unit as it is.
template <typename Char>
void appendQuoted(std::string& out, const Char* text, size_t length) {
    using Unit = typename std::make_unsigned<Char>::type;
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < length; ++i) {
        const unsigned c = static_cast<Unit>(text[i]);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xf];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
}

void appendQuoted(std::string& out, const std::string& text) { appendQuoted(out, text.data(), text.size()); }

// A UTF-16 value: ASCII (most values) escaped straight from the wide text, anything else through
// the UTF-8 conversion.
// A value ends at its first NUL, as the conversion reads it.
void appendQuotedWide(std::string& out, const std::wstring& value) {
    size_t length = 0;
    for (; length < value.size() && value[length] != L'\0'; ++length) {
        if (static_cast<unsigned>(value[length]) >= 0x80) {
            appendQuoted(out, wideToUtf8(value));
            return;
        }
    }
    appendQuoted(out, value.data(), length);
}

}  // namespace

// The compact form the JSON library writes (keys in byte order, no spaces, a line feed at the
// end), written directly: the sender turns every record into text, and a document tree per
// record cost more than all the rest of its work.
std::string recordToJson(const LogRecord& record) {
    std::string out;
    out.reserve(512);
    out += '{';
    bool first = true;
    auto member = [&](const std::string& key, const std::wstring& value) {
        if (!first) out += ',';
        first = false;
        appendQuoted(out, key);
        out += ':';
        appendQuotedWide(out, value);
    };
    bool allAscii = true;
    for (const auto& entry : record) {
        if (!isAscii(entry.first)) {
            allAscii = false;
            break;
        }
    }
    if (allAscii) {
        for (const auto& entry : record) {
            if (entry.first != "handlerName") member(entry.first, entry.second);
        }
    } else {
        // Keys put straight into a user-field map skip the key rule and may hold ANSI-code-page
        // bytes; copied raw they would make the whole bulk invalid UTF-8. Converted, they may
        // sort elsewhere or meet another key: the later entry wins, as in a document tree.
        std::map<std::string, const std::wstring*> converted;
        for (const auto& entry : record) {
            if (entry.first == "handlerName") continue;
            std::string key = isAscii(entry.first) ? entry.first : acpToUtf8(entry.first);
            if (key.empty() && !entry.first.empty()) continue;
            converted[key] = &entry.second;
        }
        for (const auto& entry : converted) member(entry.first, *entry.second);
    }
    out += "}\n";
    return out;
}

bool recordFromJson(const std::string& text, LogRecord& record) {
    if (text.empty()) return false;
    try {
        Json::Value root;
        if (!parseJson(text, root, JsonSyntax::Record) || !root.isObject()) return false;
        record.clear();
        for (const std::string& name : root.getMemberNames()) {
            std::string value;
            if (!jsonValueToText(root[name], value)) return false;
            record[name] = utf8ToWide(value);
        }
        return true;
    } catch (const std::exception&) {
        // Only memory can run out here (the reader absorbs its own errors): a document this
        // process cannot hold is not a record it can take.
        return false;
    }
}

}  // namespace logger
}  // namespace gorse
