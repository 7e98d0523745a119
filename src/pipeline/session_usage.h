// The library's own two logs at initialization: the session log (one per process, on the host's
// project, through the filter chain) and the SDK usage log (once per application version per
// project key, production zone only, on the usage queue without filters). Both run on the thread
// that initializes.
#pragma once

#include <string>

#include "record/types.h"
#include "pipeline/log_queue.h"

namespace gorse {
namespace logger {

// The project key under which the library reports its own usage (build setting
// GORSE_USAGE_PROJECT_KEY).
const char* usageProjectKey();
// The usage log's log type and body as initialization passes them.
extern const char kUsageLogType[];
extern const char kUsageLogBody[];

// Builds the "SESSION" record with the common fields and captures it for the log queue.
void sendSessionLog();

// Sends the usage log unless "appversion.db" of the application's project already holds the
// application version.
void sendUsageLogIfNewVersion(GorseLoggerUsageLogQueue& queue, const std::string& logType, const std::string& body);
// Writes the queue's application version into "appversion.db" (outcome not examined) unless the
// file already holds exactly that version. True when the version was new, that is when the usage
// log is due: the file is updated before the log is sent, whether or not it is delivered.
bool recordNewAppVersion(GorseLoggerUsageLogQueue& queue);
// Appends the usage record to the usage queue; nothing outside the production zone.
void sendUsageLog(GorseLoggerUsageLogQueue& queue, const std::string& logType, const std::string& body);
// Writes the usage fields ("projectName" to "countryCode") into the record.
void addUsageFields(const GorseLoggerUsageLogQueue& queue, LogRecord& record);

}  // namespace logger
}  // namespace gorse
