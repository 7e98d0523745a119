#include "platform/http_client.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "platform/debug_log.h"
#include "platform/errors.h"
#include "platform/exchange_worker.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {

const wchar_t kUserAgent[] =
    L"Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    L"Chrome/63.0.3239.132 Safari/537.36 RimuCloudSDK";
const wchar_t kJsonHeader[] = L"Content-Type: application/json";
const wchar_t kGzipHeader[] = L"Content-Encoding: gzip";

namespace {

// The first size bytes of a read past 4096 when the server sends no Content-Length.
constexpr DWORD kDefaultExpectedLength = 4096;
// What logSendFailure reads from a failed request when it was handed no text.
constexpr DWORD kFailureTextBytes = 8191;

// What an exchange gives when its deadline passed: the result WinINet gives for its own
// time-out, so callers see the same failure as before the deadline existed (E_FAIL until the
// status was read, 0x80072EE2 in a 200 body).
HRESULT deadlineResult() { return hresultFromWin32(ERROR_INTERNET_TIMEOUT); }

bool pastDeadline(const HttpExchange& exchange) { return GetTickCount64() >= exchange.deadline; }

HRESULT tooLargeResult() { return hresultFromWin32(ERROR_FILE_TOO_LARGE); }

// A failed call whose GetLastError() is 0 would otherwise turn into 0, that is success.
HRESULT failureFromLastError() {
    HRESULT hr = hresultFromWin32(GetLastError());
    return hr < 0 ? hr : E_FAIL;
}

bool queryStatus(HINTERNET request, DWORD& status) {
    DWORD length = sizeof(status);
    return HttpQueryInfoW(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr) != FALSE;
}

void setLimit(HINTERNET handle, DWORD option) {
    DWORD limit = kTimeLimitMs;
    InternetSetOptionW(handle, option, &limit, sizeof(limit));
}

// Reads the rest of the answer body into `stream` (from its start), at most kMaxAnswerBytes.
// A body with more than that fails with tooLargeResult() when `failOverCap`, and is otherwise
// cut there (the rest is left unread and goes away with the handle).
HRESULT readBody(HttpExchange& exchange, HINTERNET request, GorseMemoryStream& stream, bool failOverCap) {
    DWORD expected = 0;
    DWORD length = sizeof(expected);
    if (!HttpQueryInfoW(request, HTTP_QUERY_CONTENT_LENGTH | HTTP_QUERY_FLAG_NUMBER, &expected, &length, nullptr) &&
        GetLastError() != 0) {
        expected = kDefaultExpectedLength;
    }
    stream.setSize(0);
    if (expected > static_cast<DWORD>(kMaxAnswerBytes)) {
        if (failOverCap) return tooLargeResult();
        expected = static_cast<DWORD>(kMaxAnswerBytes);
    }
    // Only a hint: when it cannot be met up front, the loop still grows the stream as data comes.
    stream.reserve(static_cast<int32_t>(expected));

    int32_t total = 0;
    for (;;) {
        if (pastDeadline(exchange)) return deadlineResult();
        DWORD available = 0;
        if (!InternetQueryDataAvailable(request, &available, 0, 0)) return failureFromLastError();
        DWORD room = static_cast<DWORD>(kMaxAnswerBytes - total);
        if (available > room) {
            if (failOverCap) return tooLargeResult();
            available = room;
            if (available == 0) return S_OK;
        }
        unsigned char* buffer = stream.reserve(total + static_cast<int32_t>(available));
        if (buffer == nullptr) return E_OUTOFMEMORY;
        if (pastDeadline(exchange)) return deadlineResult();
        DWORD got = 0;
        if (!InternetReadFile(request, buffer + total, available, &got)) return failureFromLastError();
        if (got == 0) return S_OK;
        total += static_cast<int32_t>(got);
        stream.setSize(total);
    }
}

bool isRedirect(uint32_t status) { return status >= 300 && status < 400; }

// Hands a non-200 body to the error callback, read into a stream of its own so the caller's
// answer stream keeps only 200 bodies. A refused redirect's body is not read: it must not count
// as an answer of the server the exchange was meant for.
void runErrorCallback(HttpExchange& exchange) {
    if (exchange.status == 200 || exchange.errorCallback == nullptr || isRedirect(exchange.status)) return;
    GorseMemoryStream errorBody;
    GorseMemoryStream* saved = exchange.response;
    exchange.response = &errorBody;
    readBody(exchange, exchange.requestHandle, errorBody, false);
    exchange.errorCallback->onError(static_cast<int32_t>(exchange.status), errorBody, exchange.errorContext);
    exchange.response = saved;
}

// Status, body and error callback once the request went out and an answer came back.
HRESULT finishExchange(HttpExchange& exchange) {
    DWORD status = 0;
    if (!queryStatus(exchange.requestHandle, status)) return failureFromLastError();
    exchange.status = status;
    // Release: a caller that gave up reads it with acquire and needs nothing else published.
    if (exchange.statusSink != nullptr) exchange.statusSink->store(status, std::memory_order_release);
    HRESULT result =
        status == 200 ? readBody(exchange, exchange.requestHandle, *exchange.response, exchange.wholeAnswerOnly)
                      : E_FAIL;
    runErrorCallback(exchange);
    return result;
}

// Opens the request on the exchange's connect handle, sends it with the body alias (empty for a
// GET) and reads the answer.
HRESULT sendRequest(HttpExchange& exchange, const wchar_t* verb, const wchar_t* object, DWORD flags) {
    exchange.requestHandle = HttpOpenRequestW(exchange.connectHandle, verb, object, nullptr, nullptr, nullptr,
                                              flags | kRefuseRedirectFlags, reinterpret_cast<DWORD_PTR>(&exchange));
    if (exchange.requestHandle == nullptr) return failureFromLastError();
    if (pastDeadline(exchange)) return deadlineResult();
    // Wine applies time limits only to the connect and request handles, not the process-wide
    // default; set here they bound every step of this request there too.
    setLimit(exchange.requestHandle, INTERNET_OPTION_CONNECT_TIMEOUT);
    setLimit(exchange.requestHandle, INTERNET_OPTION_SEND_TIMEOUT);
    setLimit(exchange.requestHandle, INTERNET_OPTION_RECEIVE_TIMEOUT);
    if (exchange.wholeAnswerOnly) {
        // The settings document may come gzipped; the cap counts its decoded bytes. Set on the
        // request only, so a POST's answer stays as it came.
        BOOL decode = TRUE;
        InternetSetOptionW(exchange.requestHandle, INTERNET_OPTION_HTTP_DECODING, &decode, sizeof(decode));
    }
    GorseMemoryStream& body = exchange.bodyAlias;
    if (!HttpSendRequestW(exchange.requestHandle, exchange.headers, static_cast<DWORD>(lstrlenW(exchange.headers)),
                          body.size() > 0 ? body.data() : nullptr, static_cast<DWORD>(body.size()))) {
        // ERROR_IO_PENDING cannot happen in synchronous mode; if it ever did, nothing was
        // delivered, so it is a failure like any other.
        HRESULT result = failureFromLastError();
        // Only a failed post is worth a debug-log line (a failed settings fetch never wrote one).
        if (lstrcmpW(verb, L"POST") == 0) logSendFailure(exchange.requestHandle, exchange.response->text());
        return result;
    }
    return finishExchange(exchange);
}

}  // namespace

