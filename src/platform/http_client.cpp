#include "platform/http_client.h"

#include <json/json.h>

#include <climits>
#include <cstring>
#include <cwchar>
#include <memory>
#include <new>

#include "platform/debug_log.h"
#include "platform/errors.h"
#include "platform/exchange_worker.h"
#include "platform/json_text.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {

const wchar_t kUserAgent[] =
    L"Mozilla/5.0 (Windows NT 6.1; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    L"Chrome/63.0.3239.132 Safari/537.36 RimuCloudSDK";
const wchar_t kJsonHeader[] = L"Content-Type: application/json";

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

// Status callback of a GET's session handle. InternetOpenUrlW makes its connect and request
// handles internally, and Wine ignores the process-wide time limits for them (it honours
// limits only set on those handles), so a server that accepts and never answers would block the
// call for good. Each handle is given the limits the moment it is created, before the request
// goes out; on Windows this repeats what the process-wide default already says.
void CALLBACK limitHandlesAsCreated(HINTERNET /*handle*/, DWORD_PTR /*context*/, DWORD status, LPVOID info,
                                    DWORD infoLength) {
    if (status != INTERNET_STATUS_HANDLE_CREATED || info == nullptr || infoLength < sizeof(HINTERNET)) return;
    // Windows passes an INTERNET_ASYNC_RESULT and Wine the bare handle; both start with it.
    HINTERNET created = *static_cast<HINTERNET*>(info);
    if (created == nullptr) return;
    setLimit(created, INTERNET_OPTION_CONNECT_TIMEOUT);
    setLimit(created, INTERNET_OPTION_SEND_TIMEOUT);
    setLimit(created, INTERNET_OPTION_RECEIVE_TIMEOUT);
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

void closeHandles(HttpExchange& exchange) {
    if (exchange.requestHandle != nullptr) InternetCloseHandle(exchange.requestHandle);
    if (exchange.connectHandle != nullptr) InternetCloseHandle(exchange.connectHandle);
    if (exchange.internetHandle != nullptr) InternetCloseHandle(exchange.internetHandle);
    exchange.requestHandle = exchange.connectHandle = exchange.internetHandle = nullptr;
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
    if (exchange.statusSink != nullptr) InterlockedExchange(exchange.statusSink, static_cast<LONG>(status));
    HRESULT result =
        status == 200 ? readBody(exchange, exchange.requestHandle, *exchange.response, exchange.wholeAnswerOnly)
                      : E_FAIL;
    runErrorCallback(exchange);
    return result;
}

HRESULT sendPost(HttpExchange& exchange, const wchar_t* path) {
    exchange.requestHandle = HttpOpenRequestW(exchange.connectHandle, L"POST", path, nullptr, nullptr, nullptr,
                                              kPostFlags | kRefuseRedirectFlags, reinterpret_cast<DWORD_PTR>(&exchange));
    if (exchange.requestHandle == nullptr) return failureFromLastError();
    if (pastDeadline(exchange)) return deadlineResult();
    setLimit(exchange.requestHandle, INTERNET_OPTION_SEND_TIMEOUT);
    setLimit(exchange.requestHandle, INTERNET_OPTION_RECEIVE_TIMEOUT);
    GorseMemoryStream& body = exchange.bodyAlias;
    if (!HttpSendRequestW(exchange.requestHandle, exchange.headers, static_cast<DWORD>(lstrlenW(exchange.headers)),
                          body.size() > 0 ? body.data() : nullptr, static_cast<DWORD>(body.size()))) {
        // ERROR_IO_PENDING cannot happen in synchronous mode; if it ever did, nothing was
        // delivered, so it is a failure like any other.
        HRESULT result = failureFromLastError();
        logSendFailure(exchange.requestHandle, exchange.response->text());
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

// One exchange as its worker runs it: copies of everything the caller handed in, and the results,
// which the caller reads only when the worker finished in time.
class ExchangeJob : public WorkerJob, public IGorseErrorCallback {
public:
    ExchangeJob(bool isPost, const wchar_t* url, bool keepErrorBody)
        : post(isPost),
          wantErrorBody(keepErrorBody),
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
    // Null reads as "", and URLs longer than kMaxUrlChars are cut.
    wchar_t fullUrl[kMaxUrlChars + 1];
    std::string body;
    ULONGLONG deadline;
    // The answer status once read (500 before), published for a caller that gave up.
    volatile LONG status;

    HRESULT result;
    GorseMemoryStream answer;
    bool haveErrorBody;
    int32_t errorStatus;
    std::string errorBody;

private:
    void prepare(HttpExchange& exchange) {
        exchange.response = &answer;
        exchange.errorCallback = wantErrorBody ? this : nullptr;
        exchange.errorContext = nullptr;
        exchange.deadline = deadline;
        exchange.statusSink = &status;
    }
    HRESULT runPost();
    HRESULT runGet();
};

void ExchangeJob::run() { result = post ? runPost() : runGet(); }

HRESULT ExchangeJob::runPost() {
    HttpExchange exchange;
    prepare(exchange);
    wchar_t host[kHostChars] = {};
    wchar_t path[kUrlPathChars] = {};
    URL_COMPONENTSW parts = {};
    parts.dwStructSize = sizeof(parts);
    parts.lpszHostName = host;
    parts.dwHostNameLength = kHostChars;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = kUrlPathChars;
    // A URL that does not split leaves host or path empty, and the exchange fails further on.
    InternetCrackUrlW(fullUrl, 0, 0, &parts);

    setLimit(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT);
    exchange.internetHandle = InternetOpenW(exchange.userAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (exchange.internetHandle != nullptr) {
        exchange.connectHandle = InternetConnectW(exchange.internetHandle, host, parts.nPort, nullptr, nullptr,
                                                  INTERNET_SERVICE_HTTP, 0, reinterpret_cast<DWORD_PTR>(&exchange));
    }
    if (exchange.internetHandle == nullptr || exchange.connectHandle == nullptr) {
        HRESULT failure = failureFromLastError();
        closeHandles(exchange);
        return failure;
    }
    // Wine applies time limits only to the connect and request handles, not the process-wide
    // default; the same limit here keeps the connect bounded there too.
    setLimit(exchange.connectHandle, INTERNET_OPTION_CONNECT_TIMEOUT);

    exchange.bodyAlias.borrow(body.empty() ? nullptr : reinterpret_cast<unsigned char*>(&body[0]),
                              static_cast<int32_t>(body.size()));
    // Two statements: the mapping must see the status that sendPost stored.
    HRESULT outcome = sendPost(exchange, path);
    outcome = mapExchangeResult(outcome, exchange.status);
    exchange.bodyAlias.restoreOwnBuffer();
    closeHandles(exchange);
    return outcome;
}

HRESULT ExchangeJob::runGet() {
    HttpExchange exchange;
    prepare(exchange);
    // A settings document cut at the cap would be cached and applied as if whole.
    exchange.wholeAnswerOnly = true;

    HRESULT outcome;
    exchange.internetHandle = InternetOpenW(exchange.userAgent, INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    if (exchange.internetHandle == nullptr) {
        outcome = failureFromLastError();
    } else {
        setLimit(nullptr, INTERNET_OPTION_CONNECT_TIMEOUT);
        setLimit(nullptr, INTERNET_OPTION_RECEIVE_TIMEOUT);
        BOOL decode = TRUE;
        InternetSetOptionW(exchange.internetHandle, INTERNET_OPTION_HTTP_DECODING, &decode, sizeof(decode));
        InternetSetStatusCallbackW(exchange.internetHandle, limitHandlesAsCreated);
        exchange.requestHandle = InternetOpenUrlW(exchange.internetHandle, fullUrl, exchange.headers,
                                                  static_cast<DWORD>(lstrlenW(exchange.headers)),
                                                  kGetFlags | kRefuseRedirectFlags,
                                                  reinterpret_cast<DWORD_PTR>(&exchange));
        if (exchange.requestHandle == nullptr) {
            outcome = failureFromLastError();
        } else if (pastDeadline(exchange)) {
            outcome = deadlineResult();
        } else {
            outcome = finishExchange(exchange);
        }
    }
    outcome = mapExchangeResult(outcome, exchange.status);
    closeHandles(exchange);
    return outcome;
}

// Runs the job on its worker until `deadlineMs` from now, then hands its results to the caller's
// stream and callback (on the caller's thread).
HRESULT runExchange(const std::shared_ptr<ExchangeJob>& job, DWORD deadlineMs, IGorseErrorCallback* errorCallback,
                    GorseMemoryStream& response) {
    job->deadline = GetTickCount64() + deadlineMs;
    if (!runWithTimeLimit(job, deadlineMs)) {
        // The worker is still in a call that WinINet does not bound (or Wine ignores the bound
        // of); it finishes on its own, and nothing of it reaches the caller.
        LONG status = InterlockedCompareExchange(&job->status, 0, 0);
        return mapExchangeResult(deadlineResult(), static_cast<uint32_t>(status));
    }
    HRESULT result = job->result;
    if (job->status == 200 && result >= 0) {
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

DWORD postDeadlineMs(int32_t bodyBytes) {
    return kPostBaseDeadlineMs + static_cast<DWORD>(bodyBytes > 0 ? bodyBytes : 0) / kPostDeadlineBytesPerMs;
}

HRESULT httpPost(IGorseErrorCallback* errorCallback, const wchar_t* url, GorseMemoryStream& body,
                 GorseMemoryStream& response) {
    try {
        std::shared_ptr<ExchangeJob> job = std::make_shared<ExchangeJob>(true, url, errorCallback != nullptr);
        // A copy: a worker left behind at the deadline may still be sending it.
        if (body.size() > 0) job->body.assign(reinterpret_cast<const char*>(body.data()), static_cast<size_t>(body.size()));
        return runExchange(job, postDeadlineMs(body.size()), errorCallback, response);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT httpGet(IGorseErrorCallback* errorCallback, const wchar_t* url, GorseMemoryStream& response) {
    try {
        std::shared_ptr<ExchangeJob> job = std::make_shared<ExchangeJob>(false, url, errorCallback != nullptr);
        return runExchange(job, kGetDeadlineMs, errorCallback, response);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT postToCollector(const std::wstring& url, const std::string& body, AnswerRule rule) {
    std::wstring cutUrl = url;
    if (cutUrl.size() > static_cast<size_t>(kMaxUrlChars)) cutUrl.resize(kMaxUrlChars);
    size_t length = strnlen(body.c_str(), body.size());
    // The stream counts in int32; a body beyond that cannot be sent and counts as not delivered.
    if (length > static_cast<size_t>(INT32_MAX)) return E_OUTOFMEMORY;
    GorseRequest request;
    GorseMemoryStream bodyStream;
    GorseMemoryStream answer;
    if (length > 0 && bodyStream.write(body.data(), static_cast<int32_t>(length)) != static_cast<int32_t>(length)) {
        return E_OUTOFMEMORY;
    }
    HRESULT result = httpPost(&request, cutUrl.c_str(), bodyStream, answer);
    if (rule == AnswerRule::StatusDecides) {
        // A 200 counts as delivered whatever the answer says; the verdict is read for its checks.
        if (result >= 0) checkBulkResponse(answer.text());
        return result;
    }
    if (result < 0) return isErrorBodySuccessful(request.errorText) ? S_OK : result;
    return checkBulkResponse(answer.text()) ? S_OK : E_FAIL;
}

bool checkBulkResponse(const std::string& text) {
    Json::Value root;
    if (!parseJson(text, root)) return true;
    // Members read without using the value check the answer's shape: JsonCpp throws
    // Json::LogicError for a member of the wrong type, and a malformed answer is not a delivery.
    try {
        const Json::Value& doc = root;
        const Json::Value& header = doc["header"];
        if (!header["isSuccessful"].asBool()) {
            header["resultMessage"].asString();
            header["resultCode"].asInt();
            return false;
        }
        const Json::Value& data = doc["body"]["data"];
        data["total"];
        data["errors"];
        const Json::Value& list = data["resultList"];
        if (list.isArray()) {
            // Refused elements do not fail the bulk; only a malformed element does.
            for (Json::ArrayIndex i = 0; i < list.size(); ++i) list[i]["isSuccessful"].asBool();
        }
        return true;
    } catch (const Json::Exception&) {
        return false;
    }
}

bool isErrorBodySuccessful(const std::string& text) {
    if (text.empty()) return false;
    Json::Value root;
    if (!parseJson(text, root)) return false;
    try {
        const Json::Value& header = static_cast<const Json::Value&>(root)["header"];
        header["resultCode"].asInt();  // read for its type only: a malformed answer is no success
        return header["isSuccessful"].asBool();
    } catch (const Json::Exception&) {
        return false;
    }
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
