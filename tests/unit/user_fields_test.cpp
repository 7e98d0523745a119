/*
 * Pins down how GorseLoggerUserFields stores key/value pairs. Keys must pass a naming rule, and
 * the first value given for a key is the one that stays. Narrow values are converted through the
 * ANSI code page, and null values are stored as empty text. Lookups use the exact key. Direct
 * access through getMap and moves skip or carry over the stored map. GetInstance hands every
 * caller one process-wide object.
 */
#include <gtest/gtest.h>

#include <GorseLogger.h>

#include <utility>

using namespace gorse::logger;

namespace {

TEST(UserFields, InsertKeepsTheFirstValueOfAKey) {
    GorseLoggerUserFields fields;
    // The second insert below still returns true although "first" stays stored, so true means the
    // key was accepted, not that the value was written.
    EXPECT_TRUE(fields.insert("Key", "first"));
    EXPECT_TRUE(fields.insert("Key", L"second"));
    EXPECT_TRUE(fields.insert("Other", ""));
    EXPECT_EQ(fields.size(), 2);
    EXPECT_EQ(fields.getMap().at("Key"), L"first");
    EXPECT_EQ(fields.getMap().at("Other"), L"");
}

TEST(UserFields, NarrowValuesAreReadInTheAnsiCodePage) {
    GorseLoggerUserFields fields;
    // This expectation holds only when the process runs under the code page named in the comment.
    ASSERT_TRUE(fields.insert("word", "caf\xe9"));  // code page 1252 in the test prefix
    EXPECT_EQ(fields.getMap().at("word"), L"caf\u00e9");
}

TEST(UserFields, RefusedKeysChangeNothing) {
    GorseLoggerUserFields fields;
    // The refused keys are empty, a leading digit, a leading hyphen, a leading underscore, a
    // blank, a dot and a byte above 0x7F; narrow and wide values are refused alike.
    for (const char* key : {"", "1a", "-a", "_a", "a b", "a.b", "caf\xe9"}) {
        EXPECT_FALSE(fields.insert(key, "v")) << key;
        EXPECT_FALSE(fields.insert(key, L"v")) << key;
    }
    EXPECT_FALSE(fields.insert(nullptr, "v"));
    EXPECT_TRUE(fields.empty());
}

TEST(UserFields, FindEraseAndClearUseTheExactKey) {
    GorseLoggerUserFields fields;
    fields.insert("Key", "v");
    fields.insert("other", "w");
    EXPECT_TRUE(fields.find("Key"));
    EXPECT_FALSE(fields.find("key"));
    fields.erase("key");  // absent: no error, nothing removed
    EXPECT_EQ(fields.size(), 2);
    fields.erase("Key");
    EXPECT_FALSE(fields.find("Key"));
    fields.clear();
    EXPECT_EQ(fields.size(), 0);
    EXPECT_TRUE(fields.empty());
}

TEST(UserFields, NullPointersReadAsEmpty) {
    GorseLoggerUserFields fields;
    // The casts pick an overload: a bare nullptr would be ambiguous between the char and wchar_t
    // versions.
    EXPECT_TRUE(fields.insert("a", static_cast<const char*>(nullptr)));
    EXPECT_TRUE(fields.insert("b", static_cast<const wchar_t*>(nullptr)));
    EXPECT_EQ(fields.getMap().at("a"), L"");
    EXPECT_EQ(fields.getMap().at("b"), L"");
    EXPECT_FALSE(fields.find(nullptr));
    fields.erase(nullptr);
    EXPECT_EQ(fields.size(), 2);
}

TEST(UserFields, GetMapBypassesTheKeyRule) {
    GorseLoggerUserFields fields;
    // getMap returns a writable reference, so a key that insert would refuse can be stored this
    // way.
    fields.getMap()["has space"] = L"x";
    EXPECT_TRUE(fields.find("has space"));
    EXPECT_EQ(fields.size(), 1);
}

TEST(UserFields, MoveTakesTheMapAndTheSourceStaysUsable) {
    GorseLoggerUserFields source;
    source.insert("a", "1");
    GorseLoggerUserFields moved(std::move(source));
    EXPECT_TRUE(moved.find("a"));
    EXPECT_EQ(source.size(), 0);  // moved-from: empty, not a crash
    EXPECT_TRUE(source.insert("b", "2"));

    GorseLoggerUserFields target;
    target.insert("old", "x");
    target = std::move(moved);
    EXPECT_TRUE(target.find("a"));
    EXPECT_FALSE(target.find("old"));
    // Self-move assignment must leave the map as it was.
    target = std::move(target);  // self-move keeps the entries
    EXPECT_TRUE(target.find("a"));
}

TEST(UserFields, SharedInstanceIsOneObject) {
    GorseLoggerUserFields* first = GorseLoggerUserFields::GetInstance();
    GorseLoggerUserFields* second = GorseLoggerUserFields::GetInstance();
    ASSERT_EQ(first, second);
    // The instance is shared by the whole process, so it is cleared before and after to keep other
    // tests' entries out.
    first->clear();
    first->insert("shared", "yes");
    EXPECT_TRUE(second->find("shared"));
    first->clear();
}

}  // namespace
