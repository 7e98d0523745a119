#include "api/logger_core.h"

#include <GorseLogger.h>

#include <atomic>
#include <string>

#include "api/endpoints.h"
#include "api/public_error.h"
#include "crash/crash_reporter.h"
#include "pipeline/log_queue.h"
#include "pipeline/log_sender.h"
#include "pipeline/remote_settings.h"
#include "pipeline/session_usage.h"
#include "platform/debug_log.h"
#include "platform/module_pin.h"
#include "platform/storage.h"
#include "platform/text_convert.h"
#include "record/identity.h"
#include "record/log_settings.h"

namespace gorse {
namespace logger {
namespace {

std::atomic<bool> g_initializedInProcess{false};

}  // namespace

bool GorseLoggerCore::initializedInProcess() { return g_initializedInProcess.load(); }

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
        setIdentityProject(projectKey, projectVersion, zone, collectorUrl);
        GorseLoggerUsageLogQueue& usage = GorseLoggerUsageLogQueue::getInstance();
        usage.setHostProjectKey(projectKey);
        usage.setProject(usageProjectKey(), projectVersion, zone);

        // The remote settings are fetched by the sender thread before it filters its first
        // record, so initialization never waits on the network. Until they arrive, the cached
        // document (or the defaults) with the configuration's switches is what the crash path
        // and the usage log read; no record is filtered with it.
        LogSettings base = *LogSettings::current();
        base.settingsUrl = settingsUrl;
        base.projectKey = projectKey;
        base.applyGDPR = config->isEnableApplyGDPR();
        base.crashSilenceMode = config->isEnableCrashSilenceMode();
        base.exposeExternalCrashReporterUI = config->isExposeExternalCrashReporterUI();
        LogSettings provisional = base;
        std::string cached = readSettingsFile(projectKey);
        if (!cached.empty()) parseRemoteSettings(provisional, cached);
        LogSettings::publish(provisional);
        GorseLoggerLogSender::getInstance().requestSettingsFetch(base);

        setDebugLogEnabled(readDebugLogSwitch());
    } catch (...) {
        // Out of memory while storing the project data: the logger does not run.
        return false;
    }

    started = true;
    g_initializedInProcess.store(true);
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
