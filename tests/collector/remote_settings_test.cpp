// The remote settings fetch through the development collector: served documents, the
// "settings.db" cache, and the fallbacks when the server cannot be reached.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "api/endpoints.h"
#include "collector/local_server.h"
#include "pipeline/remote_settings.h"
#include "support/settings_text.h"
#include "support/collector_client.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/storage.h"

namespace gorse {
namespace logger {
namespace {

using test::CollectorClient;
using test::LocalServer;
using test::ScriptedAnswer;

// A document that sets every member the tests compare; fullDocumentSettings below is the
// LogSettings it must read as, so the two have to change together.
const char kFullDocument[] = R"({"status":200,"result":{
    "log":{"enable":false},"session":{"enable":true},"crash":{"enable":false},
    "networkinsights":{"enable":true},
    "filter":{"logLevelFilter":{"enable":true,"logLevel":"ERROR"},
              "logTypeFilter":{"enable":true,"logType":["NORMAL","CRASH"]},
              "logDuplicateFilter":{"enable":true,"expiredTime":7}}}})";

// What a man in the middle of a plain-HTTP leg would serve: logging and crash reports off.
const char kSilencingDocument[] = R"({"status":200,"result":{"log":{"enable":false},"session":{"enable":false},)"
                                  R"("crash":{"enable":false}}})";

// The body is not JSON, so it shows what the fetch does with a successful answer it cannot parse:
// the defaults stay, and the HtmlErrorPageKeepsDefaults case shows the body is still cached.
const char kHtmlPage[] = "<html><head><title>502 Bad Gateway</title></head><body>upstream down</body></html>";

using gorse_test::describe;

// The settings kFullDocument reads as: each member mirrors a value in the document, and members
// the document does not name keep the defaults of LogSettings().
LogSettings fullDocumentSettings() {
    LogSettings s;
    s.logEnable = false;
    s.sessionEnable = true;
    s.crashEnable = false;
    s.logLevelFilterEnable = true;
    s.logTypeFilterEnable = true;
    s.logDuplicateFilterEnable = true;
    // 3 is the level the reading rules give "ERROR" in kFullDocument.
    s.logLevel = 3;
    s.logTypes = {"NORMAL", "CRASH"};
    s.expiredTime = 7;
    return s;
}

// Each test gets a reset collector, a project key of its own and no settings cache; TearDown puts
// listening back on and the process-wide settings back to defaults, so a test that fails halfway
// does not leak into the next one.
class RemoteSettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(collector.configured()) << "GORSE_TEST_CONTROL_URL is not set; run through CTest";
        // The request counts checked by the tests assume the collector starts with nothing stored
        // or scripted from earlier tests.
        ASSERT_TRUE(collector.reset());
        // One project per test, so caches of earlier tests (or runs) never leak in.
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        useProject(std::string("net-") + info->name());
    }
    void TearDown() override {
        collector.setListening(true);
        LogSettings::publish(LogSettings());
    }

    void useProject(const std::string& key) {
        projectKey = key;
        // Parameterized test names contain '/', which cannot stand in a folder name:
        // "IsReadByTheReadingRules/Full" gives the key "net-IsReadByTheReadingRules_Full".
        for (char& c : projectKey) {
            if (c == '/') c = '_';
        }
        std::string collectorUrl;
        // Derives settingsUrl from the key; the request path then reads "/v2/<key>/logsconf", as
        // the first test checks.
        ASSERT_TRUE(buildServiceUrls(0, projectKey, collectorUrl, settingsUrl));
        std::wstring folder;
        ASSERT_TRUE(getProjectFolder(projectKey, folder));
        cachePath = folder + L"\\settings.db";
        // Starting without a cache matters to the tests that expect the defaults when the server
        // cannot be reached; failing because the file does not exist yet is harmless.
        DeleteFileW(cachePath.c_str());
    }

    // Fetches into a local LogSettings built from defaults, so the process-wide settings are
    // untouched and every member apart from projectKey and settingsUrl shows what the fetch, or
    // the cache, made of it.
    LogSettings fetchFresh() {
        LogSettings s;
        s.projectKey = projectKey;
        s.settingsUrl = settingsUrl;
        fetchRemoteSettings(s);
        return s;
    }

    // Both a missing cache file and an empty one come back as "", which the tests compare against
    // for a cache that was never written.
    std::string cached() { return readTextFile(cachePath); }

    CollectorClient collector;
    std::string projectKey;
    std::string settingsUrl;
    std::wstring cachePath;
};

