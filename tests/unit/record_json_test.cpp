#include <gtest/gtest.h>

#include <string>

#include "record/record_json.h"
#include "record/types.h"

using namespace gorse::logger;

namespace {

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
    EXPECT_FALSE(recordFromJson("{\"a\":\"1\",\"b\":{\"c\":1}}", record));
    EXPECT_FALSE(recordFromJson("{\"a\":[1]}", record));
}

TEST(RecordFromJson, ReadsPlainValuesAsText) {
    LogRecord record = {{"old", L"gone"}};
    ASSERT_TRUE(recordFromJson(
        "{\"s\":\"caf\xc3\xa9\",\"t\":true,\"f\":false,\"i\":-5,\"u\":4000000000,\"d\":1.5,\"n\":null}", record));
    LogRecord expected = {{"s", L"caf\u00e9"},  {"t", L"true"},     {"f", L"false"}, {"i", L"-5"},
                          {"u", L"4000000000"}, {"d", L"1.500000"}, {"n", L""}};
    EXPECT_EQ(record, expected);
}

TEST(RecordFromJson, RoundTripsRecordToJson) {
    LogRecord record = {{"body", L"line\n\u00e9 \"q\""}, {"UserID", L"u"}};
    std::string text = recordToJson(record);
    LogRecord back;
    ASSERT_TRUE(recordFromJson(text, back));
    EXPECT_EQ(back, record);
}

}  // namespace
