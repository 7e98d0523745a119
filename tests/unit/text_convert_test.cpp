/*
 * Checks the text converters between the ANSI code page, UTF-16 and UTF-8 on empty, ASCII and
 * accented input, and checks that safeText turns null pointers into empty strings.
 */
#include <gtest/gtest.h>

#include "platform/text_convert.h"

using namespace gorse::logger;

TEST(TextConvert, RoundTripsAndEmptyInput) {
    EXPECT_EQ(acpToWide(""), L"");
    EXPECT_EQ(wideToUtf8(L""), "");
    EXPECT_EQ(acpToWide("abc"), L"abc");
    EXPECT_EQ(wideToUtf8(L"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(utf8ToWide("\xc3\xa9"), L"\u00e9");
    // ANSI code page 1252 (the prefix default): 0xE9 is e-acute.
    EXPECT_EQ(acpToUtf8("caf\xe9"), "caf\xc3\xa9");
    EXPECT_EQ(wideToAcp(L"caf\u00e9"), "caf\xe9");
}

TEST(TextConvert, NullPointersReadAsEmpty) {
    EXPECT_EQ(safeText(static_cast<const char*>(nullptr)), "");
    EXPECT_EQ(safeText(static_cast<const wchar_t*>(nullptr)), L"");
}
