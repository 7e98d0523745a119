/*
 * Tests the platform helpers that describe the device. These cover the SDK version text, the table
 * that maps three-letter country codes to two-letter ones and its lookup, OS names by version and
 * product type, and the main and fallback UUID makers. They also cover the device identifier kept
 * in deviceId.db under the storage root. Each DeviceIdTest gets a fresh ScopedTempRoot, so
 * getDeviceId creates or reads that file in a scratch folder. The tests show it reuses the file's
 * first line, makes and saves a new UUID when the file is missing or empty, and returns empty when
 * the file can be neither read nor written.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/device_info.h"
#include "platform/files.h"
#include "platform/uuid.h"
#include "record_test_support.h"

namespace gorse {
namespace logger {
namespace {

using testing::isUuidText;
using testing::readBytes;
using testing::ScopedTempRoot;
using testing::writeBytes;

// The version string is compared exactly, so any change to it must be made here too.
TEST(SdkVersion, IsFixed) { EXPECT_EQ("1.0.0.5", getSdkVersion()); }

// The table has exactly 249 rows. Each row pairs three capital letters with two capital letters,
// and neither column repeats, so the lookup is one-to-one in both directions.
TEST(CountryCode, TableHoldsEveryAssignedCodeOnce) {
    size_t count = 0;
    const CountryCodePair* table = countryCodeTable(&count);
    ASSERT_EQ(249u, count);
    std::set<std::string> alpha3, alpha2;
    for (size_t i = 0; i < count; ++i) {
        std::string a3 = table[i].alpha3, a2 = table[i].alpha2;
        ASSERT_EQ(3u, a3.size()) << a3;
        ASSERT_EQ(2u, a2.size()) << a2;
        for (char c : a3 + a2) ASSERT_TRUE(c >= 'A' && c <= 'Z') << a3 << " " << a2;
        EXPECT_TRUE(alpha3.insert(a3).second) << "duplicate " << a3;
        EXPECT_TRUE(alpha2.insert(a2).second) << "duplicate " << a2;
    }
}

TEST(CountryCode, LooksUpExactThreeLetterCodes) {
    const struct {
        const char* alpha3;
        const char* expected;
    } cases[] = {
        {"KOR", "KR"},      {"USA", "US"},       {"AFG", "AF"},   {"DEU", "DE"},      {"GBR", "GB"},
        {"JPN", "JP"},      {"CHE", "CH"},       {"ZAF", "ZA"},   {"SSD", "SS"},      {"CUW", "CW"},
        {"BES", "BQ"},      {"SXM", "SX"},       {"ALA", "AX"},   {"PSE", "PS"},      {"TLS", "TL"},
        {"ZWE", "ZW"},      {"ABW", "AW"},       {"MNE", "ME"},   {"kor", "UNKNOWN"},  // case-sensitive
        {"KO", "UNKNOWN"},  {"KORR", "UNKNOWN"}, {"", "UNKNOWN"}, {"ANT", "UNKNOWN"},  // withdrawn
        {"XKX", "UNKNOWN"},  // user-assigned, not part of the standard
    };
    // Only an exact three-letter uppercase match hits. Any other input, the empty string included,
    // gives "UNKNOWN" rather than an empty answer.
    for (const auto& c : cases) EXPECT_EQ(c.expected, countryCodeForAlpha3(c.alpha3)) << c.alpha3;
}

TEST(CountryCode, SystemLocaleGivesATableCodeOrUnknown) {
    char abbreviation[512] = {};
    // The size passed leaves one byte spare, so the zeroed buffer always keeps a terminator.
    // getCountryCode must give the same answer as the lookup for the system locale's abbreviated
    // country name.
    GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_SABBREVCTRYNAME, abbreviation, sizeof(abbreviation) - 1);
    EXPECT_EQ(countryCodeForAlpha3(abbreviation), getCountryCode()) << abbreviation;
}

TEST(OsName, TableByVersionAndProductType) {
    const struct {
        unsigned major, minor;
        bool server, r2;
        const char* name;
    } cases[] = {
        {4, 10, false, false, "Windows 98"},
        {4, 90, false, false, "Windows Me"},
        {4, 0, false, false, "Windows(unknown)"},
        {5, 0, true, false, "Windows 2000"},
        {5, 1, false, false, "Windows XP"},
        {5, 2, true, false, "Windows Server 2003"},
        {5, 2, true, true, "Windows Server 2003 R2"},
        {5, 3, false, false, "Windows(unknown)"},
        {6, 0, false, false, "Windows Vista"},
        {6, 0, true, false, "Windows Server 2008"},
        {6, 1, false, false, "Windows 7"},
        {6, 1, true, false, "Windows Server 2008 R2"},
        {6, 2, false, false, "Windows 8"},
        {6, 2, true, false, "Windows Server 2012"},
        {6, 3, false, true, "Windows 8.1"},  // the R2 metric matters only for 5.2
        {6, 3, true, false, "Windows Server 2012 R2"},
        {6, 4, false, false, "Windows(unknown)"},
        {10, 0, false, false, "Windows 10"},
        {10, 0, true, false, "Windows Server 2016"},
        {10, 7, false, false, "Windows 10"},
        {11, 0, false, false, "Windows(unknown)"},
        {0, 0, false, false, "Windows(unknown)"},
    };
    // For 5.2, the r2 flag picks the R2 name. At 6.3 it is ignored, and 10.7 still names Windows
    // 10. Versions outside the table, such as 4.0, 5.3, 6.4, 11.0 and 0.0, all give
    // "Windows(unknown)".
    for (const auto& c : cases) {
        EXPECT_EQ(c.name, osNameFor(c.major, c.minor, c.server, c.r2))
            << c.major << "." << c.minor << " server=" << c.server << " r2=" << c.r2;
    }
}

TEST(OsName, NamesTheRunningSystemWithItsVersion) {
    std::string name = getOsName();
    size_t open = name.rfind('(');
    ASSERT_NE(std::string::npos, open) << name;
    unsigned major = 0, minor = 0;
    char close = 0;
    // The name must end in "(major.minor" and one more character. sscanf returns 3 only when all
    // three parse, and that character must be ')'.
    ASSERT_EQ(3, std::sscanf(name.c_str() + open, "(%u.%u%c", &major, &minor, &close)) << name;
    EXPECT_EQ(')', close);
    EXPECT_NE(0u, major) << name;
    std::string expected = osNameFor(major, minor, false, false);
    std::string server = osNameFor(major, minor, true, false);
    std::string base = name.substr(0, open);
    // The test cannot know the product type, so the text before '(' may match either the
    // workstation name or the server name for that version.
    EXPECT_TRUE(base == expected || base == server) << name;
    EXPECT_EQ(name, getOsName());  // cached version, same answer
}

TEST(Uuid, HasTheTextFormAndDoesNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        std::string id = createUuid();
        ASSERT_TRUE(isUuidText(id)) << id;
        // Each of 1000 identifiers must have the UUID text form and differ from every one before
        // it.
        ASSERT_TRUE(seen.insert(id).second) << id;
    }
}

TEST(Uuid, FallbackIsWellFormedAndUniqueAcrossThreads) {
    std::mutex lock;
    std::set<std::string> seen;
    size_t total = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<std::string> mine;
            for (int i = 0; i < 2500; ++i) mine.push_back(createFallbackUuid());
            std::lock_guard<std::mutex> guard(lock);
            for (const std::string& id : mine) {
                EXPECT_TRUE(isUuidText(id)) << id;
                seen.insert(id);
                ++total;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads times 2500 gives 10000 identifiers. A set of the same size proves no identifier
    // repeated within or across threads.
    EXPECT_EQ(10000u, total);
    EXPECT_EQ(total, seen.size());
}

class DeviceIdTest : public ::testing::Test {
protected:
    std::wstring idFile() const { return temp.storageRoot() + L"\\deviceId.db"; }
    ScopedTempRoot temp;
};

TEST_F(DeviceIdTest, IsCreatedOnceAndKeptInTheFile) {
    std::string first = getDeviceId();
    ASSERT_TRUE(isUuidText(first)) << first;
    // The file holds the identifier exactly, and later calls return the same value.
    EXPECT_EQ(first, readBytes(idFile()));  // no line terminator
    EXPECT_EQ(first, getDeviceId());
    EXPECT_EQ(first, getDeviceId());
}

TEST_F(DeviceIdTest, ADeletedFileGivesANewIdentifier) {
    std::string first = getDeviceId();
    ASSERT_TRUE(DeleteFileW(idFile().c_str()));
    std::string second = getDeviceId();
    EXPECT_TRUE(isUuidText(second)) << second;
    EXPECT_NE(first, second);
    // Once regenerated, the new identifier is saved and returned again.
    EXPECT_EQ(second, getDeviceId());
}

TEST_F(DeviceIdTest, StoredTextIsReadAsItsFirstLine) {
    CreateDirectoryW(temp.storageRoot().c_str(), nullptr);
    const struct {
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"stored-id", "stored-id"},
        {"stored-id\n", "stored-id\n"},  // the line feed stays part of the identifier
        {"first\r\nsecond\r\n", "first\n"},
        {std::string(300, 'x'), std::string(255, 'x')},
        {std::string("ab\0cd", 5), "ab"},
    };
    for (const auto& c : cases) {
        // The file is rewritten for each case, and each call returns the new contents, so
        // getDeviceId reads the file again on every call.
        ASSERT_TRUE(writeBytes(idFile(), c.bytes));
        // A CRLF ending comes back as "\n" and the second line is dropped. 300 characters are cut
        // to 255, and an embedded NUL ends the text at "ab".
        EXPECT_EQ(c.expected, getDeviceId()) << c.bytes;
    }
}

TEST_F(DeviceIdTest, AnEmptyFileIsReplacedByANewIdentifier) {
    CreateDirectoryW(temp.storageRoot().c_str(), nullptr);
    // An empty file counts as having no identifier, so a new UUID is generated and written over
    // it.
    ASSERT_TRUE(writeBytes(idFile(), ""));
    std::string id = getDeviceId();
    EXPECT_TRUE(isUuidText(id)) << id;
    EXPECT_EQ(id, readBytes(idFile()));
    EXPECT_EQ(id, getDeviceId());
}

TEST_F(DeviceIdTest, UnreadableAndUnwritableFileGivesEmptyOnEveryCall) {
    // A folder in the file's place: it exists, cannot be read as a file, and cannot be replaced.
    CreateDirectoryW(temp.storageRoot().c_str(), nullptr);
    ASSERT_TRUE(CreateDirectoryW(idFile().c_str(), nullptr));
    // The second call still gives empty: no identifier is made up and kept in memory.
    EXPECT_EQ("", getDeviceId());
    EXPECT_EQ("", getDeviceId());
}

TEST_F(DeviceIdTest, MissingStorageRootGivesEmpty) {
    // TMP names a path below a plain file: the storage root cannot be created there.
    std::wstring blocker = temp.folder() + L"\\blocker";
    ASSERT_TRUE(writeBytes(blocker, "x"));
    // The trailing backslash makes the blocker file a parent folder of the storage root, which
    // cannot be created.
    temp.point(blocker + L"\\");
    EXPECT_EQ("", getDeviceId());
}

TEST_F(DeviceIdTest, ReadFirstLineOfMissingFileIsEmpty) {
    EXPECT_EQ("", readFirstLine(temp.folder() + L"\\missing.txt"));
    // An empty path gives empty too. The first line of a real file keeps its "\n".
    EXPECT_EQ("", readFirstLine(std::wstring()));
    std::wstring path = temp.folder() + L"\\lines.txt";
    ASSERT_TRUE(writeBytes(path, "one\ntwo\n"));
    EXPECT_EQ("one\n", readFirstLine(path));
}

}  // namespace
}  // namespace logger
}  // namespace gorse
