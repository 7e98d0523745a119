#include "filter/remote_settings.h"

#include <memory>

#include "transport/http_client.h"
#include "transport/memory_stream.h"
#include "transport/storage.h"
#include "transport/text_convert.h"

namespace gorse {
namespace logger {

namespace {

// Empty when the project folder cannot be made; the cache is then neither read nor written.
std::string readCachedSettings(const std::string& projectKey) {
    std::wstring folder;
    if (!getProjectFolder(projectKey, folder)) return std::string();
    return readTextFile(folder + L"\\settings.db");
}

}  // namespace

int levelNumberFromName(const std::string& name) {
    static const char* const kNames[] = {"DEBUG", "INFO", "WARN", "ERROR", "FATAL"};
    for (int i = 0; i < 5; ++i) {
        if (name == kNames[i]) return i;
    }
    return 5;
}

bool readEnableFlag(const Json::Value& object, const char* name) { return object[name]["enable"].asBool(); }

bool parseRemoteSettings(LogSettings& settings, const std::string& text) {
    Json::Value root;
    {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        std::string errors;
        try {
            if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
        } catch (const Json::Exception&) {
            // Nesting beyond the reader's stack limit throws rather than failing.
            return false;
        }
    }
    // Filled on a copy, so a document that turns out malformed halfway leaves `settings` whole.
    LogSettings next = settings;
    try {
        const Json::Value& document = root;
        document["status"];
        const Json::Value& result = document["result"];
        next.logEnable = readEnableFlag(result, "log");
        next.sessionEnable = readEnableFlag(result, "session");
        next.crashEnable = readEnableFlag(result, "crash");
        readEnableFlag(result, "networkinsights");

        const Json::Value& filter = result["filter"];
        next.logLevelFilterEnable = readEnableFlag(filter, "logLevelFilter");
        next.logLevel = levelNumberFromName(filter["logLevelFilter"]["logLevel"].asString());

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
    if (httpGet(nullptr, url.c_str(), response) < 0) {
        // Unreachable server, an error answer, a refused redirect, a document over 1 MiB or one
        // not complete by the fetch's 10 s deadline: the last document this project received.
        std::string cached = readCachedSettings(settings.projectKey);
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