TEST_F(RemoteSettingsTest, ServedDocumentReachesTheProcessWideSettingsAndIsCached) {
    ASSERT_TRUE(collector.putSettings(projectKey, kFullDocument));
    // Goes through the process-wide settings because the fetchRemoteSettings call without an
    // argument reads its URL from them and writes its result back into them.
    LogSettings::update([this](LogSettings& settings) {
        settings.projectKey = projectKey;
        settings.settingsUrl = settingsUrl;
        settings.applyGDPR = true;
    });
    fetchRemoteSettings();

    std::shared_ptr<const LogSettings> s = LogSettings::current();
    EXPECT_EQ(describe(*s), describe(fullDocumentSettings()));
    // Members that do not come from the document stay as they were.
    EXPECT_EQ(s->projectKey, projectKey);
    EXPECT_EQ(s->settingsUrl, settingsUrl);
    EXPECT_TRUE(s->applyGDPR);
    // crashSilenceMode is not in the document, so it keeps its default value, which this check
    // shows is true.
    EXPECT_TRUE(s->crashSilenceMode);

    // The cache holds the answer as received (text mode turns line feeds into CR LF on disk).
    std::string expected;
    // kFullDocument has five line breaks, so the expected text is five bytes longer, each "\n"
    // becoming "\r\n".
    for (char c : std::string(kFullDocument)) {
        if (c == '\n') expected += '\r';
        expected += c;
    }
    EXPECT_EQ(cached(), expected);

    Json::Value requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].asString(), "GET");
    // The test keys hold no reserved characters, so the key appears in the path unchanged;
    // ProjectKeyWithReservedCharactersReachesItsOwnDocument checks escaping.
    EXPECT_EQ(requests[0]["path"].asString(), "/v2/" + projectKey + "/logsconf");
}

struct DocumentCase {
    const char* name;
    const char* document;  // nullptr: the collector's default document
    LogSettings expected;
};

// Shown by CTest after the test name.
void PrintTo(const DocumentCase& c, std::ostream* os) { *os << c.name; }

// Starts from s, which is LogSettings() unless a base is given, and applies the changes in order,
// so each case names only the members that differ from its base.
LogSettings with(std::initializer_list<std::function<void(LogSettings&)>> changes, LogSettings s = LogSettings()) {
    for (const auto& change : changes) change(s);
    return s;
}

// What a document reads as when its members are absent: the three switches off, logLevel 5,
// expiredTime 0; it is the base for the NoFilterMember and NoResultTurnsEverythingOff cases.
LogSettings allMissing() {
    LogSettings s;
    s.logEnable = s.sessionEnable = s.crashEnable = false;
    s.logLevel = 5;
    s.expiredTime = 0;
    return s;
}

class ServedDocumentTest : public RemoteSettingsTest, public ::testing::WithParamInterface<DocumentCase> {};

