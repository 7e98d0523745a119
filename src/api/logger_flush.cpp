// GorseLogger::flush and the recent-logs setting of the configuration: thin members over the
// pipeline's flush and recent-log ring.
#include <GorseLogger.h>

#include "pipeline/flush.h"
#include "pipeline/recent_logs.h"

namespace gorse {
namespace logger {

bool GorseLogger::flush(unsigned int timeoutMs) { return waitForLoggedRecords(timeoutMs); }

void GorseLoggerConfiguration::setCrashRecentLogs(int count) { setRecentLogCapacity(count); }

int GorseLoggerConfiguration::getCrashRecentLogs() { return recentLogCapacity(); }

}  // namespace logger
}  // namespace gorse
