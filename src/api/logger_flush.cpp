// GorseLogger::flush and the recent-logs setting of the configuration: thin members over the
// sender's flush and the recent-log ring.
#include <GorseLogger.h>

#include "pipeline/log_sender.h"
#include "record/recent_logs.h"

namespace gorse {
namespace logger {

bool GorseLogger::flush(unsigned int timeoutMs) { return GorseLoggerLogSender::getInstance().flush(timeoutMs); }

void GorseLoggerConfiguration::setCrashRecentLogs(int count) { setRecentLogCapacity(count); }

int GorseLoggerConfiguration::getCrashRecentLogs() { return recentLogCapacity(); }

}  // namespace logger
}  // namespace gorse
