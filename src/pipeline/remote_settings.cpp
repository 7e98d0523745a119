#include "pipeline/remote_settings.h"

#include "platform/http_client.h"
#include "platform/json_text.h"
#include "platform/memory_stream.h"
#include "platform/storage.h"
#include "platform/text_convert.h"
#include "record/log_record.h"

namespace gorse {
namespace logger {

bool readEnableFlag(const Json::Value& object, const char* name) { return object[name]["enable"].asBool(); }

bool parseRemoteSettings(LogSettings& settings, const std::string& text) {
    Json::Value root;
    if (!parseJson(text, root)) return false;
    // Filled on a copy, so a document that turns out malformed halfway leaves `settings` whole.
    LogSettings next = settings;
    try {
        const Json::Value& document = root;
        // "status" is not read: servers send it as a number or a text, and neither ever changed
        // what the document does. A root that is not an object throws on the first lookup.
        const Json::Value& result = document["result"];
        next.logEnable = readEnableFlag(result, "log");
        next.sessionEnable = readEnableFlag(result, "session");
        next.crashEnable = readEnableFlag(result, "crash");
        // Not used; read so that a wrong type refuses the document (kept on purpose:
        // docs/compatibility.md).
        readEnableFlag(result, "networkinsights");
        next.gzipUpload = readEnableFlag(result, "gzipUpload");

        const Json::Value& filter = result["filter"];
        next.logLevelFilterEnable = readEnableFlag(filter, "logLevelFilter");
        next.logLevel = levelFromName(filter["logLevelFilter"]["logLevel"].asString());

        next.logTypeFilterEnable = readEnableFlag(filter, "logTypeFilter");
        const Json::Value& types = filter["logTypeFilter"]["logType"];
        if (types.isArray()) {
            for (Json::ArrayIndex i = 0; i < types.size(); ++i) next.logTypes.push_back(types[i].asString());
        }

        next.logDuplicateFilterEnable = readEnableFlag(filter, "logDuplicateFilter");
        next.expiredTime = filter["logDuplicateFilter"]["expiredTime"].asInt64();
    } catch (const Json::Exception&) {
        return false;
    }
    settings = std::move(next);
    return true;
}

void fetchRemoteSettings(LogSettings& settings) {
    std::wstring url = acpToWide(settings.settingsUrl);
    GorseMemoryStream response;
    // On the sender's kept connection when the settings and the collector share a host.
    if (httpGet(nullptr, url.c_str(), response, ConnectionUse::Kept) < 0) {
        // Unreachable server, an error answer, a refused redirect, a document over 1 MiB or one
        // not complete by the fetch's 10 s deadline: the last document this project received.
        std::string cached = readSettingsFile(settings.projectKey);
        if (!cached.empty()) parseRemoteSettings(settings, cached);
        return;
    }
    std::string body = response.text();
    // Cached before parsing and whatever it holds; a failed write goes unnoticed.
    writeSettingsFile(settings.projectKey, body);
    parseRemoteSettings(settings, body);
}

void fetchRemoteSettings() {
    LogSettings::update([](LogSettings& settings) { fetchRemoteSettings(settings); });
}

}  // namespace logger
}  // namespace gorse
