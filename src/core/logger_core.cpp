#include "core/logger_core.h"

#include <GorseLogger.h>

namespace gorse {
namespace logger {

// Nothing is started yet, so there is nothing to drain or join.
GorseLoggerCore::~GorseLoggerCore() = default;

bool GorseLoggerCore::initialize(GorseLoggerConfiguration* config) {
    // Endpoints, settings, the sender thread and the crash module are not wired in yet: report
    // failure rather than pretend the logger runs.
    (void)config;
    (void)sessionLogSent;
    return false;
}

}  // namespace logger
}  // namespace gorse