HttpExchange::HttpExchange()
    : status(500),
      internetHandle(nullptr),
      connectHandle(nullptr),
      requestHandle(nullptr),
      userAgent{},
      headers{},
      response(nullptr),
      bodyAlias(),
      errorCallback(nullptr),
      errorContext(nullptr),
      deadline(ULLONG_MAX),
      statusSink(nullptr),
      wholeAnswerOnly(false) {
    wcsncpy(userAgent, kUserAgent, sizeof(userAgent) / sizeof(userAgent[0]) - 1);
    wcsncpy(headers, kJsonHeader, sizeof(headers) / sizeof(headers[0]) - 1);
}

void GorseRequest::onError(int32_t /*status*/, GorseMemoryStream& body, void* /*context*/) { errorText = body.text(); }

HRESULT hresultFromWin32(DWORD error) {
    LONG code = static_cast<LONG>(error);
    if (code <= 0) return static_cast<HRESULT>(code);
    return static_cast<HRESULT>((error & 0x0000FFFF) | 0x80070000);
}

HRESULT mapExchangeResult(HRESULT result, uint32_t status) {
    if (result >= 0 || status == 200) return result;
    if (status == 404) return static_cast<HRESULT>(0x80070002);
    if (status == 409) return static_cast<HRESULT>(0x800700B7);
    if ((status & 0xA0000000u) == 0xA0000000u) return static_cast<HRESULT>(status);
    return E_FAIL;
}

