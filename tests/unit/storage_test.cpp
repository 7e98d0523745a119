/*
 * Checks the file-system and registry helpers against a temporary storage root. Covered are folder
 * creation under the root, the encoding of project keys into one path component, text file writing
 * and reading, the settings and version files, the registry switch and stamped debug log,
 * timestamp formatting and UTF-8 structure checks. Each Storage test holds a ScopedTempRoot for
 * its whole run. While it lives, getStorageRoot returns its storageRoot().
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <regex>
#include <string>

#include "support/temp_root.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "platform/text_convert.h"

using namespace gorse::logger;
using gorse_test::readBytes;
using gorse_test::ScopedTempRoot;
using gorse_test::writeBytes;

namespace {

class Storage : public ::testing::Test {
protected:
    ScopedTempRoot temp;
};

TEST_F(Storage, FoldersAreMadeUnderTheTemporaryFolder) {
    std::wstring root, project, dump, failed;
    ASSERT_TRUE(getStorageRoot(root));
    // The root must be the temporary one; the project, dump and failed-logs folders sit at fixed
    // names beneath it.
    EXPECT_EQ(root, temp.storageRoot());
    ASSERT_TRUE(getProjectFolder("abc", project));
    EXPECT_EQ(project, root + L"\\abc");
    ASSERT_TRUE(getDumpFolder(dump));
    EXPECT_EQ(dump, root + L"\\dmpfile");
    ASSERT_TRUE(getFailedLogsFolder("abc", failed));
    EXPECT_EQ(failed, root + L"\\abc\\failedlogs");
    for (const std::wstring& folder : {root, project, dump, failed}) {
        EXPECT_TRUE(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    }
    // A second call finds what the first made.
    ASSERT_TRUE(getFailedLogsFolder("abc", failed));
    EXPECT_EQ(failed, root + L"\\abc\\failedlogs");
}

// findProjectFilePath only composes the path and creates nothing, not even the root.
// getProjectFilePath returns the same path and creates its parent folder.
TEST_F(Storage, FindComposesThePathGetMakesTheFolders) {
    const std::wstring root = temp.storageRoot();
    std::wstring found, made;
    ASSERT_TRUE(findProjectFilePath("a/b", ProjectFile::CrashReporterMessage, found));
    // The key "a/b" passes through projectFolderName, so the slash becomes "%2Fb" rather than a
    // subfolder.
    EXPECT_EQ(found, root + L"\\" + projectFolderName("a/b") + L"\\crashlogmessage.dat");
    EXPECT_EQ(GetFileAttributesW(root.c_str()), INVALID_FILE_ATTRIBUTES) << "find made the storage root";

    ASSERT_TRUE(getProjectFilePath("a/b", ProjectFile::CrashReporterMessage, made));
    EXPECT_EQ(made, found);
    std::wstring folder = made.substr(0, made.rfind(L'\\'));
    DWORD attributes = GetFileAttributesW(folder.c_str());
    EXPECT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// With a plain file in the root's place, every folder getter returns false and clears its output
// string, so no stale path survives. writeSettingsFile fails the same way.
TEST_F(Storage, FolderOperationsFailWithAnEmptyPathWhenTheRootCannotBeMade) {
    // A file where the root folder should be.
    ASSERT_TRUE(writeBytes(temp.storageRoot(), "not a folder"));
    std::wstring path = L"stale";
    EXPECT_FALSE(getProjectFolder("abc", path));
    EXPECT_TRUE(path.empty());
    path = L"stale";
    EXPECT_FALSE(getDumpFolder(path));
    EXPECT_TRUE(path.empty());
    path = L"stale";
    EXPECT_FALSE(getFailedLogsFolder("abc", path));
    EXPECT_TRUE(path.empty());
    EXPECT_FALSE(writeSettingsFile("abc", "{}"));
}

struct FolderNameCase {
    const char* name;
    const char* key;
    const wchar_t* folder;
};

void PrintTo(const FolderNameCase& c, std::ostream* os) { *os << c.name; }

class ProjectFolderName : public ::testing::TestWithParam<FolderNameCase> {};

// Percent-encodes with uppercase hex every character that cannot stand in one path component, and
// '%' itself so the encoding stays unambiguous. A dot or blank is encoded only when it is last.
// That is why "." becomes "%2E" and ".." becomes ".%2E", while "..\x" keeps its leading dots and
// only the backslash turns into "%5C". An inner blank stays, and the empty key stays empty.
TEST_P(ProjectFolderName, EncodesWhatCannotStandInOnePathComponent) {
    EXPECT_EQ(projectFolderName(GetParam().key), GetParam().folder);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProjectFolderName,
    ::testing::Values(FolderNameCase{"Ordinary", "3HQRZkTVbNcPzmea", L"3HQRZkTVbNcPzmea"},
                      FolderNameCase{"DashUnderscoreDot", "my-app_1.2", L"my-app_1.2"},
                      FolderNameCase{"Dot", ".", L"%2E"}, FolderNameCase{"DotDot", "..", L".%2E"},
                      FolderNameCase{"Slash", "a/b", L"a%2Fb"}, FolderNameCase{"Backslash", "..\\x", L"..%5Cx"},
                      FolderNameCase{"DriveLike", "C:x", L"C%3Ax"}, FolderNameCase{"Percent", "50%", L"50%25"},
                      FolderNameCase{"Wildcards", "a*b?", L"a%2Ab%3F"},
                      FolderNameCase{"QuotesAndPipes", "\"<|>\"", L"%22%3C%7C%3E%22"},
                      FolderNameCase{"Control", "a\tb", L"a%09b"}, FolderNameCase{"TrailingDot", "a.", L"a%2E"},
                      FolderNameCase{"TrailingBlank", "a ", L"a%20"}, FolderNameCase{"InnerBlank", "a b", L"a b"},
                      FolderNameCase{"Empty", "", L""}),
    [](const ::testing::TestParamInfo<FolderNameCase>& info) { return std::string(info.param.name); });

// For each risky key the folder lies exactly one level below the root. GetFullPathNameW returns
// the same string, so no ".", ".." or trailing dot or blank remains for normalization to fold
// away. An empty key is refused and clears the output.
TEST_F(Storage, UnsafeProjectKeysStayChildrenOfTheRoot) {
    std::wstring root;
    ASSERT_TRUE(getStorageRoot(root));
    for (const char* key : {"..", ".", "a/b", "..\\..\\escape", "C:x", "/abs"}) {
        std::wstring path;
        ASSERT_TRUE(getProjectFolder(key, path)) << key;
        EXPECT_EQ(path.rfind(root + L"\\", 0), 0u) << key;
        EXPECT_EQ(path.find(L'\\', root.size() + 1), std::wstring::npos) << key;  // exactly one level down
        wchar_t full[MAX_PATH] = {};
        GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
        EXPECT_EQ(std::wstring(full), path) << key;  // nothing a normalizer would fold away
    }
    std::wstring empty = L"stale";
    EXPECT_FALSE(getProjectFolder("", empty));
    EXPECT_TRUE(empty.empty());
}

// Each LF is written as CR LF, as "one\ntwo\n" shows, and a second write replaces the whole file
// rather than appending.
TEST_F(Storage, WriteTextFileStoresLineFeedsAsCrLfAndReplaces) {
    std::wstring path = temp.folder() + L"\\file.txt";
    ASSERT_TRUE(writeTextFile((path), "one\ntwo\n"));
    EXPECT_EQ(readBytes(path), "one\r\ntwo\r\n");
    ASSERT_TRUE(writeTextFile((path), "x"));
    EXPECT_EQ(readBytes(path), "x");
    EXPECT_EQ(readTextFile(path), "x");
}

// Empty text is refused and the existing file keeps "keep". An empty path is refused, and so is a
// missing parent folder, since writeTextFile does not create it.
TEST_F(Storage, WriteTextFileRefusesEmptyArgumentsAndLeavesTheFile) {
    std::wstring path = temp.folder() + L"\\file.txt";
    ASSERT_TRUE(writeBytes(path, "keep"));
    EXPECT_FALSE(writeTextFile((path), ""));
    EXPECT_EQ(readBytes(path), "keep");
    EXPECT_FALSE(writeTextFile(std::wstring(), "text"));
    EXPECT_FALSE(writeTextFile((temp.folder() + L"\\missing\\file.txt"), "text"));
}

// readTextFile returns bytes up to the first zero byte, so "ab\0cd" reads as "ab". CR LF is kept
// as stored. A missing file or a folder gives an empty string.
TEST_F(Storage, ReadTextFileStopsAtZeroAndGivesEmptyOnFailure) {
    struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {{"empty", "", ""}, {"zero inside", std::string("ab\0cd", 5), "ab"}, {"plain", "abc\r\n", "abc\r\n"}};
    for (const auto& c : cases) {
        std::wstring path = temp.folder() + L"\\read.bin";
        ASSERT_TRUE(writeBytes(path, c.bytes));
        EXPECT_EQ(readTextFile(path), c.text) << c.name;
    }
    EXPECT_EQ(readTextFile(temp.folder() + L"\\absent.bin"), "");
    EXPECT_EQ(readTextFile(temp.folder()), "");  // a folder is not a file
}

TEST_F(Storage, SettingsAndAppVersionFilesLandInTheProjectFolder) {
    ASSERT_TRUE(writeSettingsFile("proj", "{\"a\":1}\n"));
    ASSERT_TRUE(writeAppVersionFile("proj", "1.0"));
    // The settings file passes through the CR LF conversion: "{...}\n" is stored ending in "\r\n".
    EXPECT_EQ(readBytes(temp.storageRoot() + L"\\proj\\settings.db"), "{\"a\":1}\r\n");
    EXPECT_EQ(readBytes(temp.storageRoot() + L"\\proj\\appversion.db"), "1.0");
}

// Writes and removes HKCU\Software\Rimu\RimuCloudSDK "EnableLogging" around each case.
class DebugLogSwitch : public ::testing::Test {
protected:
    // Removes the value after every case so no switch state reaches later tests or runs.
    void TearDown() override {
        RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Rimu\\RimuCloudSDK", L"EnableLogging");
    }
    static bool setValue(DWORD type, const void* data, DWORD size) {
        return RegSetKeyValueW(HKEY_CURRENT_USER, L"Software\\Rimu\\RimuCloudSDK", L"EnableLogging", type, data,
                               size) == ERROR_SUCCESS;
    }
};

// The switch is on only for a REG_DWORD equal to 1. 0x00010001 is off, so the whole DWORD is
// compared rather than its low word. Strings are off even when they read "1".
TEST_F(DebugLogSwitch, OnlyADwordOfOneTurnsItOn) {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, L"Software\\Rimu\\RimuCloudSDK", L"EnableLogging");
    EXPECT_FALSE(readDebugLogSwitch()) << "missing value";

    struct {
        const char* name;
        DWORD value;
        bool on;
    } dwords[] = {
        {"dword 1", 1, true}, {"dword 0", 0, false}, {"dword 0x00010001", 0x00010001, false}, {"dword 2", 2, false}};
    for (const auto& c : dwords) {
        ASSERT_TRUE(setValue(REG_DWORD, &c.value, sizeof(c.value))) << c.name;
        EXPECT_EQ(readDebugLogSwitch(), c.on) << c.name;
    }
    const wchar_t one[] = L"1";
    // sizeof includes the terminating null, so "1" is stored as four bytes of REG_SZ data.
    ASSERT_TRUE(setValue(REG_SZ, one, sizeof(one)));
    EXPECT_FALSE(readDebugLogSwitch()) << "string 1";
    const wchar_t longer[] = L"enabled";
    ASSERT_TRUE(setValue(REG_SZ, longer, sizeof(longer)));
    EXPECT_FALSE(readDebugLogSwitch()) << "long string";
}

// While off, writeDebugLog creates not even the log folder. While on, each call appends
// "[YYYY-MM-DD hh:mm:ss] text" plus CR LF to the fixed file under root\log. Lines written after
// switching off are not added.
TEST_F(Storage, DebugLogWritesStampedLinesOnlyWhileOn) {
    std::wstring logFolder = temp.storageRoot() + L"\\log";
    setDebugLogEnabled(false);
    writeDebugLog("dropped");
    EXPECT_FALSE(gorse_test::exists(logFolder));

    setDebugLogEnabled(true);
    writeDebugLog("first");
    writeDebugLog("second");
    setDebugLogEnabled(false);
    writeDebugLog("dropped again");
    std::string content = readBytes(logFolder + L"\\reveridazi-vozidod-ivo.rad");
    std::regex lines(
        R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] first\r\n\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] second\r\n)");
    EXPECT_TRUE(std::regex_match(content, lines)) << content;
}

// The tm fields use the CRT's offsets: years count from 1900 and months from zero, so tm_mon 2
// prints as "03". tm_isdst -1 lets _mktime64 settle daylight saving, so the expected text is the
// same local wall time.
TEST(Timestamp, FormatsLocalTime) {
    struct tm local = {};
    local.tm_year = 2024 - 1900;
    local.tm_mon = 2;
    local.tm_mday = 5;
    local.tm_hour = 14;
    local.tm_min = 7;
    local.tm_sec = 9;
    local.tm_isdst = -1;
    __time64_t seconds = _mktime64(&local);
    ASSERT_NE(seconds, -1);
    EXPECT_EQ(formatTimestamp(static_cast<int64_t>(seconds)), "[2024-03-05 14:07:09]");
}

struct Utf8Case {
    const char* name;
    std::string bytes;
    bool valid;
};

void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.name; }

class Utf8Check : public ::testing::TestWithParam<Utf8Case> {};

// Each lead byte sets how many continuation bytes must follow. A cut sequence, a lead followed by
// ASCII, a stray continuation, an F8 lead or a lone ANSI 0xE9 fails.
TEST_P(Utf8Check, FollowsLeadAndContinuationBytes) { EXPECT_EQ(isValidUtf8(GetParam().bytes), GetParam().valid); }

INSTANTIATE_TEST_SUITE_P(
    Table, Utf8Check,
    ::testing::Values(Utf8Case{"Empty", "", true}, Utf8Case{"Ascii", "plain text", true},
                      Utf8Case{"TwoBytes", "\xC3\xA9", true}, Utf8Case{"ThreeBytes", "\xE2\x82\xAC", true},
                      Utf8Case{"FourBytes", "\xF0\x9F\x98\x80", true}, Utf8Case{"LeadAtEnd", "\xC3", false},
                      Utf8Case{"LeadThenAscii", "\xC3\x41", false}, Utf8Case{"F8", "\xF8", false},
                      Utf8Case{"StrayContinuation", "a\x80", false}, Utf8Case{"ThreeByteCut", "\xE2\x82", false},
                      Utf8Case{"FourByteCut", "x\xF0\x9F\x98", false}, Utf8Case{"AnsiE9", "caf\xE9", false},
                      // Overlong forms pass: only the byte structure is examined.
                      Utf8Case{"OverlongSlash", "\xC0\xAF", true}),
    [](const ::testing::TestParamInfo<Utf8Case>& info) { return std::string(info.param.name); });

}  // namespace
