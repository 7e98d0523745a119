/*
 * Pins the user field key rules. isValidUserFieldKey, through both its std::string and C-string
 * overloads, accepts an ASCII letter followed by letters, digits, dashes and underscores.
 * toUserFieldKey turns spaces into underscores and prefixes reserved keys with reserved_. Every
 * entry of ReservedFieldKeys is reserved whatever its letter case.
 */
#include <gtest/gtest.h>

#include <string>

#include "record/field_keys.h"

using namespace gorse::logger;

namespace {

struct KeyCase {
    const char* name;
    std::string key;
    bool valid;
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class KeyRule : public ::testing::TestWithParam<KeyCase> {};

TEST_P(KeyRule, AcceptsOnlyLetterThenLettersDigitsDashUnderscore) {
    // Both overloads must give the same verdict for each row; the key is printed when the first
    // one fails.
    EXPECT_EQ(isValidUserFieldKey(GetParam().key), GetParam().valid) << "key: " << GetParam().key;
    EXPECT_EQ(isValidUserFieldKey(GetParam().key.c_str()), GetParam().valid);
}

// Rows are refused for a bad first character, a bad character anywhere later, any byte above 0x7F
// in either encoding, or an empty key; a trailing dash is allowed. The long rows of over 20000
// characters and the keys of 256 and 257 characters check that length alone never changes the
// verdict.
INSTANTIATE_TEST_SUITE_P(Table, KeyRule,
                         ::testing::Values(KeyCase{"SingleLetter", "a", true}, KeyCase{"Mixed", "Key-name_2", true},
                                           KeyCase{"UpperOnly", "USERID", true}, KeyCase{"TrailingDash", "a-", true},
                                           KeyCase{"Empty", "", false}, KeyCase{"LeadingDigit", "1abc", false},
                                           KeyCase{"LeadingDash", "-abc", false},
                                           KeyCase{"LeadingUnderscore", "_abc", false},
                                           KeyCase{"Space", "my key", false}, KeyCase{"Dot", "a.b", false},
                                           KeyCase{"NonAscii", "caf\xe9", false}, KeyCase{"Utf8", "caf\xc3\xa9", false},
                                           KeyCase{"TrailingNewline", "abc\n", false}, KeyCase{"Slash", "a/b", false},
                                           KeyCase{"Plus", "a+b", false},
                                           // Long keys take the hand-written path; both verdicts must match the rule.
                                           KeyCase{"LongValid", "k" + std::string(20000, 'x') + "-_9", true},
                                           KeyCase{"LongInvalidAtEnd", "k" + std::string(20000, 'x') + ".", false},
                                           KeyCase{"LongLeadingDigit", "9" + std::string(20000, 'x'), false},
                                           KeyCase{"AtRegexLimit", "k" + std::string(255, 'x'), true},
                                           KeyCase{"JustAboveRegexLimit", "k" + std::string(256, 'x'), true}),
                         [](const ::testing::TestParamInfo<KeyCase>& info) { return std::string(info.param.name); });

// The C-string overload returns false for a null pointer.
TEST(KeyRuleNull, NullKeyIsRefused) { EXPECT_FALSE(isValidUserFieldKey(static_cast<const char*>(nullptr))); }

struct RewriteCase {
    const char* name;
    const char* key;
    const char* rewritten;
};

void PrintTo(const RewriteCase& c, std::ostream* os) { *os << c.name; }

class UserFieldKey : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(UserFieldKey, RewritesSpacesAndReservedKeys) { EXPECT_EQ(toUserFieldKey(GetParam().key), GetParam().rewritten); }

// Reserved matching ignores case, as userid and SESSIONID show, and needs the whole key, so bodyX
// is left alone. The reserved check runs on the key before spaces are replaced. An empty key comes
// back empty.
INSTANTIATE_TEST_SUITE_P(
    Table, UserFieldKey,
    ::testing::Values(RewriteCase{"Ordinary", "color", "color"}, RewriteCase{"Body", "body", "reserved_body"},
                      RewriteCase{"LowerUserId", "userid", "reserved_userid"},
                      RewriteCase{"UpperSessionId", "SESSIONID", "reserved_SESSIONID"},
                      RewriteCase{"ExactLogLevel", "logLevel", "reserved_logLevel"},
                      RewriteCase{"Host", "host", "reserved_host"},
                      RewriteCase{"LastTableEntry", "VANTORISSUEID", "reserved_VANTORISSUEID"},
                      RewriteCase{"SpaceInOrdinary", "my key", "my_key"},
                      // Reserved is judged on the key as given: "User ID" is not "UserID".
                      RewriteCase{"SpaceNotReserved", "User ID", "User_ID"},
                      RewriteCase{"ReservedPrefixOnly", "bodyX", "bodyX"}, RewriteCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<RewriteCase>& info) { return std::string(info.param.name); });

TEST(ReservedKeys, EveryTableEntryIsReservedInAnyCase) {
    // The count pins the table size, so adding or removing a reserved key means updating this
    // test.
    ASSERT_EQ(ReservedFieldKeys.size(), 34u);
    for (const char* key : ReservedFieldKeys) {
        std::string lower = key;
        std::string upper = key;
        // Casting to unsigned char keeps tolower and toupper defined for bytes above 0x7F.
        for (char& c : lower) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        // Each entry is checked as spelled, then through toUserFieldKey in all-lower and all-upper
        // forms, and each form must gain the reserved_ prefix.
        EXPECT_TRUE(isReservedFieldKey(key)) << key;
        EXPECT_EQ(toUserFieldKey(lower), "reserved_" + lower);
        EXPECT_EQ(toUserFieldKey(upper), "reserved_" + upper);
    }
}

}  // namespace