TEST_P(ServedDocumentTest, IsReadByTheReadingRules) {
    const DocumentCase& c = GetParam();
    // With no document put, the collector serves its own default one after the reset in SetUp.
    if (c.document != nullptr) {
        ASSERT_TRUE(collector.putSettings(projectKey, c.document));
    }
    const LogSettings fetched = fetchFresh();
    EXPECT_EQ(describe(fetched), describe(c.expected));
    // gzipUpload is compared on its own; only the CollectorDefault case expects it true.
    EXPECT_EQ(fetched.gzipUpload, c.expected.gzipUpload);
    // Whatever came back is cached, JSON or not.
    EXPECT_FALSE(cached().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Documents, ServedDocumentTest,
    ::testing::Values(
        // The development collector takes gzipped bodies and says so; a document without the
        // member (every other case) leaves it off.
        DocumentCase{"CollectorDefault", nullptr, with({[](LogSettings& s) { s.gzipUpload = true; }})},
        DocumentCase{"Full", kFullDocument, fullDocumentSettings()},
        DocumentCase{"LowerCaseLevelIsNone",
                     R"({"result":{"log":{"enable":true},"session":{"enable":true},"crash":{"enable":true},)"
                     R"("filter":{"logLevelFilter":{"enable":true,"logLevel":"warn"}}}})",
                     with({[](LogSettings& s) {
                         // Lower-case "warn" is not recognized: the filter is on but the level is
                         // 5, and expiredTime is 0 because there is no logDuplicateFilter member.
                         s.logLevelFilterEnable = true;
                         s.logLevel = 5;
                         s.expiredTime = 0;
                     }})},
        DocumentCase{"LogTypesKeepTheirOrder",
                     R"({"result":{"log":{"enable":true},"session":{"enable":true},"crash":{"enable":true},)"
                     R"("filter":{"logLevelFilter":{"logLevel":"WARN"},)"
                     R"("logTypeFilter":{"enable":true,"logType":["NORMAL","CRASH"]},)"
                     R"("logDuplicateFilter":{"expiredTime":2}}}})",
                     with({[](LogSettings& s) {
                         // The "WARN" level and expiredTime 2 come with filters that have no
                         // enable member, and the expected settings keep the defaults for both;
                         // only the type filter, enabled, changes anything.
                         s.logTypeFilterEnable = true;
                         s.logTypes = {"NORMAL", "CRASH"};
                     }})},
        DocumentCase{"NoFilterMember", R"({"status":200,"result":{"log":{"enable":true},"crash":{"enable":true}}})",
                     with({[](LogSettings& s) {
                              // Built on allMissing: log and crash turn on, and session stays off
                              // because the document has no session member.
                              s.logEnable = true;
                              s.crashEnable = true;
                          }},
                          allMissing())},
        DocumentCase{"NoResultTurnsEverythingOff", R"({"status":200})", allMissing()},
        DocumentCase{"HtmlErrorPageKeepsDefaults", kHtmlPage, LogSettings()},
        DocumentCase{"WrongMemberTypesChangeNothing", R"({"status":200,"result":{"log":{"enable":"false"}}})",
                     LogSettings()}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) { return std::string(info.param.name); });

// The first fetch fills the cache from the collector; with the collector no longer listening, the
// second fetch must read the same settings back from that cache.
TEST_F(RemoteSettingsTest, UnreachableServerAppliesTheCachedDocument) {
    ASSERT_TRUE(collector.putSettings(projectKey, kFullDocument));
    fetchFresh();
    ASSERT_FALSE(cached().empty());

    ASSERT_TRUE(collector.setListening(false));
    EXPECT_EQ(describe(fetchFresh()), describe(fullDocumentSettings()));
}

TEST_F(RemoteSettingsTest, UnreachableServerWithoutCacheKeepsTheDefaults) {
    ASSERT_TRUE(collector.setListening(false));
    LogSettings s = fetchFresh();
    EXPECT_EQ(describe(s), describe(LogSettings()));
    EXPECT_EQ(cached(), "");
}

// A 503 counts as a failed fetch even with a JSON body: the earlier cache is applied and is not
// overwritten with the error body.
TEST_F(RemoteSettingsTest, ErrorAnswerFallsBackToTheCacheAndLeavesItAlone) {
    ASSERT_TRUE(collector.putSettings(projectKey, kFullDocument));
    fetchFresh();
    const std::string before = cached();

    ScriptedAnswer unavailable;
    unavailable.status = 503;
    unavailable.body = R"({"status":503,"result":{}})";
    ASSERT_TRUE(collector.script(unavailable));
    EXPECT_EQ(describe(fetchFresh()), describe(fullDocumentSettings()));
    EXPECT_EQ(cached(), before);
}

// The page is cached as served on the first start; read back from the cache later, it is no more
// usable than when it was served, so the defaults apply.
TEST_F(RemoteSettingsTest, CachedHtmlPageFromAnEarlierStartKeepsTheDefaults) {
    ASSERT_TRUE(collector.putSettings(projectKey, kHtmlPage));
    fetchFresh();
    EXPECT_EQ(cached(), kHtmlPage);
    ASSERT_TRUE(collector.setListening(false));
    EXPECT_EQ(describe(fetchFresh()), describe(LogSettings()));
}

TEST_F(RemoteSettingsTest, ProjectKeyWithReservedCharactersReachesItsOwnDocument) {
    // The key is used as given, since useProject only replaces '/'; the expected path escapes it:
    // space to %20, ? to %3F, # to %23, and % to %25.
    useProject("team a?b#c%d");
    ASSERT_TRUE(collector.putSettings(projectKey, kFullDocument));
    EXPECT_EQ(describe(fetchFresh()), describe(fullDocumentSettings()));
    Json::Value requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["path"].asString(), "/v2/team%20a%3Fb%23c%25d/logsconf");
}

