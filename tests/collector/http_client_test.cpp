// The HTTP client against the development collector, over real HTTPS with the test CA that the
// build's Wine prefix trusts. The collector's control port scripts the answers.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "support/collector_client.h"
#include "crash/crash_delivery.h"
#include "platform/http_client.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/storage.h"

namespace gorse {
namespace logger {
namespace {

using test::CollectorClient;
using test::ScriptedAnswer;

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kConflict = static_cast<HRESULT>(0x800700B7);

bool runningUnderWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(collector.configured()) << "GORSE_TEST_CONTROL_URL is not set; run through CTest";
        ASSERT_TRUE(collector.reset()) << "the collector's control port does not answer";
        logUrl = collector.wideUrl("/v2/log");
    }
    void TearDown() override {
        collector.setListening(true);
        setDebugLogEnabled(false);
    }

    HRESULT post(const std::string& text, GorseMemoryStream& answer, IGorseErrorCallback* callback = nullptr) {
        GorseMemoryStream body;
        body.write(text.data(), static_cast<int32_t>(text.size()));
        return httpPost(callback, logUrl.c_str(), body, answer);
    }

    CollectorClient collector;
    std::wstring logUrl;
};

struct VerdictCase {
    const char* name;
    int status;
    const char* body;
    HRESULT postResult;    // httpPost
    HRESULT recordResult;  // sendRecord
};

// Shown by CTest after the test name.
void PrintTo(const VerdictCase& c, std::ostream* os) { *os << c.name; }

class ScriptedVerdictTest : public HttpClientTest, public ::testing::WithParamInterface<VerdictCase> {};

TEST_P(ScriptedVerdictTest, PostAndSendRecordJudgeTheAnswer) {
    const VerdictCase& c = GetParam();
    ScriptedAnswer answer;
    answer.status = c.status;
    answer.body = c.body;
    ASSERT_TRUE(collector.script(std::vector<ScriptedAnswer>{answer, answer}));

    GorseRequest request;
    GorseMemoryStream response;
    EXPECT_EQ(post("[{\"body\":\"x\"}]", response, &request), c.postResult);
    if (c.status == 200) {
        EXPECT_EQ(response.text(), c.body);
        EXPECT_EQ(request.errorText, "");
    } else {
        // Non-200 bodies go to the error callback, never into the answer stream.
        EXPECT_EQ(request.errorText, c.body);
        EXPECT_EQ(response.size(), 0);
    }

    LogRecord record{{"body", L"crash"}, {"logType", L"CRASH"}};
    EXPECT_EQ(sendRecord(collector.url("/v2/log"), record), c.recordResult);
}

const char kRefused[] = R"({"header":{"isSuccessful":false,"resultCode":7,"resultMessage":"quota"}})";
const char kAccepted[] = R"({"header":{"isSuccessful":true,"resultCode":0,"resultMessage":"SUCCESS"}})";
const char kPartlyRefused[] = R"({"header":{"isSuccessful":true,"resultCode":0},"body":{"data":{"total":2,"errors":1,)"
                              R"("resultList":[{"isSuccessful":true},{"isSuccessful":false}]}}})";

INSTANTIATE_TEST_SUITE_P(Answers, ScriptedVerdictTest,
                         ::testing::Values(VerdictCase{"Ok200EmptyBody", 200, "", S_OK, S_OK},
                                           VerdictCase{"Ok200PlainText", 200, "OK, stored", S_OK, S_OK},
                                           VerdictCase{"Ok200Accepted", 200, kAccepted, S_OK, S_OK},
                                           VerdictCase{"Ok200SomeRecordsRefused", 200, kPartlyRefused, S_OK, S_OK},
                                           VerdictCase{"Ok200HeaderSaysFailure", 200, kRefused, S_OK, E_FAIL},
                                           VerdictCase{"NotFound404", 404, "", kNotFound, kNotFound},
                                           VerdictCase{"Conflict409", 409, "duplicate", kConflict, kConflict},
                                           VerdictCase{"Unavailable503", 503, "busy", E_FAIL, E_FAIL},
                                           VerdictCase{"Unavailable503SaysSuccess", 503, kAccepted, E_FAIL, S_OK},
                                           VerdictCase{"Conflict409SaysSuccess", 409, kAccepted, kConflict, S_OK},
                                           VerdictCase{"Error500SaysFailure", 500, kRefused, E_FAIL, E_FAIL}),
                         [](const ::testing::TestParamInfo<VerdictCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(HttpClientTest, PostSendsTheFixedHeaderUserAgentAndBodyAndDeliveredRecordsAreStored) {
    GorseMemoryStream answer;
    const std::string bulk = "[{\"projectName\":\"p1\",\"logType\":\"NORMAL\",\"body\":\"h\\u00e9llo\"}]";
    ASSERT_EQ(post(bulk, answer), S_OK);
    EXPECT_TRUE(checkBulkResponse(answer.text()));

    Json::Value requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const Json::Value& r = requests[0];
    EXPECT_EQ(r["method"].asString(), "POST");
    EXPECT_EQ(r["path"].asString(), "/v2/log");
    EXPECT_EQ(r["body"].asString(), bulk);
    EXPECT_EQ(r["headers"]["content-type"].asString(), "application/json");
    EXPECT_EQ(r["headers"]["user-agent"].asString(),
              "Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
              "Chrome/63.0.3239.132 Safari/537.36 RimuCloudSDK");

    Json::Value records = collector.records("p1");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0]["body"].asString(), "h\xc3\xa9llo");
}

TEST_F(HttpClientTest, GetSendsTheSameHeaderAndUserAgent) {
    GorseMemoryStream answer;
    ASSERT_EQ(httpGet(nullptr, collector.wideUrl("/v2/someProject/logsconf").c_str(), answer), S_OK);
    EXPECT_NE(answer.text().find("\"logLevelFilter\""), std::string::npos);
    Json::Value requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"].asString(), "GET");
    EXPECT_EQ(requests[0]["body"].asString(), "");
    EXPECT_EQ(requests[0]["headers"]["content-type"].asString(), "application/json");
    EXPECT_NE(requests[0]["headers"]["user-agent"].asString().find("RimuCloudSDK"), std::string::npos);
}

TEST_F(HttpClientTest, SendRecordPostsOneObjectThatTheCollectorStores) {
    LogRecord record{{"projectName", L"p2"},          {"logType", L"CRASH"},    {"logLevel", L"FATAL"},
                     {"body", L"\u00fcber"},          {"SessionID", L"sess-1"}, {"handlerName", L"kept local"},
                     {"dmpData", L"TURNUAAAAAA=\r\n"}};
    ASSERT_EQ(sendRecord(collector.url("/v2/log"), record), S_OK);
    Json::Value crashes = collector.crashes();
    ASSERT_EQ(crashes.size(), 1u);
    EXPECT_EQ(crashes[0]["project"].asString(), "p2");
    EXPECT_EQ(crashes[0]["body"].asString(),
              "\xc3\xbc"
              "ber");
    EXPECT_EQ(crashes[0]["dump_size"].asInt(), 8);
    EXPECT_FALSE(crashes[0]["record"].isMember("handlerName"));
    // One object, not a bulk.
    EXPECT_EQ(collector.requests()[0]["body"].asString().substr(0, 1), "{");
}

TEST_F(HttpClientTest, LargeAnswersComeBackWholeWithAndWithoutContentLength) {
    std::string big(10000, 'a');
    for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('A' + (i / 97) % 26);
    ScriptedAnswer sized;
    sized.body = big;
    ScriptedAnswer chunked = sized;
    chunked.noContentLength = true;
    ASSERT_TRUE(collector.script(std::vector<ScriptedAnswer>{sized, chunked, sized, chunked}));

    for (int i = 0; i < 2; ++i) {
        GorseMemoryStream answer;
        ASSERT_EQ(post("[]", answer), S_OK) << "answer " << i;
        EXPECT_EQ(answer.text(), big) << "answer " << i;
        EXPECT_FALSE(answer.isInline());
        // Sized up front from Content-Length: the next multiple of 4096 above 10,000.
        if (i == 0) {
            EXPECT_EQ(answer.capacity(), 12288);
        }
    }
    for (int i = 0; i < 2; ++i) {
        GorseMemoryStream answer;
        ASSERT_EQ(httpGet(nullptr, logUrl.c_str(), answer), S_OK) << "answer " << i;
        EXPECT_EQ(answer.text(), big) << "answer " << i;
    }
}

TEST_F(HttpClientTest, GetDecodesGzipAnswers) {
    ScriptedAnswer zipped;
    zipped.body = std::string(3000, 'z') + "{\"status\":200}";
    zipped.gzip = true;
    ASSERT_TRUE(collector.script(zipped));
    GorseMemoryStream answer;
    ASSERT_EQ(httpGet(nullptr, collector.wideUrl("/v2/p/logsconf").c_str(), answer), S_OK);
    EXPECT_EQ(answer.text(), zipped.body);
}

TEST_F(HttpClientTest, RefusedConnectionFailsAndWritesOneDebugLogLine) {
    std::wstring root;
    ASSERT_TRUE(getStorageRoot(root));
    const std::wstring logFile = root + L"\\log\\reveridazi-vozidod-ivo.rad";
    DeleteFileW(logFile.c_str());

    ASSERT_TRUE(collector.setListening(false));
    GorseMemoryStream answer;
    EXPECT_EQ(post("[]", answer), E_FAIL) << "debug log off";
    setDebugLogEnabled(true);
    EXPECT_EQ(post("[]", answer), E_FAIL) << "debug log on";
    EXPECT_EQ(httpGet(nullptr, logUrl.c_str(), answer), E_FAIL);
    LogRecord record{{"body", L"b"}};
    EXPECT_EQ(sendRecord(collector.url("/v2/log"), record), E_FAIL);
    setDebugLogEnabled(false);

    std::ifstream in(logFile.c_str());
    ASSERT_TRUE(in.good()) << "no debug log written";
    std::string line;
    std::vector<std::string> failures;
    while (std::getline(in, line)) {
        if (line.find("Status Code:") != std::string::npos) failures.push_back(line);
    }
    // One line for the failed post and one for sendRecord's post; the GET writes none, and
    // nothing is written while the log is off.
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_NE(failures[0].find("Status Code: 0, ReqID:, Text: "), std::string::npos) << failures[0];
    EXPECT_EQ(failures[0].rfind("[", 0), 0u) << "line starts with its time stamp: " << failures[0];
}

TEST_F(HttpClientTest, ConnectionClosedWithoutAnswerFails) {
    ScriptedAnswer closed;
    closed.close = true;
    ASSERT_TRUE(collector.script(std::vector<ScriptedAnswer>{closed, closed}));
    GorseMemoryStream answer;
    EXPECT_EQ(post("[]", answer), E_FAIL);
    EXPECT_EQ(httpGet(nullptr, logUrl.c_str(), answer), E_FAIL);
}

TEST_F(HttpClientTest, SlowAnswerWithinTheTimeLimitArrives) {
    ScriptedAnswer slow;
    slow.delayMs = 1500;
    slow.body = "late but fine";
    ASSERT_TRUE(collector.script(std::vector<ScriptedAnswer>{slow, slow}));
    GorseMemoryStream answer;
    EXPECT_EQ(post("[]", answer), S_OK);
    EXPECT_EQ(answer.text(), "late but fine");
    GorseMemoryStream got;
    EXPECT_EQ(httpGet(nullptr, logUrl.c_str(), got), S_OK);
    EXPECT_EQ(got.text(), "late but fine");
}

// A server that accepts and reads the request but never answers: the exchange must end with a
// failure after its time limit instead of blocking the sender thread (or initialization) for good.
TEST_F(HttpClientTest, ServerThatNeverAnswersMakesPostAndGetFailInsteadOfHanging) {
    ScriptedAnswer silent;
    silent.hang = true;
    ASSERT_TRUE(collector.script(std::vector<ScriptedAnswer>{silent, silent}));
    GorseMemoryStream answer;
    EXPECT_EQ(post("[{\"body\":\"held\"}]", answer), E_FAIL);
    EXPECT_EQ(httpGet(nullptr, logUrl.c_str(), answer), E_FAIL);

    // The collector itself lets go after 30 s; "client" says the exchange gave up by its own
    // time limit rather than being released by the server.
    Json::Value requests;
    for (int i = 0; i < 200; ++i) {
        requests = collector.requests();
        if (requests.size() == 2 && requests[0].isMember("hang_end") && requests[1].isMember("hang_end")) break;
        Sleep(50);
    }
    ASSERT_EQ(requests.size(), 2u) << "both requests reached the server";
    EXPECT_EQ(requests[0]["method"].asString(), "POST");
    EXPECT_EQ(requests[0]["hang_end"].asString(), "client");
    EXPECT_EQ(requests[1]["method"].asString(), "GET");
    EXPECT_EQ(requests[1]["hang_end"].asString(), "client");
}

TEST_F(HttpClientTest, UrlLongerThan2083CharactersIsCut) {
    const std::string base = collector.url("/v2/long/");
    std::string url = base + std::string(2200 - base.size(), 'q');
    std::wstring wide(url.begin(), url.end());
    ScriptedAnswer ok;
    ok.body = "ok";
    ASSERT_TRUE(collector.script(ok));
    GorseMemoryStream answer;
    ASSERT_EQ(httpGet(nullptr, wide.c_str(), answer), S_OK);
    Json::Value requests = collector.requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string cut = url.substr(0, 2083);
    const std::string expectedPath = cut.substr(collector.collectorBase().size());
    EXPECT_EQ(requests[0]["path"].asString(), expectedPath);
}

TEST_F(HttpClientTest, ExchangesOnSeveralThreadsDoNotDisturbEachOther) {
    constexpr int kThreads = 4;
    constexpr int kPostsEach = 5;
    std::vector<HRESULT> results(kThreads * kPostsEach, E_PENDING);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPostsEach; ++i) {
                std::ostringstream bulk;
                bulk << "[{\"projectName\":\"threads\",\"body\":\"" << t << "-" << i << "\"}]";
                GorseMemoryStream body;
                GorseMemoryStream answer;
                std::string text = bulk.str();
                body.write(text.data(), static_cast<int32_t>(text.size()));
                HRESULT hr = httpPost(nullptr, logUrl.c_str(), body, answer);
                results[t * kPostsEach + i] = hr == S_OK && checkBulkResponse(answer.text()) ? S_OK : hr;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], S_OK) << "post " << i;
    EXPECT_EQ(collector.records("threads").size(), static_cast<Json::ArrayIndex>(kThreads * kPostsEach));
}

TEST_F(HttpClientTest, TlsHandshakeThatNeverCompletesIsBounded) {
    if (runningUnderWine()) {
        GTEST_SKIP() << "Wine's WinINet applies no time limit to a TLS handshake that never completes "
                        "(the call blocks for minutes)";
    }
    // A plain TCP listener that accepts and never answers the client's hello.
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(listener, INVALID_SOCKET);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(listen(listener, 1), 0);
    int length = sizeof(address);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    std::wstring url = L"https://localhost:" + std::to_wstring(ntohs(address.sin_port)) + L"/v2/log";

    GorseMemoryStream body;
    GorseMemoryStream answer;
    EXPECT_LT(httpPost(nullptr, url.c_str(), body, answer), 0);
    EXPECT_LT(httpGet(nullptr, url.c_str(), answer), 0);
    closesocket(listener);
    WSACleanup();
}

}  // namespace
}  // namespace logger
}  // namespace gorse