namespace {

// A WinINet session and connect handle to one scheme, host and port.
struct Connection {
    HINTERNET session = nullptr;
    HINTERNET connect = nullptr;
    std::wstring key;  // "<scheme>://<host>:<port>"
    ~Connection() {
        if (connect != nullptr) InternetCloseHandle(connect);
        if (session != nullptr) InternetCloseHandle(session);
    }
};

// The kept connection. Its lock is held only to move the pointer, never across a WinINet call,
// so a stalled exchange never blocks another one here.
SRWLOCK g_keptLock = SRWLOCK_INIT;
Connection* g_kept = nullptr;
// Raised by closeKeptConnection: an exchange that took the connection before does not hand it back.
std::atomic<unsigned> g_keptGeneration{0};

// Takes the kept connection when it leads to `key`; one that leads elsewhere is closed.
std::unique_ptr<Connection> takeKept(const std::wstring& key) {
    Connection* found = nullptr;
    AcquireSRWLockExclusive(&g_keptLock);
    found = g_kept;
    g_kept = nullptr;
    ReleaseSRWLockExclusive(&g_keptLock);
    std::unique_ptr<Connection> connection(found);
    if (connection && connection->key != key) connection.reset();
    return connection;
}

// Hands a connection back; when another exchange has already handed one back meanwhile, this
// one is closed.
void handBack(std::unique_ptr<Connection> connection, unsigned generation) {
    if (generation != g_keptGeneration.load()) return;
    AcquireSRWLockExclusive(&g_keptLock);
    if (g_kept == nullptr) g_kept = connection.release();
    ReleaseSRWLockExclusive(&g_keptLock);
}

// A new session and connect handle, with every time limit set where Wine honours it.
HRESULT openConnection(const wchar_t* host, INTERNET_PORT port, const std::wstring& key,
                       std::unique_ptr<Connection>& out) {
    std::unique_ptr<Connection> connection(new Connection());
    connection->key = key;
    setLimit(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT);
    setLimit(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT);
    connection->session = InternetOpenW(kUserAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (connection->session == nullptr) return failureFromLastError();
    connection->connect = InternetConnectW(connection->session, host, port, nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    if (connection->connect == nullptr) return failureFromLastError();
    setLimit(connection->connect, INTERNET_OPTION_CONNECT_TIMEOUT);
    setLimit(connection->connect, INTERNET_OPTION_SEND_TIMEOUT);
    setLimit(connection->connect, INTERNET_OPTION_RECEIVE_TIMEOUT);
    out = std::move(connection);
    return S_OK;
}

// What WinINet says when the server closed the connection before this request got any answer.
bool closedByPeer(HRESULT raw) {
    return raw == hresultFromWin32(ERROR_INTERNET_CONNECTION_RESET) ||
           raw == hresultFromWin32(ERROR_INTERNET_CONNECTION_ABORTED) ||
           raw == hresultFromWin32(ERROR_HTTP_INVALID_SERVER_RESPONSE);
}

// One exchange as its worker runs it: copies of everything the caller handed in, and the results,
// which the caller reads only when the worker finished in time.
class ExchangeJob : public WorkerJob, public IGorseErrorCallback {
public:
    ExchangeJob(bool isPost, const wchar_t* url, bool keepErrorBody, ConnectionUse connectionUse, BodyEncoding coding)
        : post(isPost),
          wantErrorBody(keepErrorBody),
          use(connectionUse),
          encoding(coding),
          deadline(ULLONG_MAX),
          status(500),
          result(E_FAIL),
          haveErrorBody(false),
          errorStatus(0) {
        fullUrl[0] = L'\0';
        if (url != nullptr) wcsncat(fullUrl, url, kMaxUrlChars);
    }

    void run() override;
    void onError(int32_t answerStatus, GorseMemoryStream& body, void* /*context*/) override {
        haveErrorBody = true;
        errorStatus = answerStatus;
        errorBody = body.text();
    }

    const bool post;
    const bool wantErrorBody;
    const ConnectionUse use;
    const BodyEncoding encoding;
    // Null reads as "", and URLs longer than kMaxUrlChars are cut.
    wchar_t fullUrl[kMaxUrlChars + 1];
    std::string body;
    ULONGLONG deadline;
    // The answer status once read (500 before), published for a caller that gave up. (atomic)
    std::atomic<uint32_t> status;

    HRESULT result;
    GorseMemoryStream answer;
    bool haveErrorBody;
    int32_t errorStatus;
    std::string errorBody;

private:
    HRESULT attempt(Connection& connection, const wchar_t* object, bool secure);
};

void ExchangeJob::run() {
    wchar_t scheme[16] = {};
    wchar_t host[kHostChars] = {};
    wchar_t path[kUrlPathChars] = {};
    wchar_t extra[kUrlPathChars] = {};
    URL_COMPONENTSW parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszScheme = scheme;
    parts.dwSchemeLength = sizeof(scheme) / sizeof(scheme[0]);
    parts.lpszHostName = host;
    parts.dwHostNameLength = kHostChars;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = kUrlPathChars;
    parts.lpszExtraInfo = extra;
    parts.dwExtraInfoLength = kUrlPathChars;
    // A URL that does not split leaves host or path empty, and the exchange fails further on.
    InternetCrackUrlW(fullUrl, 0, 0, &parts);
    // Posts always go over TLS; a GET as its scheme says.
    const bool secure = post || parts.nScheme == INTERNET_SCHEME_HTTPS;
    // A post goes to the path alone, as it always did; a GET keeps its query.
    std::wstring object = path;
    if (!post) object += extra;
    const std::wstring key = std::wstring(secure ? L"https" : L"http") + L"://" + host + L":" +
                             std::to_wstring(static_cast<unsigned>(parts.nPort));

    const unsigned generation = g_keptGeneration.load();
    std::unique_ptr<Connection> connection;
    if (use == ConnectionUse::Kept) connection = takeKept(key);
    const bool reused = connection != nullptr;
    if (!reused) {
        result = openConnection(host, parts.nPort, key, connection);
        if (result < 0) return;
    }
    HRESULT raw = attempt(*connection, object.c_str(), secure);
    if (reused && status == 500 && closedByPeer(raw) && GetTickCount64() < deadline) {
        // The collector had closed the kept connection (idle time-out, restart) and said so at
        // once: the request never reached it. Once more on a fresh connection, within the same
        // deadline. A time-out is not retried: that request may be in the collector's hands.
        connection.reset();
        result = openConnection(host, parts.nPort, key, connection);
        if (result < 0) return;
        raw = attempt(*connection, object.c_str(), secure);
    }
    result = mapExchangeResult(raw, status);
    // Handed back only after an answer within the deadline: a connection that failed or stalled
    // is closed here, on the worker, and the next exchange starts afresh.
    if (use == ConnectionUse::Kept && status != 500 && GetTickCount64() < deadline) {
        handBack(std::move(connection), generation);
    }
}

HRESULT ExchangeJob::attempt(Connection& connection, const wchar_t* object, bool secure) {
    HttpExchange exchange;
    exchange.response = &answer;
    exchange.errorCallback = wantErrorBody ? this : nullptr;
    exchange.errorContext = nullptr;
    exchange.deadline = deadline;
    exchange.statusSink = &status;
    // A settings document cut at the cap would be cached and applied as if whole.
    exchange.wholeAnswerOnly = !post;
    exchange.internetHandle = connection.session;
    exchange.connectHandle = connection.connect;
    if (encoding == BodyEncoding::Gzip) {
        const size_t room = sizeof(exchange.headers) / sizeof(exchange.headers[0]) - wcslen(exchange.headers) - 1;
        wcsncat(exchange.headers, L"\r\n", room);
        wcsncat(exchange.headers, kGzipHeader, room - 2);
    }
    if (post) {
        exchange.bodyAlias.borrow(body.empty() ? nullptr : reinterpret_cast<unsigned char*>(&body[0]),
                                  static_cast<int32_t>(body.size()));
    }
    const DWORD flags = (post ? kPostFlags : kGetFlags) | (secure ? INTERNET_FLAG_SECURE : 0);
    // Not mapped here: run() needs the WinINet error to tell a closed connection from a time-out.
    const HRESULT outcome = sendRequest(exchange, post ? L"POST" : L"GET", object, flags);
    exchange.bodyAlias.restoreOwnBuffer();
    // The session and connect handles belong to the connection, not to this attempt.
    if (exchange.requestHandle != nullptr) InternetCloseHandle(exchange.requestHandle);
    exchange.requestHandle = exchange.connectHandle = exchange.internetHandle = nullptr;
    return outcome;
}

// Runs the job on its worker until `deadlineMs` from now, then hands its results to the caller's
// stream and callback (on the caller's thread).
HRESULT runExchange(const std::shared_ptr<ExchangeJob>& job, DWORD deadlineMs, IGorseErrorCallback* errorCallback,
                    GorseMemoryStream& response) {
    job->deadline = GetTickCount64() + deadlineMs;
    switch (runWithTimeLimit(job, deadlineMs)) {
    case WorkerOutcome::Finished:
        break;
    case WorkerOutcome::Refused:
        return hresultFromWin32(ERROR_BUSY);
    case WorkerOutcome::GaveUp: {
        // The worker is still in a call that WinINet does not bound (or Wine ignores the bound
        // of); it finishes on its own, and nothing of it reaches the caller.
        const uint32_t status = job->status.load(std::memory_order_acquire);
        return mapExchangeResult(deadlineResult(), status);
    }
    }
    HRESULT result = job->result;
    if (job->status.load(std::memory_order_acquire) == 200 && result >= 0) {
        // The caller's stream holds a whole 200 body from its start; an answer that failed on
        // the way (deadline, cap, a broken connection) leaves it untouched.
        response.setSize(0);
        const int32_t size = job->answer.size();
        if (size > 0) {
            unsigned char* target = response.reserve(size);
            if (target == nullptr) return E_OUTOFMEMORY;
            memcpy(target, job->answer.data(), static_cast<size_t>(size));
            response.setSize(size);
        }
    }
    if (errorCallback != nullptr && job->haveErrorBody) {
        GorseMemoryStream errorBody;
        if (!job->errorBody.empty()) {
            errorBody.write(job->errorBody.data(), static_cast<int32_t>(job->errorBody.size()));
        }
        errorCallback->onError(job->errorStatus, errorBody, nullptr);
    }
    return result;
}

}  // namespace

// Every exchange has one deadline as a whole: departure: docs/compatibility.md
DWORD postDeadlineMs(int32_t bodyBytes) {
    return kPostBaseDeadlineMs + static_cast<DWORD>(bodyBytes > 0 ? bodyBytes : 0) / kPostDeadlineBytesPerMs;
}

HRESULT httpPost(IGorseErrorCallback* errorCallback, const wchar_t* url, GorseMemoryStream& body,
                 GorseMemoryStream& response, ConnectionUse use, BodyEncoding encoding) {
    try {
        std::shared_ptr<ExchangeJob> job =
            std::make_shared<ExchangeJob>(true, url, errorCallback != nullptr, use, encoding);
        // A copy: a worker left behind at the deadline may still be sending it.
        if (body.size() > 0) job->body.assign(reinterpret_cast<const char*>(body.data()), static_cast<size_t>(body.size()));
        return runExchange(job, postDeadlineMs(body.size()), errorCallback, response);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT httpGet(IGorseErrorCallback* errorCallback, const wchar_t* url, GorseMemoryStream& response,
                ConnectionUse use) {
    try {
        std::shared_ptr<ExchangeJob> job =
            std::make_shared<ExchangeJob>(false, url, errorCallback != nullptr, use, BodyEncoding::Plain);
        return runExchange(job, kGetDeadlineMs, errorCallback, response);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

void closeKeptConnection() {
    g_keptGeneration.fetch_add(1);
    AcquireSRWLockExclusive(&g_keptLock);
    Connection* kept = g_kept;
    g_kept = nullptr;
    ReleaseSRWLockExclusive(&g_keptLock);
    delete kept;
}

void logSendFailure(HINTERNET request, const std::string& text) {
    // Nothing below would reach the disk; skip the extra reads on the request.
    if (!isDebugLogEnabled()) return;
    DWORD status = 0;
    if (request == nullptr || !queryStatus(request, status)) status = 0;
    std::string detail = text;
    if (detail.empty() && request != nullptr) {
        std::string buffer(kFailureTextBytes, '\0');
        DWORD got = 0;
        if (InternetReadFile(request, &buffer[0], kFailureTextBytes, &got)) detail.assign(buffer.data(), got);
    }
    std::string line;
    try {
        line = formatTimestampNow();
    } catch (const HResultError&) {
        // No time stamp this once; the line itself still matters.
    }
    // The exchange has no request identifier of its own, so "ReqID:" stays empty.
    line += "Status Code: " + std::to_string(static_cast<int>(status)) + ", ReqID:" + ", Text: " + detail + "\n";
    writeDebugLog(line);
}

}  // namespace logger
}  // namespace gorse
