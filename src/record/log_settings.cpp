#include "record/log_settings.h"

#include "platform/snapshot.h"

namespace gorse {
namespace logger {

namespace {

Snapshot<LogSettings>& published() {
    // Never destroyed: other threads may still read settings while the process exits.
    static Snapshot<LogSettings>* instance = new Snapshot<LogSettings>();
    return *instance;
}

}  // namespace

std::shared_ptr<const LogSettings> LogSettings::current() { return published().current(); }

std::shared_ptr<const LogSettings> LogSettings::tryCurrent(unsigned long waitMs) {
    return published().tryCurrent(waitMs);
}

bool LogSettings::isFree() { return published().isFree(); }

void LogSettings::publish(const LogSettings& settings) { published().publish(settings); }

void LogSettings::update(const std::function<void(LogSettings&)>& change) { published().update(change); }

}  // namespace logger
}  // namespace gorse
