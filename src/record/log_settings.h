// The process-wide log settings: switches and filter parameters from the settings server, plus
// three switches copied from the configuration at initialization.
//
// Readers (the filters, record building, crash delivery) take an immutable
// snapshot and read it without a lock:
//
//     std::shared_ptr<const LogSettings> settings = LogSettings::current();
//     if (!settings->logEnable) return true;  // drop
//
// Hold the pointer for as long as one decision needs a consistent view; call current() again
// for the next one. Writers (initialization, the settings fetch) build a complete new object and publish it in one
// step, so a reader sees either the old or the new settings, never a mix of both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gorse {
namespace logger {

struct LogSettings {
    bool logEnable = true;
    bool sessionEnable = true;
    bool crashEnable = true;
    bool logLevelFilterEnable = false;
    bool logTypeFilterEnable = false;
    bool logDuplicateFilterEnable = false;
    int32_t logLevel = 2;  // level number, 0 DEBUG .. 4 FATAL, 5 NONE
    std::vector<std::string> logTypes;
    int64_t expiredTime = 2;  // seconds
    std::string projectKey;
    std::string settingsUrl;
    bool crashSilenceMode = true;
    bool exposeExternalCrashReporterUI = false;
    bool applyGDPR = false;
    // The collector takes request bodies with "Content-Encoding: gzip" (the settings document's
    // "gzipUpload"."enable"; false when the document does not say).
    bool gzipUpload = false;

    // The published snapshot; never null. Any thread, no lock held afterwards.
    static std::shared_ptr<const LogSettings> current();
    // The crash path's read: gives up (null) after about waitMs instead of waiting without limit.
    static std::shared_ptr<const LogSettings> tryCurrent(unsigned long waitMs);
    // True when no thread holds the snapshot's locks (the exit spill checks before it reads).
    static bool isFree();
    // Replaces the published snapshot with a copy of `settings`.
    static void publish(const LogSettings& settings);
    // Copies the published snapshot, lets `change` edit the copy and publishes it. Writers are
    // serialized, so two updates never lose each other's changes; readers are not blocked while
    // `change` runs (it may take as long as a network fetch).
    static void update(const std::function<void(LogSettings&)>& change);
};

}  // namespace logger
}  // namespace gorse
