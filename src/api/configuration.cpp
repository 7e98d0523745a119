#include <GorseLogger.h>

#include <json/json.h>

#include <cstring>
#include <map>
#include <string>

#include "platform/files.h"
#include "platform/host_executable.h"
#include "platform/json_text.h"
#include "platform/storage.h"
#include "platform/text_convert.h"

namespace gorse {
namespace logger {

constexpr size_t kConfigTextSize = 256;

class GorseLoggerConfigurationData {
public:
    char projectVersion[kConfigTextSize] = {};
    char projectKey[kConfigTextSize] = {};
    bool enableCrashReporter = true;
    bool crashSilenceMode = true;
    bool exposeExternalCrashReporterUI = false;
    bool applyGDPR = false;
    _GORSE_SERVICE_ZONE serviceZone = GORSE_SERVICE_ZONE_REAL;
    std::map<_GORSE_LANGUAGE_TYPE, std::wstring> crashReporterMessages;
};

namespace {

// Longer texts are cut to the 255 characters the buffer holds; a null text reads as empty.
void copyBounded(char (&buffer)[kConfigTextSize], const char* text) {
    size_t length = text != nullptr ? strnlen(text, kConfigTextSize - 1) : 0;
    if (length > 0) std::memcpy(buffer, text, length);
    buffer[length] = '\0';
}

// A moved-from configuration has no data; using it again gets the defaults instead of a crash.
GorseLoggerConfigurationData& dataOf(GorseLoggerConfigurationData*& data) {
    if (data == nullptr) data = new GorseLoggerConfigurationData();
    return *data;
}

// The message file the external crash reporter reads: one JSON line with "EN" and "KR" in the
// ANSI code page. The text must reach the reporter byte for byte, hence the writer that copies
// bytes of 0x80 and above unescaped.
void writeCrashReporterMessageFile(const std::string& projectKey,
                                   const std::map<_GORSE_LANGUAGE_TYPE, std::wstring>& messages) {
    Json::Value root;
    for (const auto& entry : messages) {
        if (entry.first == GORSE_LANGUAGE_TYPE_EN) {
            root["EN"] = wideToAcp(entry.second);
        } else if (entry.first == GORSE_LANGUAGE_TYPE_KR) {
            root["KR"] = wideToAcp(entry.second);
        }
    }
    std::string text = writeCompactJson(root);
    std::wstring path;
    // Without the project folder nothing is written: a path on top of an empty folder would land
    // beside whatever the current folder happens to be.
    if (!getProjectFilePath(projectKey, ProjectFile::CrashReporterMessage, path)) return;
    writeTextFile(path, text);
}

}  // namespace

GorseLoggerConfiguration::GorseLoggerConfiguration() : data(new GorseLoggerConfigurationData()) {}

GorseLoggerConfiguration::~GorseLoggerConfiguration() { delete data; }

GorseLoggerConfiguration::GorseLoggerConfiguration(GorseLoggerConfiguration&& other) noexcept : data(other.data) {
    other.data = nullptr;
}

GorseLoggerConfiguration& GorseLoggerConfiguration::operator=(GorseLoggerConfiguration&& other) noexcept {
    if (this != &other) {
        delete data;
        data = other.data;
        other.data = nullptr;
    }
    return *this;
}

GorseLoggerConfiguration* GorseLoggerConfiguration::GetInstance() {
    static GorseLoggerConfiguration instance;
    return &instance;
}

void GorseLoggerConfiguration::setProjectKey(const char* key) { copyBounded(dataOf(data).projectKey, key); }

const char* GorseLoggerConfiguration::getProjectKey() { return dataOf(data).projectKey; }

void GorseLoggerConfiguration::setProjectVersion(const char* version) {
    copyBounded(dataOf(data).projectVersion, version);
}

const char* GorseLoggerConfiguration::getProjectVersion() {
    GorseLoggerConfigurationData& d = dataOf(data);
    if (d.projectVersion[0] == '\0') copyBounded(d.projectVersion, executableFileVersion().c_str());
    return d.projectVersion;
}

void GorseLoggerConfiguration::setServiceZone(_GORSE_SERVICE_ZONE zone) { dataOf(data).serviceZone = zone; }

_GORSE_SERVICE_ZONE GorseLoggerConfiguration::getServiceZone() { return dataOf(data).serviceZone; }

void GorseLoggerConfiguration::enableCrashReporter(bool enable) { dataOf(data).enableCrashReporter = enable; }

bool GorseLoggerConfiguration::enableCrashReporter() { return dataOf(data).enableCrashReporter; }

bool GorseLoggerConfiguration::isEnableCrashReporter() { return dataOf(data).enableCrashReporter; }

void GorseLoggerConfiguration::enableCrashSilenceMode(bool enable) { dataOf(data).crashSilenceMode = enable; }

bool GorseLoggerConfiguration::enableCrashSilenceMode() { return dataOf(data).crashSilenceMode; }

bool GorseLoggerConfiguration::isEnableCrashSilenceMode() { return dataOf(data).crashSilenceMode; }

void GorseLoggerConfiguration::enableApplyGDPR(bool enable) { dataOf(data).applyGDPR = enable; }

bool GorseLoggerConfiguration::enableApplyGDPR() { return dataOf(data).applyGDPR; }

bool GorseLoggerConfiguration::isEnableApplyGDPR() { return dataOf(data).applyGDPR; }

void GorseLoggerConfiguration::exposeExternalCrashReporterUI(bool expose) {
    dataOf(data).exposeExternalCrashReporterUI = expose;
}

bool GorseLoggerConfiguration::isExposeExternalCrashReporterUI() { return dataOf(data).exposeExternalCrashReporterUI; }

void GorseLoggerConfiguration::setExternalCrashReporterMessage(_GORSE_LANGUAGE_TYPE language, const wchar_t* message) {
    GorseLoggerConfigurationData& d = dataOf(data);
    d.crashReporterMessages[language] = safeText(message);
    writeCrashReporterMessageFile(d.projectKey, d.crashReporterMessages);
}

}  // namespace logger
}  // namespace gorse
