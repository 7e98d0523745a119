/*
 * Checks that formatText applies printf-style formatting and caps its result at 2047 characters,
 * and that lastErrorText begins with the current Windows error code in parentheses.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/text_format.h"

using namespace gorse::logger;

namespace {

// 3000 characters are cut to 2047, exactly 2047 pass unchanged, and a null format gives an empty
// string.
TEST(FormatText, FormatsAndCutsAt2047) {
    EXPECT_EQ(formatText("%s-%d", "a", 5), "a-5");
    std::string longText(3000, 'x');
    EXPECT_EQ(formatText("%s", longText.c_str()), std::string(2047, 'x'));
    EXPECT_EQ(formatText("%s", std::string(2047, 'y').c_str()).size(), 2047u);
    EXPECT_EQ(formatText(nullptr), "");
}

TEST(LastErrorText, StartsWithTheCodeInParentheses) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    std::string text = lastErrorText();
    // ERROR_FILE_NOT_FOUND is code 2, so the text must start with "(2)" and carry more after it.
    EXPECT_EQ(text.rfind("(2)", 0), 0u) << text;
    EXPECT_GT(text.size(), 3u);
}

}  // namespace
