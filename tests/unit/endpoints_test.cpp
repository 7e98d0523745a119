/*
 * Checks how the logger finds its two service addresses: a built-in collector base and settings
 * base for each of zones 0, 1 and 2, taken from build macros, and the two URLs built from those
 * bases. A project key is percent-encoded so that it stays one path segment. An override from
 * GORSE_LOGGER_COLLECTOR_URL or GORSE_LOGGER_SETTINGS_URL replaces a base in every zone, but only
 * when it is a well-formed https URL. Each test restores the variables it changed through
 * ScopedEnvironment.
 */
#include "api/endpoints.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace gorse {
namespace logger {
namespace {

// CTest gives test processes overrides of their own; each test puts back what it changed.
using gorse_test::ScopedEnvironment;

// Zones 0, 1 and 2 map to the ALPHA, BETA and REAL macros in that order; -1, 3 and 100 stand for
// zones below, just above and far above that range.
TEST(EndpointsTest, BuiltInBasesComeFromTheBuildAndOnlyThreeZonesExist) {
    ServiceEndpoints e;
    ASSERT_TRUE(builtInEndpoints(0, e));
    EXPECT_EQ(e.collectorBase, GORSE_COLLECTOR_URL_ALPHA);
    EXPECT_EQ(e.settingsBase, GORSE_SETTINGS_URL_ALPHA);
    ASSERT_TRUE(builtInEndpoints(1, e));
    EXPECT_EQ(e.collectorBase, GORSE_COLLECTOR_URL_BETA);
    EXPECT_EQ(e.settingsBase, GORSE_SETTINGS_URL_BETA);
    ASSERT_TRUE(builtInEndpoints(2, e));
    EXPECT_EQ(e.collectorBase, GORSE_COLLECTOR_URL_REAL);
    EXPECT_EQ(e.settingsBase, GORSE_SETTINGS_URL_REAL);
    // A rejected zone must write nothing: the sentinel values "c" and "unchanged" show that
    // serviceEndpoints and buildServiceUrls return false before touching either output.
    for (int zone : {-1, 3, 100}) {
        ServiceEndpoints untouched{"c", "s"};
        EXPECT_FALSE(serviceEndpoints(zone, untouched)) << zone;
        EXPECT_EQ(untouched.collectorBase, "c");
        std::string collectorUrl = "unchanged";
        std::string settingsUrl = "unchanged";
        EXPECT_FALSE(buildServiceUrls(zone, "key", collectorUrl, settingsUrl));
        EXPECT_EQ(collectorUrl, "unchanged");
        EXPECT_EQ(settingsUrl, "unchanged");
    }
}

// The collector URL is the base plus "/v2/log". The settings URL puts the encoded key between
// "/v2/" and "/logsconf". A key made only of unreserved characters passes through unchanged.
TEST(EndpointsTest, UrlFormats) {
    EXPECT_EQ(buildCollectorUrl("https://collector.example"), "https://collector.example/v2/log");
    EXPECT_EQ(buildSettingsUrl("https://settings.example", "Ab3_x-Y.z~"),
              "https://settings.example/v2/Ab3_x-Y.z~/logsconf");
}

// One table row: the label used as the test name, the raw key and its expected encoding.
struct EncodeCase {
    const char* name;
    std::string key;
    std::string encoded;
};

// Shown by CTest after the test name.
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTest : public ::testing::TestWithParam<EncodeCase> {};

// Every byte that could end or split a path segment becomes an upper-case %XX. That covers '/',
// '?', '#', '%', '\', blanks, control bytes and bytes above 0x7F. "." and ".." are escaped in full
// because they would otherwise be read as dot segments, while "..." is an ordinary name and stays.
TEST_P(EncodeTest, ProjectKeyBecomesOnePathSegment) {
    EXPECT_EQ(encodePathSegment(GetParam().key), GetParam().encoded);
}

// The lambda turns each row's name into the test's name. The Control row builds its key with an
// explicit length of 5 so that the embedded NUL is kept.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeTest,
    ::testing::Values(EncodeCase{"Ordinary", "3HQRZkTVbNcPzmea", "3HQRZkTVbNcPzmea"},
                      EncodeCase{"Unreserved", "a-b.c_d~e", "a-b.c_d~e"}, EncodeCase{"Empty", "", ""},
                      EncodeCase{"Blank", "a b", "a%20b"}, EncodeCase{"Slash", "../x/y", "..%2Fx%2Fy"},
                      EncodeCase{"QueryAndFragment", "a?b#c", "a%3Fb%23c"}, EncodeCase{"Percent", "100%", "100%25"},
                      EncodeCase{"Backslash", "a\\b", "a%5Cb"}, EncodeCase{"Dot", ".", "%2E"},
                      EncodeCase{"DotDot", "..", "%2E%2E"}, EncodeCase{"ThreeDotsAreAName", "...", "..."},
                      EncodeCase{"HighBytes", "caf\xe9", "caf%E9"},
                      EncodeCase{"Control", std::string("a\nb\0c", 5), "a%0Ab%00c"}),
    [](const ::testing::TestParamInfo<EncodeCase>& info) { return std::string(info.param.name); });

// One override row: the raw variable text, whether it is accepted, and the base expected to be
// stored when it is.
struct OverrideCase {
    const char* name;
    const char* value;
    bool accepted;
    const char* base;
};

// Shown by CTest after the test name.
void PrintTo(const OverrideCase& c, std::ostream* os) { *os << c.name; }

class OverrideTest : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(OverrideTest, OnlyHttpsBaseUrlsAreAccepted) {
    const OverrideCase& c = GetParam();
    std::string base = "untouched";
    EXPECT_EQ(acceptBaseUrlOverride(c.value, base), c.accepted);
    EXPECT_EQ(base, c.accepted ? c.base : "untouched");
}

INSTANTIATE_TEST_SUITE_P(
    Table, OverrideTest,
    ::testing::Values(OverrideCase{"HostAndPort", "https://localhost:18443", true, "https://localhost:18443"},
                      OverrideCase{"SchemeInCapitals", "HTTPS://Logs.Example", true, "HTTPS://Logs.Example"},
                      OverrideCase{"TrailingSlashDropped", "https://h.example/", true, "https://h.example"},
                      OverrideCase{"PathKept", "https://h.example/base//", true, "https://h.example/base"},
                      OverrideCase{"PlainHttp", "http://localhost:18443", false, ""},
                      OverrideCase{"OtherScheme", "ftp://h.example", false, ""},
                      OverrideCase{"NoScheme", "localhost:18443", false, ""},
                      OverrideCase{"SchemeOnly", "https://", false, ""},
                      OverrideCase{"NoHost", "https:///v2", false, ""}, OverrideCase{"Empty", "", false, ""},
                      OverrideCase{"Blank", "https://h.example/a b", false, ""},
                      OverrideCase{"LineBreak", "https://h.example\r\n", false, ""}),
    [](const ::testing::TestParamInfo<OverrideCase>& info) { return std::string(info.param.name); });

TEST(EndpointsTest, EnvironmentReplacesTheBasesOfEveryZone) {
    ScopedEnvironment collector(L"GORSE_LOGGER_COLLECTOR_URL", L"https://127.0.0.1:9/");
    ScopedEnvironment settings(L"GORSE_LOGGER_SETTINGS_URL", L"https://settings.local");
    for (int zone = 0; zone < 3; ++zone) {
        std::string collectorUrl;
        std::string settingsUrl;
        ASSERT_TRUE(buildServiceUrls(zone, "my key", collectorUrl, settingsUrl));
        EXPECT_EQ(collectorUrl, "https://127.0.0.1:9/v2/log");
        EXPECT_EQ(settingsUrl, "https://settings.local/v2/my%20key/logsconf");
    }
}

// Each variable is judged on its own: an unset or rejected one leaves that zone's built-in base in
// place, while the other may still replace its base. The last row shows that an empty value and a
// host with a non-ASCII letter are both ignored.
TEST(EndpointsTest, UnsetOrUnacceptableOverridesLeaveTheBuiltInBases) {
    struct Case {
        const wchar_t* collector;
        const wchar_t* settings;
        std::string expectedCollector;
        std::string expectedSettings;
    } cases[] = {
        {nullptr, nullptr, GORSE_COLLECTOR_URL_BETA, GORSE_SETTINGS_URL_BETA},
        {L"http://plain.local", L"not a url", GORSE_COLLECTOR_URL_BETA, GORSE_SETTINGS_URL_BETA},
        {L"https://only.collector", nullptr, "https://only.collector", GORSE_SETTINGS_URL_BETA},
        {L"", L"https://s\u00e9.local", GORSE_COLLECTOR_URL_BETA, GORSE_SETTINGS_URL_BETA},
    };
    for (const Case& c : cases) {
        // A nullptr value here stands for a variable that is not set.
        ScopedEnvironment collector(L"GORSE_LOGGER_COLLECTOR_URL", c.collector);
        ScopedEnvironment settings(L"GORSE_LOGGER_SETTINGS_URL", c.settings);
        ServiceEndpoints e;
        ASSERT_TRUE(serviceEndpoints(1, e));
        EXPECT_EQ(e.collectorBase, c.expectedCollector);
        EXPECT_EQ(e.settingsBase, c.expectedSettings);
    }
}

}  // namespace
}  // namespace logger
}  // namespace gorse
