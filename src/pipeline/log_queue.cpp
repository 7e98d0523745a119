#include "pipeline/log_queue.h"
#include "platform/errors.h"

#include <iterator>
#include <utility>

#include "platform/locks.h"

namespace gorse {
namespace logger {

LogQueueBase::LogQueueBase() {
    InitializeSRWLock(&projectLock_);
    if (!InitializeCriticalSectionEx(&lock, 0, 0)) {
        throw HResultError(static_cast<long>(HRESULT_FROM_WIN32(GetLastError())));
    }
    try {
        createFilters(filters);
    } catch (...) {
        destroyFilters(filters);
        DeleteCriticalSection(&lock);
        throw;
    }
}

LogQueueBase::~LogQueueBase() { DeleteCriticalSection(&lock); }

void LogQueueBase::appendPending(LogRecord record) {
    CriticalSectionLock guard(&lock);
    pendingRecords.push_back(std::move(record));
}

std::vector<LogRecord> LogQueueBase::takePending() {
    CriticalSectionLock guard(&lock);
    std::vector<LogRecord> out;
    out.swap(pendingRecords);
    return out;
}

std::vector<LogRecord> LogQueueBase::takePending(size_t maxRecords) {
    CriticalSectionLock guard(&lock);
    if (pendingRecords.size() <= maxRecords) {
        std::vector<LogRecord> out;
        out.swap(pendingRecords);
        return out;
    }
    auto end = pendingRecords.begin() + static_cast<std::ptrdiff_t>(maxRecords);
    std::vector<LogRecord> out(std::make_move_iterator(pendingRecords.begin()), std::make_move_iterator(end));
    pendingRecords.erase(pendingRecords.begin(), end);
    return out;
}

void LogQueueBase::returnPending(std::vector<LogRecord> records) {
    if (records.empty()) return;
    CriticalSectionLock guard(&lock);
    records.insert(records.end(), std::make_move_iterator(pendingRecords.begin()),
                   std::make_move_iterator(pendingRecords.end()));
    pendingRecords.swap(records);
}

size_t LogQueueBase::pendingCount() {
    CriticalSectionLock guard(&lock);
    return pendingRecords.size();
}

void LogQueueBase::setProject(const std::string& projectKey, const std::string& projectVersion, int serviceZone) {
    ExclusiveLock guard(&projectLock_);
    project_.projectKey = projectKey;
    project_.projectVersion = projectVersion;
    project_.serviceZone = serviceZone;
}

std::string LogQueueBase::projectKey() const {
    SharedLock guard(&projectLock_);
    return project_.projectKey;
}

std::string LogQueueBase::projectVersion() const {
    SharedLock guard(&projectLock_);
    return project_.projectVersion;
}

int LogQueueBase::serviceZone() const {
    SharedLock guard(&projectLock_);
    return project_.serviceZone;
}

GorseLoggerLogQueue& GorseLoggerLogQueue::getInstance() {
    // Never destroyed: the sender thread may still use the queue while the process exits.
    static GorseLoggerLogQueue* instance = new GorseLoggerLogQueue();
    return *instance;
}

GorseLoggerUsageLogQueue& GorseLoggerUsageLogQueue::getInstance() {
    static GorseLoggerUsageLogQueue* instance = new GorseLoggerUsageLogQueue();
    return *instance;
}

void GorseLoggerUsageLogQueue::setHostProjectKey(const std::string& key) {
    ExclusiveLock guard(&hostKeyLock_);
    hostProjectKey_ = key;
}

std::string GorseLoggerUsageLogQueue::hostProjectKey() const {
    SharedLock guard(&hostKeyLock_);
    return hostProjectKey_;
}

void enqueueRecord(LogQueueBase& queue, const std::string& logType, LogRecord record) {
    (void)logType;
    if (runFilterChain(queue.filters, record)) return;
    queue.appendPending(std::move(record));
}

}  // namespace logger
}  // namespace gorse
