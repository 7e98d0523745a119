#include "record/collector_post.h"

#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/gzip.h"
#include "platform/json_text.h"
#include "platform/memory_stream.h"
#include "record/log_settings.h"

namespace gorse {
namespace logger {

namespace {

// How long a post waits for the published settings before it sends a plain body. The crash path
// posts too, and must not wait on a settings writer that the crash stopped.
constexpr unsigned long kSettingsWaitMs = 100;

bool collectorTakesGzip() {
    std::shared_ptr<const LogSettings> settings = LogSettings::tryCurrent(kSettingsWaitMs);
    return settings != nullptr && settings->gzipUpload;
}

}  // namespace

HRESULT postToCollector(const std::wstring& url, const std::string& body, AnswerRule rule, ConnectionUse use) {
    std::wstring cutUrl = url;
    if (cutUrl.size() > static_cast<size_t>(kMaxUrlChars)) cutUrl.resize(kMaxUrlChars);
    const size_t length = strnlen(body.c_str(), body.size());
    // The stream counts in int32; a body beyond that cannot be sent and counts as not delivered.
    if (length > static_cast<size_t>(INT32_MAX)) return E_OUTOFMEMORY;

    BodyEncoding encoding = BodyEncoding::Plain;
    std::string packed;
    if (length > 0 && collectorTakesGzip() && gzipPack(body.data(), length, packed)) encoding = BodyEncoding::Gzip;
    const char* wire = encoding == BodyEncoding::Gzip ? packed.data() : body.data();
    const size_t wireLength = encoding == BodyEncoding::Gzip ? packed.size() : length;

    GorseRequest request;
    GorseMemoryStream bodyStream;
    GorseMemoryStream answer;
    if (wireLength > 0 &&
        bodyStream.write(wire, static_cast<int32_t>(wireLength)) != static_cast<int32_t>(wireLength)) {
        return E_OUTOFMEMORY;
    }
    HRESULT result = httpPost(&request, cutUrl.c_str(), bodyStream, answer, use, encoding);
    if (rule == AnswerRule::StatusDecides) return result;
    if (result < 0) return isErrorBodySuccessful(request.errorText) ? S_OK : result;
    return checkBulkResponse(answer.text()) ? S_OK : E_FAIL;
}

// Reads whose values are thrown away, and 200 answers without JSON counting as delivered: kept on purpose: docs/compatibility.md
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

}  // namespace logger
}  // namespace gorse
