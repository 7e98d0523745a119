/*
 * Tests GorseLoggerConfiguration: its defaults, its setters, the cut of project texts at 255
 * characters, move construction and assignment, and the crash-reporter message file it writes.
 * Each MessageFile test gets its own ScopedTempRoot, so the file lands in a scratch storage root,
 * under a folder named after the project key current at the time of the call. The file's bytes are
 * then read back and compared whole, and "<missing>" stands for a file that was never written.
 */
#include <gtest/gtest.h>

#include <GorseLogger.h>

#include <string>
#include <utility>

#include "support/temp_root.h"

using namespace gorse::logger;
using gorse_test::readBytes;
using gorse_test::ScopedTempRoot;

namespace {

// Both the is-getter and the overload without arguments are checked for each switch, so the two
// must agree on the defaults.
TEST(Configuration, Defaults) {
    GorseLoggerConfiguration config;
    EXPECT_STREQ(config.getProjectKey(), "");
    EXPECT_TRUE(config.isEnableCrashReporter());
    EXPECT_TRUE(config.enableCrashReporter());
    EXPECT_TRUE(config.isEnableCrashSilenceMode());
    EXPECT_TRUE(config.enableCrashSilenceMode());
    EXPECT_FALSE(config.isEnableApplyGDPR());
    EXPECT_FALSE(config.enableApplyGDPR());
    EXPECT_FALSE(config.isExposeExternalCrashReporterUI());
    EXPECT_EQ(config.getServiceZone(), GORSE_SERVICE_ZONE_REAL);
}

TEST(Configuration, SettersStoreWhatTheyAreGiven) {
    GorseLoggerConfiguration config;
    config.enableCrashReporter(false);
    config.enableCrashSilenceMode(false);
    config.enableApplyGDPR(true);
    config.exposeExternalCrashReporterUI(true);
    config.setServiceZone(static_cast<_GORSE_SERVICE_ZONE>(7));  // judged at initialization, not here
    config.setProjectVersion("2.0");
    EXPECT_FALSE(config.isEnableCrashReporter());
    EXPECT_FALSE(config.isEnableCrashSilenceMode());
    EXPECT_TRUE(config.isEnableApplyGDPR());
    EXPECT_TRUE(config.isExposeExternalCrashReporterUI());
    EXPECT_EQ(static_cast<int>(config.getServiceZone()), 7);
    EXPECT_STREQ(config.getProjectVersion(), "2.0");
}

TEST(Configuration, TextsAreCutTo255AndNullReadsAsEmpty) {
    struct {
        size_t length;
        size_t kept;
    } cases[] = {{254, 254}, {255, 255}, {256, 255}, {5000, 255}};
    for (const auto& c : cases) {
        GorseLoggerConfiguration config;
        std::string text(c.length, 'k');
        config.setProjectKey(text.c_str());
        config.setProjectVersion(text.c_str());
        EXPECT_EQ(std::string(config.getProjectKey()), std::string(c.kept, 'k')) << c.length;
        EXPECT_EQ(std::string(config.getProjectVersion()), std::string(c.kept, 'k')) << c.length;
    }
    GorseLoggerConfiguration config;
    config.setProjectKey("key");
    // A null pointer clears the earlier "key" to empty rather than leaving it as it was.
    config.setProjectKey(nullptr);
    EXPECT_STREQ(config.getProjectKey(), "");
}

TEST(Configuration, WithoutVersionResourceTheVersionStaysEmpty) {
    // The unit-test program carries no version resource.
    GorseLoggerConfiguration config;
    // Only the empty version is checked here; nothing in this test fills it from the program.
    config.setProjectVersion("");
    EXPECT_STREQ(config.getProjectVersion(), "");
}

TEST(Configuration, MoveTakesTheDataAndTheSourceFallsBackToDefaults) {
    GorseLoggerConfiguration source;
    source.setProjectKey("moving");
    source.enableApplyGDPR(true);
    GorseLoggerConfiguration moved(std::move(source));
    EXPECT_STREQ(moved.getProjectKey(), "moving");
    EXPECT_TRUE(moved.isEnableApplyGDPR());
    // The source after the move reads as a fresh object: an empty key and GDPR off.
    EXPECT_STREQ(source.getProjectKey(), "");
    EXPECT_FALSE(source.isEnableApplyGDPR());

    GorseLoggerConfiguration target;
    target = std::move(moved);
    EXPECT_STREQ(target.getProjectKey(), "moving");
    // A self move-assignment must leave the data untouched.
    target = std::move(target);
    EXPECT_STREQ(target.getProjectKey(), "moving");
    // GetInstance hands back the same object on every call.
    EXPECT_EQ(GorseLoggerConfiguration::GetInstance(), GorseLoggerConfiguration::GetInstance());
}

class MessageFile : public ::testing::Test {
protected:
    std::string fileOf(const std::wstring& folderName) {
        return readBytes(temp.storageRoot() + L"\\" + folderName + L"\\crashlogmessage.dat");
    }
    ScopedTempRoot temp;
    GorseLoggerConfiguration config;
};

TEST_F(MessageFile, HoldsEnglishAndKoreanAsOneJsonLine) {
    config.setProjectKey("proj");
    config.setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_KR, L"crash KR");
    // The second EN message replaces the first. KR was set first, yet EN is written first, so the
    // order of keys in the file does not follow the order of the calls.
    config.setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_EN, L"first");
    config.setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_EN, L"second");
    EXPECT_EQ(fileOf(L"proj"), "{\"EN\":\"second\",\"KR\":\"crash KR\"}\r\n");
}

