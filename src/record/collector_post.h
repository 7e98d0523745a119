// The collector protocol above the HTTP transport: how a record body is posted to the collector
// and what the collector's answer means. Bulks (the sender) and crash records (the crash path,
// crashReporter.exe) go through the one post below.
//
// Body coding: when the published settings say the collector takes gzipped bodies
// (LogSettings::gzipUpload, from the settings document's "gzipUpload"), the body goes gzipped
// with "Content-Encoding: gzip"; otherwise, or when packing fails, as plain JSON. A settings
// document without the member leaves it off, so an older collector gets plain bodies as before.
#pragma once

#include <string>

#include "platform/http_client.h"

namespace gorse {
namespace logger {

// How a collector answer decides delivery. Bulks: any 200 counts as delivered, whatever its body
// says (the collector stored the bulk; a refused record in it is not sent again). Crash reports:
// the answer's verdict decides (a 200 refused by its body fails; a non-200 whose body says
// "isSuccessful" true counts as accepted).
enum class AnswerRule { StatusDecides, VerdictDecides };

// POSTs a JSON body (up to its first zero byte) to the collector. URLs are cut at kMaxUrlChars.
// 0 when delivered, else the transport's failure (see http_client.h) or E_FAIL for a refusal.
HRESULT postToCollector(const std::wstring& url, const std::string& body, AnswerRule rule,
                        ConnectionUse use = ConnectionUse::Fresh);

// Verdict on the body of a 200 answer: true unless it is JSON whose "header"."isSuccessful" is
// not true or whose members have the wrong types. Text that is not JSON counts as delivered.
bool checkBulkResponse(const std::string& text);
// Verdict on the body of a non-200 answer: true only for JSON with "header"."isSuccessful" true.
bool isErrorBodySuccessful(const std::string& text);

}  // namespace logger
}  // namespace gorse
