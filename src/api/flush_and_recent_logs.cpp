// The public members that forward to the pipeline and the record layer: GorseLogger::flush (the
// sender's flush) and the configuration's crash recent-logs count (the recent-log ring).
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
