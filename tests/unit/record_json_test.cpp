/*
 * Checks the conversion between log records and JSON text. recordToJson must drop handlerName,
 * sort keys, write UTF-8 with escapes and end with a newline, and its output must match what the
 * JSON library writes. recordFromJson must accept only a flat object, leave the record untouched
 * on refusal, and turn plain values into text. A final case feeds one function's output to the
 * other.
 */
#include <gtest/gtest.h>

#include <string>

#include <json/json.h>

#include "platform/json_text.h"
#include "platform/text_convert.h"
#include "record/record_json.h"
#include "record/types.h"

using namespace gorse::logger;

namespace {

// The cases pin the output shape: an empty record and a record holding only handlerName both give
// "{}\n". Keys come out in byte order, so "B" (0x42) precedes "a" and "b". Wide values leave as
// UTF-8: the e-acute becomes two bytes and the euro sign three.
TEST(RecordToJson, WritesSortedUtf8StringsWithoutHandlerName) {
    struct {
        const char* name;
        LogRecord record;
        std::string json;
    } cases[] = {
        {"empty", {}, "{}\n"},
        {"only handlerName", {{"handlerName", L"x"}}, "{}\n"},
        {"sorted",
         {{"b", L"2"}, {"a", L"1"}, {"B", L"0"}, {"handlerName", L"x"}},
         "{\"B\":\"0\",\"a\":\"1\",\"b\":\"2\"}\n"},
        {"utf8", {{"body", L"\u00e9\u20ac"}}, "{\"body\":\"\xc3\xa9\xe2\x82\xac\"}\n"},
        {"escapes", {{"q", L"\"\\\n"}}, "{\"q\":\"\\\"\\\\\\n\"}\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(recordToJson(c.record), c.json) << c.name;
    }
}

// The record is written without a document tree; what it writes must stay what the JSON library
// writes for the same record: the records on the wire and in the store stay as they were.
TEST(RecordToJson, WritesWhatTheJsonLibraryWrites) {
    // Builds the expected text through a Json::Value tree. It drops handlerName and converts
    // non-ASCII keys from the ANSI code page to UTF-8. It skips a non-empty key whose conversion
    // comes back empty. When two keys convert to the same text, the later assignment replaces the
    // earlier value in root.
    auto reference = [](const LogRecord& record) {
        Json::Value root(Json::objectValue);
        for (const auto& entry : record) {
            if (entry.first == "handlerName") continue;
            std::string key = entry.first;
            bool ascii = true;
            for (unsigned char c : key) ascii = ascii && c < 0x80;
            if (!ascii) key = acpToUtf8(key);
            if (key.empty() && !entry.first.empty()) continue;
            root[key] = Json::Value(wideToUtf8(entry.second));
        }
        return writeCompactJson(root);
    };
    std::wstring controls;
    // Collects every C0 control from 1 to 0x1F, so each one's escape form is compared against the
    // library.
    for (wchar_t c = 1; c < 0x20; ++c) controls += c;
    const LogRecord records[] = {
        {{"body", controls + L"\x7f/</script>"}},
        {{"body", std::wstring(L"nul\0inside", 11)}},
        {{"body", L"\u00e9\u4e2d\U0001F600 \"q\" \\"}, {"k", L""}},
        {{"lone", std::wstring(1, static_cast<wchar_t>(0xD800)) + L"x"}},
        {{"", L"empty key"}, {"a\"b", L"quoted key"}, {"tab\tkey", L"v"}},
        // ANSI-code-page keys, converted: they sort after ASCII, and two may meet.
        {{"\xe9t\xe9", L"1"}, {"zeta", L"2"}, {"\xc3\xa9", L"3"}, {"\xc3", L"4"}},
    };
    for (const LogRecord& record : records) {
        EXPECT_EQ(recordToJson(record), reference(record));
    }
}

// Each refused text must return false and leave the record exactly as it was. Refused texts
// include the empty string, non-object top levels, broken syntax, a trailing comma and a leading
// byte order mark.
TEST(RecordFromJson, RefusesWhatIsNotAFlatObject) {
    const LogRecord original = {{"keep", L"me"}};
    // A stored crash record is read without trailing commas or a byte order mark, as always.
    for (const char* text :
         {"", "[1,2]", "null", "{bad", "\"text\"", "42", "{\"a\":\"1\",}", "\xEF\xBB\xBF{\"a\":\"1\"}"}) {
        LogRecord record = original;
        EXPECT_FALSE(recordFromJson(text, record)) << text;
        EXPECT_EQ(record, original) << text;
    }
    LogRecord record = original;
    // Nested objects and arrays as values are refused as well, even when other members are plain.
    EXPECT_FALSE(recordFromJson("{\"a\":\"1\",\"b\":{\"c\":1}}", record));
    EXPECT_FALSE(recordFromJson("{\"a\":[1]}", record));
}

// On success the whole record is replaced, so "old" is gone. Booleans become "true"/"false" and
// integers keep their digits, even past 32 bits. 1.5 becomes "1.500000" with six decimals, and
// null becomes an empty string.
TEST(RecordFromJson, ReadsPlainValuesAsText) {
    LogRecord record = {{"old", L"gone"}};
    ASSERT_TRUE(recordFromJson(
        "{\"s\":\"caf\xc3\xa9\",\"t\":true,\"f\":false,\"i\":-5,\"u\":4000000000,\"d\":1.5,\"n\":null}", record));
    LogRecord expected = {{"s", L"caf\u00e9"},  {"t", L"true"},     {"f", L"false"}, {"i", L"-5"},
                          {"u", L"4000000000"}, {"d", L"1.500000"}, {"n", L""}};
    EXPECT_EQ(record, expected);
}

// Writing a record with a newline, a non-ASCII letter and quotes, then reading it back, must give
// an equal record.
TEST(RecordFromJson, RoundTripsRecordToJson) {
    LogRecord record = {{"body", L"line\n\u00e9 \"q\""}, {"UserID", L"u"}};
    std::string text = recordToJson(record);
    LogRecord back;
    ASSERT_TRUE(recordFromJson(text, back));
    EXPECT_EQ(back, record);
}

}  // namespace
