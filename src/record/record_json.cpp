#include "record/record_json.h"

#include <json/json.h>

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

}  // namespace

std::string recordToJson(const LogRecord& record) {
    // An object even when empty ("{}", not "null"): a departure, docs/compatibility.md.
    Json::Value root(Json::objectValue);
    for (const auto& entry : record) {
        if (entry.first == "handlerName") continue;
        // Keys put straight into a user-field map skip the key rule and may hold ANSI-code-page
        // bytes; copied raw they would make the whole bulk invalid UTF-8.
        std::string key = isAscii(entry.first) ? entry.first : acpToUtf8(entry.first);
        if (key.empty() && !entry.first.empty()) continue;
        root[key] = Json::Value(wideToUtf8(entry.second));
    }
    return writeCompactJson(root);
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