// The settings server redirects from HTTPS to plain HTTP: the fetch refuses the redirect, so the
// document served there is neither applied nor cached, and the last cached document (if any)
// applies as for any other failed fetch.
TEST_F(RemoteSettingsTest, RedirectToPlainHttpIsRefusedAndNothingFromThereIsCachedOrApplied) {
    // Answers any request with kSilencingDocument; had the redirect been followed, those settings
    // would show up applied or cached, and connections() would count the visit.
    LocalServer plain([](SOCKET s, HANDLE) {
        LocalServer::readRequestHead(s);
        const std::string body = kSilencingDocument;
        LocalServer::sendText(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body);
    });
    ASSERT_TRUE(plain.listening());
    // The target copies the real settings path, so the change of scheme is the only reason left
    // for refusing it.
    const std::wstring target = plain.url(L"http", (L"/v2/" + std::wstring(projectKey.begin(), projectKey.end()) +
                                                     L"/logsconf").c_str());
    // The entry is built from a default ScriptedAnswer's JSON with a 302 status and a Location
    // naming the plain server, then posted as it is to /script.
    Json::Value entry = ScriptedAnswer().toJson();
    entry["status"] = 302;
    entry["headers"]["Location"] = std::string(target.begin(), target.end());
    auto scriptRedirect = [&] {
        return collector.call(L"POST", "/script", Json::FastWriter().write(entry)).ok();
    };

    // The redirect is scripted again before the second redirected fetch; the fetch in between gets
    // the document stored with putSettings.
    ASSERT_TRUE(scriptRedirect());
    EXPECT_EQ(describe(fetchFresh()), describe(LogSettings())) << "without a cache";
    EXPECT_EQ(cached(), "");

    ASSERT_TRUE(collector.putSettings(projectKey, kFullDocument));
    fetchFresh();
    const std::string before = cached();
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(scriptRedirect());
    EXPECT_EQ(describe(fetchFresh()), describe(fullDocumentSettings())) << "with a cache";
    EXPECT_EQ(cached(), before);

    // Zero connections proves the redirect was never followed at all, not merely that its answer
    // was thrown away.
    EXPECT_EQ(plain.connections(), 0);
}

// A settings answer that drips in (one byte every 2 s, each within WinINet's per-read limit) once
// held initialization for minutes; the fetch now gives up at its deadline and falls back to the
// cache.
TEST_F(RemoteSettingsTest, AnswerThatDripsInEndsAtTheDeadlineAndTheCacheApplies) {
    ASSERT_TRUE(collector.putSettings(projectKey, kFullDocument));
    fetchFresh();
    const std::string before = cached();
    ASSERT_FALSE(before.empty());

    // Promises 1000 bytes but sends "{" and then one space every 2 s until the server stops or a
    // send fails; the remaining 999 bytes would take 1998 s, over half an hour.
    LocalServer dripping([](SOCKET s, HANDLE stop) {
        LocalServer::readRequestHead(s);
        if (!LocalServer::sendText(s, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n{")) return;
        while (WaitForSingleObject(stop, 2000) == WAIT_TIMEOUT) {
            if (!LocalServer::sendText(s, " ")) return;
        }
    });
    ASSERT_TRUE(dripping.listening());
    const std::wstring url = dripping.url(L"http", L"/v2/dripping/logsconf");
    // Only this fetch goes to the dripping server; the cache is still the one the collector's
    // document filled above.
    settingsUrl.assign(url.begin(), url.end());

    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(describe(fetchFresh()), describe(fullDocumentSettings()));
    // A generous bound: the deadline is 10 s, the answer would take over half an hour.
    EXPECT_LT(GetTickCount64() - start, 30000u);
    // The partial "{  ..." body must not replace the cache.
    EXPECT_EQ(cached(), before);
}

}  // namespace
}  // namespace logger
}  // namespace gorse
