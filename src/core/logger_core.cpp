#include "core/logger_core.h"

#include <GorseLogger.h>

#include <string>

#include "api/public_error.h"
#include "core/endpoints.h"
#include "core/session_usage.h"
#include "crash/crash_reporter.h"
#include "filter/log_settings.h"
#include "filter/remote_settings.h"
#include "platform/module_pin.h"
#include "transport/log_queue.h"
#include "transport/log_sender.h"
#include "transport/storage.h"
#include "transport/text_convert.h"

namespace gorse {
namespace logger {

GorseLoggerCore::~GorseLoggerCore() {
    // A core that never started the logger must not stop the one another core started: the
    // sender and the crash module are process-wide.
    if (!started) return;
    try {
        GorseLoggerCrashReporter::instance().resetRegistration();
        GorseLoggerLogSender::getInstance().stop();
    } catch (...) {
        // A destructor called from the host's move assignment must not throw.
    }
}

bool GorseLoggerCore::initialize(GorseLoggerConfiguration* config) {
    if (config == nullptr) return false;
    const std::string projectKey = safeText(config->getProjectKey());
    const std::string projectVersion = safeText(config->getProjectVersion());
    const int zone = static_cast<int>(config->getServiceZone());

    if (projectVersion.empty()) {
        reportPublicError(kErrorEmptyProjectSetting, L"ProjectVersion is null or empty string!!",
                          ERROR_INVALID_PARAMETER);
        return false;
    }
    std::string collectorUrl;
    std::string settingsUrl;
    if (!buildServiceUrls(zone, projectKey, collectorUrl, settingsUrl)) {
        reportPublicError(kErrorBadServiceZone, L"ServiceZone is missing!! (serviceZone is a strange value!!",
                          ERROR_INVALID_PARAMETER);
        return false;
    }
    // Nothing outside the configuration has changed up to here, so a failed call may be repeated.

    try {
        GorseLoggerLogQueue::getInstance().setProject(projectKey, projectVersion, zone);
        GorseLoggerUsageLogQueue& usage = GorseLoggerUsageLogQueue::getInstance();
        usage.setHostProjectKey(projectKey);
        usage.setProject(usageProjectKey(), projectVersion, zone);

        // Fetched into a copy and published once together with the configuration's switches, so
        // no filter ever sees the fetched settings with stale switches.
        const bool applyGDPR = config->isEnableApplyGDPR();
        const bool crashSilenceMode = config->isEnableCrashSilenceMode();
        const bool exposeUi = config->isExposeExternalCrashReporterUI();
        LogSettings::update([&](LogSettings& settings) {
            settings.settingsUrl = settingsUrl;
            settings.projectKey = projectKey;
            fetchRemoteSettings(settings);
            settings.applyGDPR = applyGDPR;
            settings.crashSilenceMode = crashSilenceMode;
            settings.exposeExternalCrashReporterUI = exposeUi;
        });

        setDebugLogEnabled(readDebugLogSwitch());
    } catch (...) {
        // Out of memory while storing the project data: the logger does not run.
        return false;
    }

    started = true;
    // From here on every step absorbs its own failure: the logger runs even when one of them
    // does not work (no sender thread, no crash module, no session or usage log).
    pinThisModule();
    try {
        GorseLoggerLogSender::getInstance().start(collectorUrl);
    } catch (...) {
    }
    if (config->isEnableCrashReporter()) {
        try {
            GorseLoggerCrashReporter::instance().start();
        } catch (...) {
        }
        if (!sessionLogSent) {
            try {
                sendSessionLog();
            } catch (...) {
            }
            sessionLogSent = true;
        }
    }
    try {
        sendUsageLogIfNewVersion(GorseLoggerUsageLogQueue::getInstance(), kUsageLogType, kUsageLogBody);
    } catch (...) {
    }
    return true;
}

}  // namespace logger
}  // namespace gorse
