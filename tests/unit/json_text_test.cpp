/*
 * Pins the JSON helpers: writeCompactJson against jsoncpp's FastWriter, parseJson in its default
 * and Record syntaxes including the nesting limit, and jsonValueToText for each kind of value.
 */
#include <gtest/gtest.h>

#include <json/json.h>

#include <string>

#include "platform/json_text.h"

using namespace gorse::logger;

namespace {

TEST(CompactJson, MatchesFastWriterForAsciiText) {
    // The writer replaces FastWriter only for bytes of 0x80 and above; everything else must come
    // out the same.
    Json::Value object;
    object["b"] = "quote \" backslash \\ slash / tab \t nl \n cr \r bell \x07 del \x7f";
    object["a"] = "";
    // Keys come out in byte order, so the capital C is written before a and b.
    object["C"] = "upper sorts first";
    // Covers null, a bare string, the mixed object and an empty object, each compared with
    // FastWriter's output including its trailing newline.
    Json::Value values[] = {Json::Value(), Json::Value("solo"), object, Json::Value(Json::objectValue)};
    for (const Json::Value& value : values) {
        Json::FastWriter fast;
        EXPECT_EQ(writeCompactJson(value), fast.write(value));
    }
}

TEST(CompactJson, CopiesHighBytesUnescaped) {
    Json::Value object;
    object["ansi"] = "caf\xe9";
    object["utf8"] = "\xc3\xa9t\xc3\xa9";
    // Bytes of 0x80 and above pass through raw whatever encoding they form; a lone Latin-1 byte
    // that is not valid UTF-8 is copied as well.
    EXPECT_EQ(writeCompactJson(object), "{\"ansi\":\"caf\xe9\",\"utf8\":\"\xc3\xa9t\xc3\xa9\"}\n");
}

TEST(ParseJson, TwoSyntaxesOneNestingLimit) {
    auto nested = [](unsigned depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    struct {
        const char* name;
        std::string text;
        bool tolerant;
        bool record;
    } cases[] = {
        {"object", "{\"a\":1}", true, true},
        {"comments", "// note\n{\"a\":/* one */1}", true, true},
        {"text after the root", "{\"a\":1} tail", true, true},
        {"trailing comma in object", "{\"a\":1,}", true, false},
        {"trailing comma in array", "[1,]", true, false},
        {"byte order mark", "\xEF\xBB\xBF{\"a\":1}", true, false},
        {"empty", "", false, false},
        {"unterminated", "{\"a\":", false, false},
        {"single quotes", "{'a':1}", false, false},
        {"at the nesting limit", nested(kJsonNestingLimit), true, true},
        {"one level deeper", nested(kJsonNestingLimit + 1), false, false},
        {"far deeper", nested(200000), false, false},
    };
    // The default syntax also accepts trailing commas and a byte order mark. Record accepts
    // comments and text after the root, but not those two. Both refuse empty, unterminated and
    // single-quoted text, and any array deeper than kJsonNestingLimit, whether one level deeper or
    // 200000 levels deep.
    for (const auto& c : cases) {
        Json::Value root;
        EXPECT_EQ(parseJson(c.text, root), c.tolerant) << c.name;
        EXPECT_EQ(parseJson(c.text, root, JsonSyntax::Record), c.record) << c.name;
    }
    Json::Value root;
    // A trailing comma accepted by the default syntax still keeps the values before it.
    ASSERT_TRUE(parseJson("{\"a\":[1,2],}", root));
    EXPECT_EQ(root["a"][1].asInt(), 2);
}

TEST(JsonValueToText, Table) {
    struct {
        const char* name;
        Json::Value value;
        bool ok;
        std::string text;
    } cases[] = {
        {"null", Json::Value(), true, ""},
        {"string", Json::Value("abc"), true, "abc"},
        {"true", Json::Value(true), true, "true"},
        {"false", Json::Value(false), true, "false"},
        {"uint max", Json::Value(4294967295u), true, "4294967295"},
        {"int min", Json::Value(-2147483647 - 1), true, "-2147483648"},
        {"zero", Json::Value(0), true, "0"},
        {"above uint", Json::Value(Json::Int64(4294967296LL)), true, "4294967296.000000"},
        {"below int", Json::Value(Json::Int64(-2147483649LL)), true, "-2147483649.000000"},
        {"double", Json::Value(0.5), true, "0.500000"},
        {"integral double", Json::Value(3.0), true, "3"},
        {"array", Json::Value(Json::arrayValue), false, ""},
        {"object", Json::Value(Json::objectValue), false, ""},
    };
    // text starts non-empty, so each success row shows the output overwrites it; null yields empty
    // text. Integers within int or uint range print as plain decimals. Wider 64-bit integers and
    // fractional doubles print with six decimals, so 4294967296 becomes 4294967296.000000. An
    // integral double such as 3.0 prints like an integer, and arrays and objects are refused.
    for (const auto& c : cases) {
        std::string text = "before";
        EXPECT_EQ(jsonValueToText(c.value, text), c.ok) << c.name;
        if (c.ok) {
            EXPECT_EQ(text, c.text) << c.name;
        }
    }
}

}  // namespace
