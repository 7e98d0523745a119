// The HTTP client against the development collector, over real HTTPS with the test CA that the
// build's Wine prefix trusts. The collector's control port scripts the answers.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "collector/local_server.h"
#include "support/collector_client.h"
#include "crash/crash_delivery.h"
#include "pipeline/remote_settings.h"
#include "platform/http_client.h"
#include "platform/debug_log.h"
#include "platform/exchange_worker.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "record/collector_post.h"
#include "record/log_settings.h"
#include "support/thread_count.h"

namespace gorse {
namespace logger {
namespace {

using test::CollectorClient;
using test::LocalServer;
using test::ScriptedAnswer;

constexpr HRESULT kNotFound = static_cast<HRESULT>(0x80070002);
constexpr HRESULT kConflict = static_cast<HRESULT>(0x800700B7);
constexpr HRESULT kTimedOutInBody = static_cast<HRESULT>(0x80072EE2);
constexpr HRESULT kTooLarge = static_cast<HRESULT>(0x800700DF);
constexpr HRESULT kBusy = static_cast<HRESULT>(0x800700AA);

// Generous bounds on exchanges that used to hold their caller for minutes; the deadlines
// themselves are 10 s (GET) and 15 s (POST of a small body).
constexpr ULONGLONG kGetLivenessMs = 30000;
constexpr ULONGLONG kPostLivenessMs = 40000;

// Queues `answer` twice with extra headers, which ScriptedAnswer does not carry.
bool scriptWithHeaders(CollectorClient& collector, const ScriptedAnswer& answer, const Json::Value& headers) {
    Json::Value entry = answer.toJson();
    entry["headers"] = headers;
    Json::Value list(Json::arrayValue);
    list.append(entry);
    list.append(entry);
    return collector.call(L"POST", "/script", Json::FastWriter().write(list)).ok();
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
                // Half of them ask for the kept connection: only one exchange at a time gets it.
                HRESULT hr = httpPost(nullptr, logUrl.c_str(), body, answer,
                                      t % 2 == 0 ? ConnectionUse::Kept : ConnectionUse::Fresh);
                results[t * kPostsEach + i] = hr == S_OK && checkBulkResponse(answer.text()) ? S_OK : hr;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], S_OK) << "post " << i;
    EXPECT_EQ(collector.records("threads").size(), static_cast<Json::ArrayIndex>(kThreads * kPostsEach));
}

// The deadline of a post grows with its body: a full bulk (1000 records, 1 MiB) has 31 s. It
// must go through whole; the time it took is printed for comparison, not judged.
TEST_F(HttpClientTest, FullBulkIsDeliveredWithinItsDeadline) {
    std::string bulk = "[";
    for (int i = 0; i < 1000; ++i) {
        if (i > 0) bulk += ",";
        bulk += "{\"projectName\":\"fullbulk\",\"body\":\"" + std::to_string(i) + std::string(1000, 'x') + "\"}";
    }
    bulk += "]";
    ASSERT_LE(bulk.size(), 1024u * 1024u);
    GorseMemoryStream answer;
    const ULONGLONG start = GetTickCount64();
    ASSERT_EQ(post(bulk, answer), S_OK);
    const ULONGLONG elapsed = GetTickCount64() - start;
    printf("full bulk of %zu bytes: %llu ms (deadline %lu ms)\n", bulk.size(), elapsed,
           static_cast<unsigned long>(postDeadlineMs(static_cast<int32_t>(bulk.size()))));
    EXPECT_TRUE(checkBulkResponse(answer.text()));
    EXPECT_EQ(collector.records("fullbulk").size(), 1000u);
}

// A peer that accepts and never speaks TLS: WinINet (Wine's at least) waits in the handshake for
// good, and closing its handles does not end the wait. The caller still gets its failure at the
// deadline; the worker left behind ends when the server closes the connection.
TEST_F(HttpClientTest, TlsHandshakeThatNeverCompletesEndsAtTheDeadline) {
    LocalServer silent;
    ASSERT_TRUE(silent.listening());
    const std::wstring url = silent.url(L"https", L"/v2/log");

    const ULONGLONG start = GetTickCount64();
    HRESULT postResult = S_OK;
    std::thread poster([&] {
        GorseMemoryStream body;
        GorseMemoryStream answer;
        body.write("[]", 2);
        postResult = httpPost(nullptr, url.c_str(), body, answer);
    });
    GorseMemoryStream answer;
    EXPECT_EQ(httpGet(nullptr, url.c_str(), answer), E_FAIL);
    poster.join();
    const ULONGLONG elapsed = GetTickCount64() - start;
    EXPECT_EQ(postResult, E_FAIL);
    EXPECT_EQ(silent.connections(), 2);
    EXPECT_LT(elapsed, kPostLivenessMs);
}

// Headers at once, then one byte every 2 s: each read is within WinINet's 5 s limit, so only the
// whole-exchange deadline ends it (the answer would take over half an hour).
TEST_F(HttpClientTest, AnswerThatDripsInEndsAtTheDeadlineWithTheTimeOutResult) {
    LocalServer dripping([](SOCKET s, HANDLE stop) {
        LocalServer::readRequestHead(s);
        if (!LocalServer::sendText(s, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{")) {
            return;
        }
        while (WaitForSingleObject(stop, 2000) == WAIT_TIMEOUT) {
            if (!LocalServer::sendText(s, " ")) return;
        }
    });
    ASSERT_TRUE(dripping.listening());
    GorseMemoryStream answer;
    const ULONGLONG start = GetTickCount64();
    // The status was read, so the result is WinINet's time-out, as for a read that timed out.
    EXPECT_EQ(httpGet(nullptr, dripping.url(L"http", L"/v2/p/logsconf").c_str(), answer), kTimedOutInBody);
    EXPECT_LT(GetTickCount64() - start, kGetLivenessMs);
    EXPECT_EQ(answer.size(), 0) << "nothing of an unfinished answer reaches the caller";
}

struct SizeCase {
    const char* name;
    std::string head;  // status line and headers, without the blank line
    std::string body;  // sent as is after the blank line
    HRESULT expected;
};

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class AnswerSizeTest : public HttpClientTest, public ::testing::WithParamInterface<SizeCase> {};

std::string chunked(const std::string& body) {
    std::string out;
    for (size_t i = 0; i < body.size(); i += 65536) {
        const std::string piece = body.substr(i, 65536);
        char size[16];
        snprintf(size, sizeof(size), "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// A GET's document over the cap fails the exchange, whatever Content-Length says or does not say.
TEST_P(AnswerSizeTest, GetDocumentIsBoundedByTheCap) {
    const SizeCase& c = GetParam();
    LocalServer server([&c](SOCKET s, HANDLE) {
        LocalServer::readRequestHead(s);
        LocalServer::sendText(s, c.head + "\r\n\r\n" + c.body);
    });
    ASSERT_TRUE(server.listening());
    GorseMemoryStream answer;
    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(httpGet(nullptr, server.url(L"http", L"/v2/p/logsconf").c_str(), answer), c.expected);
    EXPECT_LT(GetTickCount64() - start, kGetLivenessMs);
    if (c.expected == S_OK) {
        EXPECT_EQ(answer.size(), static_cast<int32_t>(kMaxAnswerBytes));
    } else {
        EXPECT_EQ(answer.size(), 0);
        // Never sized from the claimed length.
        EXPECT_LE(answer.capacity(), kMaxAnswerBytes + GorseMemoryStream::kInlineSize);
    }
}

const std::string kCapBody(static_cast<size_t>(kMaxAnswerBytes), 'a');
const std::string kOverCapBody(static_cast<size_t>(kMaxAnswerBytes) + 1, 'a');

INSTANTIATE_TEST_SUITE_P(
    Sizes, AnswerSizeTest,
    ::testing::Values(
        // The stream once reserved whatever Content-Length claimed, up to 2 GiB.
        SizeCase{"ClaimsTwoGiB", "HTTP/1.1 200 OK\r\nContent-Length: 2147483647", "{}", kTooLarge},
        SizeCase{"ClaimsOneByteOverTheCap", "HTTP/1.1 200 OK\r\nContent-Length: 1048577", kOverCapBody, kTooLarge},
        SizeCase{"ChunkedOneByteOverTheCap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", chunked(kOverCapBody),
                 kTooLarge},
        SizeCase{"ExactlyTheCap", "HTTP/1.1 200 OK\r\nContent-Length: 1048576", kCapBody, S_OK},
        SizeCase{"ChunkedExactlyTheCap", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked", chunked(kCapBody), S_OK}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

// A small gzip answer that unpacks far beyond the cap: the cap counts unpacked bytes, so the
// exchange stops there instead of unpacking all of it.
TEST_F(HttpClientTest, GzipAnswerThatUnpacksBeyondTheCapFailsTheGet) {
    ScriptedAnswer zipped;
    zipped.body = std::string(16 * 1024 * 1024, 'z');
    zipped.gzip = true;
    ASSERT_TRUE(collector.script(zipped));
    GorseMemoryStream answer;
    EXPECT_EQ(httpGet(nullptr, collector.wideUrl("/v2/p/logsconf").c_str(), answer), kTooLarge);
    EXPECT_EQ(answer.size(), 0);
}

// A 200 to a post means the records were stored; a long answer is cut, never a reason to send
// them again.
TEST_F(HttpClientTest, PostAnswerBeyondTheCapIsCutAndThePostStillSucceeds) {
    ScriptedAnswer big;
    big.body = std::string(3 * 1024 * 1024, 'b');
    big.body.replace(0, 5, "first");
    ASSERT_TRUE(collector.script(std::vector<ScriptedAnswer>{big, big}));
    GorseMemoryStream answer;
    EXPECT_EQ(post("[{\"body\":\"x\"}]", answer), S_OK);
    EXPECT_EQ(answer.size(), kMaxAnswerBytes);
    EXPECT_EQ(answer.text().substr(0, 5), "first");
    LogRecord record{{"body", L"b"}};
    EXPECT_EQ(sendRecord(collector.url("/v2/log"), record), S_OK);
}

struct RedirectCase {
    const char* name;
    int status;
    bool toPlainHttp;  // else: to the same collector over HTTPS
};

void PrintTo(const RedirectCase& c, std::ostream* os) { *os << c.name; }

class RedirectTest : public HttpClientTest, public ::testing::WithParamInterface<RedirectCase> {};

// No exchange follows a redirect, not even to the same host over HTTPS: a 3xx fails like any
// other non-200 status, and its body counts for nothing.
TEST_P(RedirectTest, IsRefusedAndNothingGoesElsewhere) {
    const RedirectCase& c = GetParam();
    LocalServer elsewhere([](SOCKET s, HANDLE) {
        LocalServer::readRequestHead(s);
        LocalServer::sendText(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    });
    ASSERT_TRUE(elsewhere.listening());
    const std::wstring wideTarget = c.toPlainHttp ? elsewhere.url(L"http", L"/v2/log") : logUrl;
    Json::Value headers;
    headers["Location"] = std::string(wideTarget.begin(), wideTarget.end());
    ScriptedAnswer moved;
    moved.status = c.status;
    // A body that would read as "delivered" if it were taken for an answer.
    moved.body = R"({"header":{"isSuccessful":true,"resultCode":0}})";
    ASSERT_TRUE(scriptWithHeaders(collector, moved, headers));

    GorseRequest request;
    GorseMemoryStream answer;
    EXPECT_EQ(post("[{\"projectName\":\"redirected\",\"body\":\"x\"}]", answer, &request), E_FAIL);
    EXPECT_EQ(request.errorText, "");
    EXPECT_EQ(answer.size(), 0);
    EXPECT_EQ(httpGet(&request, logUrl.c_str(), answer), E_FAIL);
    EXPECT_EQ(request.errorText, "");

    EXPECT_EQ(elsewhere.connections(), 0);
    EXPECT_EQ(collector.requests().size(), 2u) << "the redirect was not followed back to the collector";
    EXPECT_EQ(collector.records("redirected").size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Redirects, RedirectTest,
                         ::testing::Values(RedirectCase{"MovedPermanently301ToHttp", 301, true},
                                           RedirectCase{"Found302ToHttp", 302, true},
                                           RedirectCase{"SeeOther303ToHttp", 303, true},
                                           RedirectCase{"Temporary307ToHttp", 307, true},
                                           RedirectCase{"Permanent308ToHttp", 308, true},
                                           RedirectCase{"Temporary307ToTheSameHttpsHost", 307, false}),
                         [](const ::testing::TestParamInfo<RedirectCase>& info) {
                             return std::string(info.param.name);
                         });

HRESULT postKept(const std::wstring& url, const std::string& text) {
    GorseMemoryStream body;
    GorseMemoryStream answer;
    body.write(text.data(), static_cast<int32_t>(text.size()));
    return httpPost(nullptr, url.c_str(), body, answer, ConnectionUse::Kept);
}

std::vector<std::string> storedBodies(const Json::Value& records) {
    std::vector<std::string> bodies;
    for (const Json::Value& r : records) bodies.push_back(r["body"].asString());
    return bodies;
}

// Posts and settings fetches share one connection while the collector keeps it; when the
// collector closes it, the next exchange opens another and nothing is lost or sent twice; a kept
// connection that stalls is given up at the deadline, and the next exchange does not wait for it.
TEST_F(HttpClientTest, KeptConnectionIsReusedReopenedWhenClosedAndDroppedWhenItStalls) {
    closeKeptConnection();
    auto bulk = [](int n) { return "[{\"projectName\":\"kept\",\"body\":\"" + std::to_string(n) + "\"}]"; };
    ASSERT_EQ(postKept(logUrl, bulk(1)), S_OK);
    GorseMemoryStream document;
    ASSERT_EQ(httpGet(nullptr, collector.wideUrl("/v2/kept/logsconf").c_str(), document, ConnectionUse::Kept), S_OK);
    ASSERT_EQ(postKept(logUrl, bulk(2)), S_OK);

    // What a collector does to idle connections (time-out, restart).
    ASSERT_TRUE(collector.call(L"POST", "/connections/drop").ok());
    Sleep(200);
    ASSERT_EQ(postKept(logUrl, bulk(3)), S_OK);
    ASSERT_EQ(postKept(logUrl, bulk(4)), S_OK);

    Json::Value requests = collector.requests();
    ASSERT_EQ(requests.size(), 5u);
    const int first = requests[0]["client_port"].asInt();
    EXPECT_EQ(requests[1]["client_port"].asInt(), first) << "the settings fetch rode the kept connection";
    EXPECT_EQ(requests[2]["client_port"].asInt(), first);
    EXPECT_NE(requests[3]["client_port"].asInt(), first) << "a closed connection is not used again";
    EXPECT_EQ(requests[4]["client_port"].asInt(), requests[3]["client_port"].asInt());
    EXPECT_EQ(storedBodies(collector.records("kept")), (std::vector<std::string>{"1", "2", "3", "4"}));

    // The kept connection stalls: the post does not stay on it (WinINet gives a reused
    // connection that stops answering up after its 5 s receive limit and sends the request once
    // more on a new connection, within the post's deadline), and the connection is not kept.
    ScriptedAnswer silent;
    silent.hang = true;
    ASSERT_TRUE(collector.script(silent));
    const HRESULT stalled = postKept(logUrl, bulk(5));
    EXPECT_TRUE(stalled == S_OK || stalled == E_FAIL) << std::hex << stalled;
    ASSERT_EQ(postKept(logUrl, bulk(6)), S_OK);
    requests = collector.requests();
    ASSERT_GE(requests.size(), 7u);
    const int stalledPort = requests[5]["client_port"].asInt();
    EXPECT_EQ(stalledPort, requests[4]["client_port"].asInt()) << "the stall hit the kept connection";
    EXPECT_NE(requests[requests.size() - 1]["client_port"].asInt(), stalledPort);
    std::vector<std::string> expected{"1", "2", "3", "4", "6"};
    if (stalled == S_OK) expected.insert(expected.begin() + 4, "5");
    EXPECT_EQ(storedBodies(collector.records("kept")), expected) << "nothing lost, nothing stored twice";
}

// The same records posted after the settings say the collector takes gzip, and after settings
// that do not say so: the first goes gzipped, the second plain, and the collector stores the same
// records from both. Crash records follow the same rule.
TEST_F(HttpClientTest, BodiesAreGzippedOnlyWhereTheSettingsSaySoAndStoreTheSameRecords) {
    std::string bulk = "[";
    for (int i = 0; i < 40; ++i) {
        if (i > 0) bulk += ",";
        bulk += "{\"projectName\":\"zipped\",\"logType\":\"NORMAL\",\"logLevel\":\"INFO\",\"SessionID\":\"s-1\","
                "\"body\":\"record " + std::to_string(i) + " h\\u00e9llo w\\u00f6rld\",\"userField\":\"v" +
                std::to_string(i % 3) + "\"}";
    }
    bulk += "]";
    struct Case {
        const char* name;
        const char* document;  // nullptr: the collector's default document
        bool gzipped;
    } cases[] = {
        {"collector default (says gzip)", nullptr, true},
        {"document without the member", R"({"status":200,"result":{"log":{"enable":true},"crash":{"enable":true}}})",
         false},
        {"member says no", R"({"status":200,"result":{"log":{"enable":true},"gzipUpload":{"enable":false}}})", false},
    };
    const std::string projectKey = "gzip-rule";
    for (const Case& c : cases) {
        if (c.document != nullptr) {
            ASSERT_TRUE(collector.putSettings(projectKey, c.document)) << c.name;
        } else {
            ASSERT_TRUE(collector.deleteSettings(projectKey)) << c.name;
        }
        LogSettings::update([&](LogSettings& s) {
            s.projectKey = projectKey;
            s.settingsUrl = collector.url("/v2/" + projectKey + "/logsconf");
        });
        fetchRemoteSettings();
        ASSERT_EQ(LogSettings::current()->gzipUpload, c.gzipped) << c.name;
        ASSERT_EQ(postToCollector(logUrl, bulk, AnswerRule::StatusDecides), S_OK) << c.name;
        LogRecord crash{{"projectName", L"zipped-crash"}, {"logType", L"CRASH"}, {"body", L"c"},
                        {"dmpData", L"TURNUAAAAAA="}};
        ASSERT_EQ(sendRecord(collector.url("/v2/log"), crash), S_OK) << c.name;

        Json::Value requests = collector.requests();
        ASSERT_GE(requests.size(), 2u);
        for (Json::ArrayIndex i = requests.size() - 2; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i]["headers"]["content-encoding"].asString(), c.gzipped ? "gzip" : "") << c.name << i;
        }
        const Json::Value& posted = requests[requests.size() - 2];
        EXPECT_EQ(posted["body"].asString(), bulk) << c.name;
        EXPECT_EQ(posted["wire_length"].asInt() < posted["body_length"].asInt() / 5, c.gzipped) << c.name;
        if (c.gzipped) {
            printf("bulk of 40 records: %d bytes plain, %d gzipped\n", posted["body_length"].asInt(),
                   posted["wire_length"].asInt());
        }
    }
    LogSettings::publish(LogSettings());

    Json::Value records = collector.records("zipped");
    ASSERT_EQ(records.size(), 120u);
    for (Json::ArrayIndex i = 0; i < 40; ++i) {
        EXPECT_EQ(records[i + 40]["record"], records[i]["record"]) << i;
        EXPECT_EQ(records[i + 80]["record"], records[i]["record"]) << i;
    }
    Json::Value crashes = collector.crashes();
    ASSERT_EQ(crashes.size(), 3u);
    for (const Json::Value& crash : crashes) EXPECT_EQ(crash["dump_size"].asInt(), 8);
}

// A server that accepts and never completes the TLS handshake, posted to from several threads:
// each post is given up at its deadline and its worker stays blocked, but no more than a few stay
// alive; further posts fail at once as busy instead of leaving one more thread each.
TEST_F(HttpClientTest, PostsToAStallingServerLeaveAtMostAFewThreadsBehind) {
    LocalServer silent;
    ASSERT_TRUE(silent.listening());
    const std::wstring url = silent.url(L"https", L"/v2/log");
    const int threadsAtStart = processThreadCount();

    std::vector<HRESULT> results(kMaxAbandonedWorkers, S_OK);
    std::vector<std::thread> posters;
    for (int i = 0; i < kMaxAbandonedWorkers; ++i) {
        posters.emplace_back([&, i] { results[i] = postKept(url, "[]"); });
    }
    for (std::thread& t : posters) t.join();
    for (HRESULT hr : results) EXPECT_EQ(hr, E_FAIL);
    EXPECT_EQ(abandonedWorkerCount(), kMaxAbandonedWorkers);

    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(postKept(url, "[]"), kBusy) << i;
        LogRecord record{{"body", L"b"}};
        EXPECT_EQ(sendRecord("https://localhost:1/v2/log", record), kBusy) << i;
    }
    EXPECT_LE(processThreadCount(), threadsAtStart + kMaxAbandonedWorkers);
    EXPECT_EQ(silent.connections(), kMaxAbandonedWorkers) << "a refused post opens no connection";
}

}  // namespace
}  // namespace logger
}  // namespace gorse
