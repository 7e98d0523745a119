#include "filter/log_settings.h"

#include <mutex>

namespace gorse {
namespace logger {

namespace {

struct SettingsHolder {
    // Guards `snapshot` only for the pointer copy or swap; never held while building settings.
    std::mutex publishLock;
    // Serializes writers across their copy-modify-publish.
    std::mutex writerLock;
    std::shared_ptr<const LogSettings> snapshot = std::make_shared<const LogSettings>();
};

SettingsHolder& holder() {
    // Never destroyed: host threads may still read settings while the process exits.
    static SettingsHolder* instance = new SettingsHolder();
    return *instance;
}

void publishLocked(SettingsHolder& h, std::shared_ptr<const LogSettings> next) {
    std::lock_guard<std::mutex> lock(h.publishLock);
    h.snapshot.swap(next);
    // The old snapshot is released after the lock, when `next` goes out of scope.
}

}  // namespace

std::shared_ptr<const LogSettings> LogSettings::current() {
    SettingsHolder& h = holder();
    std::lock_guard<std::mutex> lock(h.publishLock);
    return h.snapshot;
}

void LogSettings::publish(const LogSettings& settings) {
    SettingsHolder& h = holder();
    std::lock_guard<std::mutex> writer(h.writerLock);
    publishLocked(h, std::make_shared<const LogSettings>(settings));
}

void LogSettings::update(const std::function<void(LogSettings&)>& change) {
    SettingsHolder& h = holder();
    std::lock_guard<std::mutex> writer(h.writerLock);
    LogSettings next = *current();
    if (change) change(next);
    publishLocked(h, std::make_shared<const LogSettings>(std::move(next)));
}

LogSettings logSettings() { return *LogSettings::current(); }

void setLogSettingsProject(const std::string& projectKey, const std::string& settingsUrl) {
    LogSettings::update([&](LogSettings& s) {
        s.projectKey = projectKey;
        s.settingsUrl = settingsUrl;
    });
}

void setApplyGDPR(bool enabled) {
    LogSettings::update([&](LogSettings& s) { s.applyGDPR = enabled; });
}

void setCrashSilenceMode(bool enabled) {
    LogSettings::update([&](LogSettings& s) { s.crashSilenceMode = enabled; });
}

void setExposeExternalCrashReporterUI(bool enabled) {
    LogSettings::update([&](LogSettings& s) { s.exposeExternalCrashReporterUI = enabled; });
}

}  // namespace logger
}  // namespace gorse
