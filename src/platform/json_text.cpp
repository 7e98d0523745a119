#include "platform/json_text.h"

#include <memory>
#include <sstream>

#include "platform/text_format.h"

namespace gorse {
namespace logger {

std::string writeCompactJson(const Json::Value& value) {
    // FastWriter would turn every non-ASCII byte into \u escapes and mangle text that is not
    // UTF-8; the builder with emitUTF8 writes the same compact form with the bytes as they are.
    // Its \u escapes have lower-case digits, a visible departure (docs/compatibility.md).
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["commentStyle"] = "None";
    builder["emitUTF8"] = true;
    std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
    std::ostringstream out;
    writer->write(value, &out);
    out << '\n';
    return out.str();
}

// Six decimals for wide integers kept on purpose: docs/compatibility.md.
bool jsonValueToText(const Json::Value& value, std::string& text) {
    try {
        if (value.isNull()) {
            text.clear();
        } else if (value.isString()) {
            text = value.asString();
        } else if (value.isBool()) {
            text = value.asBool() ? "true" : "false";
        } else if (value.isUInt()) {
            text = formatText("%lld", static_cast<long long>(value.asUInt()));
        } else if (value.isInt()) {
            text = formatText("%lld", static_cast<long long>(value.asInt()));
        } else if (value.isNumeric()) {
            text = formatText("%f", value.asDouble());
        } else {
            return false;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

bool parseJson(const std::string& text, Json::Value& root, JsonSyntax syntax) {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kJsonNestingLimit;
    if (syntax == JsonSyntax::Record) {
        builder["allowTrailingCommas"] = false;
        builder["skipBom"] = false;
    }
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
    } catch (const Json::Exception&) {
        // Nesting past the stack limit throws instead of failing; for the caller that is text
        // that does not parse.
        return false;
    }
}

}  // namespace logger
}  // namespace gorse
