// The C interface's UTF-8 decoder: well-formed text round-trips, every kind of ill-formed
// sequence becomes U+FFFD per maximal subpart, and the valid text around it survives.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8_decode.h"

namespace gorse {
namespace logger {
namespace {

struct DecodeCase {
    const char* name;
    std::string bytes;
    std::wstring expected;
    bool replaced;
};

void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Utf8Decode, GivesTheTextOrReplacementsPerMaximalSubpart) {
    const DecodeCase& c = GetParam();
    bool replaced = !c.replaced;
    EXPECT_EQ(decodeUtf8(c.bytes.data(), c.bytes.size(), &replaced), c.expected);
    EXPECT_EQ(replaced, c.replaced);
}

const DecodeCase kCases[] = {
    {"empty", "", L"", false},
    {"ascii", "plain text", L"plain text", false},
    {"twoThreeAndFourBytes", "Gr\xc3\xbc\xc3\x9f" "e \xe7\x94\xa8\xe6\x88\xb7 \xf0\x9f\x98\x80",
     L"Gr\u00fc\u00dfe \u7528\u6237 \xD83D\xDE00", false},
    {"boundaries", "\xc2\x80\xef\xbf\xbf\xf4\x8f\xbf\xbf", L"\u0080\uFFFF\xDBFF\xDFFF", false},
    {"strayContinuation", "a\x80" "b", L"a\uFFFDb", true},
    {"cutShortAtTheEnd", "ab\xe7\x94", L"ab\uFFFD", true},
    {"cutShortBeforeAscii", "\xe7\x94z", L"\uFFFDz", true},
    {"overlongTwoBytes", "\xc0\xaf", L"\uFFFD\uFFFD", true},
    {"overlongThreeBytes", "\xe0\x80\xaf", L"\uFFFD\uFFFD\uFFFD", true},
    {"encodedSurrogate", "\xed\xa0\x80x", L"\uFFFD\uFFFD\uFFFDx", true},
    {"aboveU10FFFF", "\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD", true},
    {"leadBytesThatNeverStart", "\xf5\xff" "ok", L"\uFFFD\uFFFDok", true},
    {"validAfterBadLead", "\xe7\xc3\xbc", L"\uFFFD\u00fc", true},
};

INSTANTIATE_TEST_SUITE_P(Table, Utf8Decode, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DecodeCase>& info) { return std::string(info.param.name); });

TEST(Utf8DecodeText, NullAndZeroTerminated) {
    EXPECT_EQ(decodeUtf8(nullptr), L"");
    EXPECT_EQ(decodeUtf8("Z\xc3\xbcrich"), L"Z\u00fcrich");
    // A zero byte inside a counted text is kept, not taken for the end.
    EXPECT_EQ(decodeUtf8("a\0b", 3), std::wstring(L"a\0b", 3));
}

}  // namespace
}  // namespace logger
}  // namespace gorse
