// The library's network transport: one synchronous WinINet exchange (POST or GET) per call, run
// on a worker thread, with its deadline, caps and HRESULT mapping. What the collector's answers
// mean is decided above this layer (record/collector_post.h).
//
// Any thread may call at any time without a lock. The exchange runs on a worker thread of its own
// (see exchange_worker.h) with copies of the URL and body and its own answer buffer; the caller
// waits for it until the exchange's deadline and then gives up. The lasting effects are WinINet's
// process-wide connect and receive time limits, and the kept connection.
//
// The kept connection: an exchange asked to keep its connection (ConnectionUse::Kept, the
// sender's posts and settings fetches) takes the process's one kept WinINet session and connect
// handle when they lead to the same scheme, host and port, and hands them back when it ends with
// an answer within its deadline, so WinINet keeps the TCP and TLS connection open (keep-alive)
// for the next exchange. Taking is exclusive: a second exchange at the same time opens its own
// connection. An exchange that is given up at its deadline keeps the handles on its worker and
// closes them when that ends; the next exchange opens a fresh connection instead of waiting for a
// stalled one. When the collector has closed the kept connection, the exchange that finds it so
// (reset, aborted or an empty answer on the reused connection, before any status) is repeated
// once on a fresh connection, within the same deadline; a time-out is never repeated, since that
// request may have reached the collector.
//
// Bounds of every exchange:
//   - deadline: a GET (the settings document) 10 s from the call, connect included; a POST 15 s
//     plus 1 ms for every 64 bytes of body as sent (a 1 MiB bulk: 31.4 s, where loopback needs
//     0.4 s; a crash record with an 8 MiB dump, about 11 MiB in Base64: 195 s). WinINet's 5 s
//     limits still apply to each step. At the deadline the caller gets its failure at once; a
//     worker still blocked in a call (a TLS handshake that never completes blocks for good under
//     Wine, whatever handle is closed) is left to end on its own. As with any time-out, a post
//     that failed this way may still have reached the collector.
//   - workers left behind: at most kMaxAbandonedWorkers alive at once; while that many are stuck,
//     a new exchange fails at once (0x800700AA) without starting a thread.
//   - answer size: kMaxAnswerBytes (1 MiB), counted after gzip decoding, whatever Content-Length
//     says (it reserves at most that much). A 200 answer to a GET beyond it fails the exchange; a
//     200 answer to a POST keeps its first kMaxAnswerBytes (the post was delivered all the same);
//     a non-200 body handed to the error callback is cut there.
//   - redirects are never followed: a 3xx answer fails the exchange, and its body reaches nobody.
//   - URLs longer than kMaxUrlChars characters are cut there.
//
// Results are HRESULTs: 0 success, negative failure:
//   answer 404                        -> 0x80070002
//   answer 409                        -> 0x800700B7
//   a status with all bits 0xA0000000 -> the status itself
//   any other non-200, or no answer   -> E_FAIL (a deadline passed before the status was read too)
//   a deadline passed in a 200 body   -> 0x80072EE2 (WinINet's time-out, 12002)
//   a GET's 200 body over the cap     -> 0x800700DF (ERROR_FILE_TOO_LARGE)
//   too many workers stuck            -> 0x800700AA (ERROR_BUSY), nothing sent
//   WinINet/Windows error e           -> 0x80070000 + (e & 0xFFFF) where the steps below say so
#pragma once

#include <windows.h>

#include <atomic>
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
constexpr DWORD kGetFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_UI;  // plus INTERNET_FLAG_SECURE for https
// Added to both: a redirect is answered like any other non-200 status, so no exchange ever
// leaves the scheme and host it was given (an HTTPS -> HTTP redirect would hand the settings or
// the records to whoever sits on the plain-HTTP path).
constexpr DWORD kRefuseRedirectFlags = INTERNET_FLAG_NO_AUTO_REDIRECT;
constexpr DWORD kTimeLimitMs = 5000;
// Whole-exchange deadlines (see the top of this file).
constexpr DWORD kGetDeadlineMs = 10000;
constexpr DWORD kPostBaseDeadlineMs = 15000;
constexpr DWORD kPostDeadlineBytesPerMs = 64;
// The most an answer body may hold, compressed or not.
constexpr int32_t kMaxAnswerBytes = 1024 * 1024;
// URLs longer than this many characters are cut (the one URL limit of the library).
constexpr int kMaxUrlChars = 2083;
constexpr int kHostChars = 256;
constexpr int kUrlPathChars = kMaxUrlChars + 1;
// The header a gzipped request body goes with.
extern const wchar_t kGzipHeader[];

// The state of one exchange; built on the stack of the thread that runs it, never shared.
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
    // GetTickCount64() value after which no further step starts (no deadline: ULLONG_MAX).
    ULONGLONG deadline;
    // Where the answer status is published as soon as it is read (may be null); the caller that
    // gave up at the deadline reads it to choose its result.
    std::atomic<uint32_t>* statusSink;
    // A 200 body over kMaxAnswerBytes fails the exchange (GET) instead of being cut (POST).
    bool wholeAnswerOnly;
};

// The deadline of a POST of `bodyBytes` bytes, in ms from its start.
DWORD postDeadlineMs(int32_t bodyBytes);

// Fresh: a session and connection of the exchange's own, closed at its end (the crash path, the
// reporter). Kept: the kept connection described at the top of this file.
enum class ConnectionUse { Fresh, Kept };
// How a POST body is encoded on the wire.
enum class BodyEncoding { Plain, Gzip };

// POSTs the first size() bytes of `body` as JSON to `url` (always over TLS) and collects a 200
// answer in `response`; non-200 bodies go to `errorCallback` (may be null). Null url reads as "".
// With BodyEncoding::Gzip, `body` is already gzipped and goes with kGzipHeader.
HRESULT httpPost(IGorseErrorCallback* errorCallback, const wchar_t* url, GorseMemoryStream& body,
                 GorseMemoryStream& response, ConnectionUse use = ConnectionUse::Fresh,
                 BodyEncoding encoding = BodyEncoding::Plain);
// GETs `url` (TLS when its scheme says so) and decodes a gzip answer, otherwise as httpPost.
HRESULT httpGet(IGorseErrorCallback* errorCallback, const wchar_t* url, GorseMemoryStream& response,
                ConnectionUse use = ConnectionUse::Fresh);

// Closes the kept connection (if an exchange holds it right now, that exchange closes it when it
// ends instead of handing it back). For the sender's stop, and for tests.
void closeKeptConnection();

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
