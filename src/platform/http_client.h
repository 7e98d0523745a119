// The library's only network code: one synchronous WinINet exchange at a time on the calling
// thread, and the verdicts on the collector's JSON answers.
//
// Every call is self-contained (handles, streams and context live on the caller's stack and are
// closed before it returns), so any thread may call at any time without a lock. The only lasting
// effect is WinINet's process-wide connect and receive time limits.
//
// Results are HRESULTs: 0 success, negative failure:
//   answer 404                        -> 0x80070002
//   answer 409                        -> 0x800700B7
//   a status with all bits 0xA0000000 -> the status itself
//   any other non-200, or no answer   -> E_FAIL
//   WinINet/Windows error e           -> 0x80070000 + (e & 0xFFFF) where the steps below say so
#pragma once

#include <windows.h>
#include <wininet.h>

#include <cstdint>
#include <string>

#include "platform/memory_stream.h"

namespace gorse {
namespace logger {

// Receives the body of an answer whose status is not 200.
class IGorseErrorCallback {
public:
    virtual ~IGorseErrorCallback() {}
    // `context` is whatever the exchange was given (always null in this library).
    virtual void onError(int32_t status, GorseMemoryStream& body, void* context) = 0;
};

// Keeps the last non-200 answer body as text.
class GorseRequest : public IGorseErrorCallback {
public:
    ~GorseRequest() override {}
    void onError(int32_t status, GorseMemoryStream& body, void* context) override;

    std::string errorText;
};

// Fixed values of every exchange.
extern const wchar_t kUserAgent[];
extern const wchar_t kJsonHeader[];
constexpr DWORD kPostFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_SECURE | INTERNET_FLAG_NO_UI;
constexpr DWORD kGetFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI;
constexpr DWORD kTimeLimitMs = 5000;
// URLs longer than this many characters are cut.
constexpr int kMaxUrlChars = 2083;
constexpr int kHostChars = 256;
constexpr int kUrlPathChars = 2048;

// The state of one exchange; built on the caller's stack, never shared.
struct HttpExchange {
    HttpExchange();

    uint32_t status;  // 500 until an answer's status was read
    HINTERNET internetHandle;
    HINTERNET connectHandle;
    HINTERNET requestHandle;
    wchar_t userAgent[1024];
    wchar_t headers[4096];
    GorseMemoryStream* response;  // owned by the caller
    // Points at the caller's request body during a POST, so it is sent without a copy.
    GorseMemoryStream bodyAlias;
    IGorseErrorCallback* errorCallback;
    void* errorContext;
};

// POSTs the first size() bytes of `body` as JSON to `url` (always over TLS) and collects a 200
// answer in `response`; non-200 bodies go to `errorCallback` (may be null). Null url reads as "".
HRESULT httpPost(IGorseErrorCallback* errorCallback, const wchar_t* url, GorseMemoryStream& body,
                 GorseMemoryStream& response);
// GETs `url` (TLS when its scheme says so), otherwise as httpPost.
HRESULT httpGet(IGorseErrorCallback* errorCallback, const wchar_t* url, GorseMemoryStream& response);

// How a collector answer decides delivery. Bulks: any 200 counts as delivered. Crash reports: the
// answer's verdict decides (a 200 refused by its body fails; a non-200 whose body says
// "isSuccessful" true counts as accepted).
enum class AnswerRule { StatusDecides, VerdictDecides };
// POSTs a JSON body (up to its first zero byte) to the collector: the one post of the library,
// used for bulks and crash reports alike. URLs are cut at kMaxUrlChars. 0 when delivered.
HRESULT postToCollector(const std::wstring& url, const std::string& body, AnswerRule rule);

// Verdict on the body of a 200 answer: true unless it is JSON whose "header"."isSuccessful" is
// not true or whose members have the wrong types. Text that is not JSON counts as delivered.
bool checkBulkResponse(const std::string& text);
// Verdict on the body of a non-200 answer: true only for JSON with "header"."isSuccessful" true.
bool isErrorBodySuccessful(const std::string& text);

// Writes one line about a failed send to the SDK debug log (only while that log is on): the
// request's status (0 when unknown) and `text`, or when that is empty, what the request handle
// still has to read.
void logSendFailure(HINTERNET request, const std::string& text);

// 0x80070000 + (e & 0xFFFF); codes <= 0 unchanged.
HRESULT hresultFromWin32(DWORD error);
// The result of an exchange from its raw result and the answer status (see the table above).
HRESULT mapExchangeResult(HRESULT result, uint32_t status);

}  // namespace logger
}  // namespace gorse