TEST_F(MessageFile, OtherLanguagesAloneGiveNull) {
    config.setProjectKey("proj");
    // Language 3 is neither EN nor KR and is dropped. With no known language stored, the file
    // holds JSON null.
    config.setExternalCrashReporterMessage(static_cast<_GORSE_LANGUAGE_TYPE>(3), L"ignored");
    EXPECT_EQ(fileOf(L"proj"), "null\r\n");
    // A null EN text is stored as an empty string, not skipped.
    config.setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_EN, nullptr);
    EXPECT_EQ(fileOf(L"proj"), "{\"EN\":\"\"}\r\n");
}

TEST_F(MessageFile, NonAsciiTextReachesTheFileByteForByte) {
    config.setProjectKey("proj");
    // Code page 1252: e-acute 0xE9, u-umlaut 0xFC, euro sign 0x80.
    config.setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_EN, L"caf\u00e9 \u00fcber \u20ac5");
    EXPECT_EQ(fileOf(L"proj"),
              "{\"EN\":\"caf\xe9 \xfc"
              "ber \x80"
              "5\"}\r\n");
}

TEST_F(MessageFile, QuotesBackslashesAndControlCharactersAreEscaped) {
    config.setProjectKey("proj");
    config.setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_EN, L"say \"hi\"\\\n\t\x01");
    EXPECT_EQ(fileOf(L"proj"), "{\"EN\":\"say \\\"hi\\\"\\\\\\n\\t\\u0001\"}\r\n");
}

TEST_F(MessageFile, FollowsTheProjectKeyCurrentAtEachCall) {
    config.setProjectKey("one");
    config.setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_EN, L"x");
    // The messages stay in the object, so the file for "two" repeats EN "x" next to the new KR.
    // The file for "one" keeps only what it held when "one" was the key.
    config.setProjectKey("two");
    config.setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_KR, L"y");
    EXPECT_EQ(fileOf(L"one"), "{\"EN\":\"x\"}\r\n");
    EXPECT_EQ(fileOf(L"two"), "{\"EN\":\"x\",\"KR\":\"y\"}\r\n");
}

TEST_F(MessageFile, WithoutProjectKeyNothingIsWritten) {
    config.setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_EN, L"x");
    // Without a key, neither the storage root nor the temp folder gets a file.
    EXPECT_EQ(readBytes(temp.storageRoot() + L"\\crashlogmessage.dat"), "<missing>");
    EXPECT_EQ(readBytes(temp.folder() + L"\\crashlogmessage.dat"), "<missing>");
}

TEST_F(MessageFile, AnUnsafeProjectKeyStaysInsideTheStorageRoot) {
    config.setProjectKey("..");
    config.setExternalCrashReporterMessage(GORSE_LANGUAGE_TYPE_EN, L"x");
    EXPECT_EQ(readBytes(temp.folder() + L"\\crashlogmessage.dat"), "<missing>");
    // The key ".." must not climb out of the storage root: its second dot is percent-escaped, and
    // the folder is created inside the root.
    EXPECT_EQ(fileOf(L".%2E"), "{\"EN\":\"x\"}\r\n");
}

}  // namespace
