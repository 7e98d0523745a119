// The two process-wide log queues. Host threads append filtered records to pendingRecords under
// the queue's critical section; the sender thread packs them into bulks (outgoingBulks, guarded
// by the sender's mutex). Lock order: sender mutex, then a queue's critical section, then the
// project lock.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "record/types.h"
#include "pipeline/logger_filter.h"

namespace gorse {
namespace logger {

struct LogBulk {
    std::string body;           // JSON array text that is posted
    int64_t createTime = 0;     // ms since 1970 UTC, one-second resolution
    std::string transactionID;  // UUID; with createTime names the bulk's failed-log file
};

// The project a queue's records belong to; its key also names the queue's failed-log folder.
struct QueueProject {
    std::string projectKey;
    std::string projectVersion;
    int serviceZone = 2;
};

// Shared shape of both queues: the pending list, the outgoing bulks, the filter chain and the
// project data (guarded by a lock of its own).
class LogQueueBase {
public:
    LogQueueBase(const LogQueueBase&) = delete;
    LogQueueBase& operator=(const LogQueueBase&) = delete;

    // Appends under the critical section (no filters).
    void appendPending(LogRecord record);
    // Moves out every pending record under the critical section.
    std::vector<LogRecord> takePending();
    // Moves out at most maxRecords of the oldest pending records.
    std::vector<LogRecord> takePending(size_t maxRecords);
    // Puts records taken earlier back in front of the pending ones, in their order.
    void returnPending(std::vector<LogRecord> records);
    size_t pendingCount();

    void setProject(const std::string& projectKey, const std::string& projectVersion, int serviceZone);
    std::string projectKey() const;
    std::string projectVersion() const;
    int serviceZone() const;


    CRITICAL_SECTION lock;                  // guards pendingRecords
    std::vector<LogRecord> pendingRecords;  // filtered records waiting for the next bulk
    std::deque<LogBulk> outgoingBulks;      // guarded by the sender's mutex
    FilterRegistry filters;

protected:
    LogQueueBase();
    ~LogQueueBase();

private:
    mutable SRWLOCK projectLock_;
    QueueProject project_;
};

class GorseLoggerLogQueue : public LogQueueBase {
public:
    static GorseLoggerLogQueue& getInstance();

private:
    GorseLoggerLogQueue() = default;
};

// The SDK usage log's queue: projectKey() is the usage-log key that names its records and its
// failed-log folder; hostProjectKey() is the application's key.
class GorseLoggerUsageLogQueue : public LogQueueBase {
public:
    static GorseLoggerUsageLogQueue& getInstance();
    void setHostProjectKey(const std::string& key);
    std::string hostProjectKey() const;

private:
    GorseLoggerUsageLogQueue() = default;
    mutable SRWLOCK hostKeyLock_ = SRWLOCK_INIT;
    std::string hostProjectKey_;
};

// Runs the filter chain outside any lock and appends the survivor to the queue's pending records.
void enqueueRecord(LogQueueBase& queue, const std::string& logType, LogRecord record);

}  // namespace logger
}  // namespace gorse
