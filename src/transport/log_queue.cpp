/*
 * Holds the records waiting to be sent and the project and user identity of a queue, each behind
 * its own lock: a critical section guards the pending list, and a slim reader/writer lock guards
 * the identity so readers can share it. Records enter through enqueueRecord, which counts them,
 * runs the queue's filter chain and hands what passes to appendLoggedRecord. A sender takes them
 * out in batches with takePending and hands an unsent tail back with returnPending, in front of
 * anything logged meanwhile, so order is kept. Two process-wide queues exist, one for logs and one
 * for usage logs.
 */
#include "transport/log_queue.h"

#include <iterator>
#include <utility>

#include "pipeline/delivery_stats.h"
#include "pipeline/flush.h"
#include "transport/win_locks.h"

namespace gorse {
namespace logger {

// The critical section can fail to initialise, so it throws before anything else needs cleanup; if
// createFilters throws, the filters built so far and the critical section are released here,
// because a destructor never runs for a half-built object.
LogQueueBase::LogQueueBase() {
    InitializeSRWLock(&identityLock_);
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

// Only the critical section is deleted; an SRW lock needs no release.
LogQueueBase::~LogQueueBase() { DeleteCriticalSection(&lock); }

void LogQueueBase::appendPending(LogRecord record) {
    CriticalSectionLock guard(&lock);
    pendingRecords.push_back(std::move(record));
}

// Swapping hands out the whole list without copying any record and leaves the queue empty in the
// same locked step.
std::vector<LogRecord> LogQueueBase::takePending() {
    CriticalSectionLock guard(&lock);
    std::vector<LogRecord> out;
    out.swap(pendingRecords);
    return out;
}

// With 5 records pending and maxRecords 3, the first 3 are moved out and the other 2 stay in
// order; with maxRecords 0 and records pending, an empty vector comes back and nothing is removed.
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

// Returned records go before the pending ones: returning [a, b] while [c] is pending leaves [a, b,
// c]. An empty vector returns before the lock is taken.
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

// All three fields change under one exclusive lock, so identity() never sees a key paired with the
// previous version or zone.
void LogQueueBase::setProject(const std::string& projectKey, const std::string& projectVersion, int serviceZone) {
    ExclusiveLock guard(&identityLock_);
    identity_.projectKey = projectKey;
    identity_.projectVersion = projectVersion;
    identity_.serviceZone = serviceZone;
}

std::string LogQueueBase::projectKey() const {
    SharedLock guard(&identityLock_);
    return identity_.projectKey;
}

std::string LogQueueBase::projectVersion() const {
    SharedLock guard(&identityLock_);
    return identity_.projectVersion;
}

int LogQueueBase::serviceZone() const {
    SharedLock guard(&identityLock_);
    return identity_.serviceZone;
}

void LogQueueBase::setUserId(const std::wstring& userId) {
    ExclusiveLock guard(&identityLock_);
    identity_.userId = userId;
}

std::wstring LogQueueBase::userId() const {
    SharedLock guard(&identityLock_);
    return identity_.userId;
}

void LogQueueBase::setUserField(const std::string& key, const std::wstring& value) {
    ExclusiveLock guard(&identityLock_);
    identity_.userFields[key] = value;
}

void LogQueueBase::removeUserField(const std::string& key) {
    ExclusiveLock guard(&identityLock_);
    identity_.userFields.erase(key);
}

void LogQueueBase::clearUserFields() {
    ExclusiveLock guard(&identityLock_);
    identity_.userFields.clear();
}

std::map<std::string, std::wstring> LogQueueBase::userFields() const {
    SharedLock guard(&identityLock_);
    return identity_.userFields;
}

// The whole identity is copied under one shared lock, giving a consistent snapshot rather than
// fields read at different moments.
QueueIdentity LogQueueBase::identity() const {
    SharedLock guard(&identityLock_);
    return identity_;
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

// The record is counted as logged before filtering, so dropped records are counted too; when
// runFilterChain reports a drop, droppedBy is dereferenced and passed to noteFilterDrop.
void enqueueRecord(LogQueueBase& queue, const std::string& logType, LogRecord record) {
    (void)logType;
    noteRecordLogged(queue);
    const std::string* droppedBy = nullptr;
    if (runFilterChain(queue.filters, record, &droppedBy)) return noteFilterDrop(queue, *droppedBy);
    appendLoggedRecord(queue, std::move(record));
}

}  // namespace logger
}  // namespace gorse
