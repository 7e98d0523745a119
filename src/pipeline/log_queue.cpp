#include "pipeline/log_queue.h"

#include <iterator>
#include <utility>

#include "pipeline/delivery_stats.h"
#include "pipeline/duplicate_filter.h"
#include "platform/device_info.h"
#include "platform/errors.h"
#include "platform/locks.h"
#include "record/log_record.h"
#include "record/log_settings.h"
#include "record/recent_logs.h"

namespace gorse {
namespace logger {
namespace {

size_t recordBytes(const LogRecord& record) {
    size_t bytes = 48;
    for (const auto& field : record) bytes += 64 + field.first.capacity() + field.second.capacity() * sizeof(wchar_t);
    return bytes;
}

}  // namespace

SenderWake::SenderWake() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (event_ == nullptr) throw HResultError(static_cast<long>(HRESULT_FROM_WIN32(GetLastError())));
}

void SenderWake::notify() {
    // A plain load first: while the sender is awake, logging threads share the flag's cache line
    // without writing it.
    if (sleeping_.load(std::memory_order_seq_cst) && sleeping_.exchange(false, std::memory_order_seq_cst)) {
        SetEvent(event_);
    }
}

SenderWake& senderWake() {
    // Never destroyed: host threads may log while the process exits.
    static SenderWake* instance = new SenderWake();
    return *instance;
}

LogQueueBase::LogQueueBase() {
    if (!InitializeCriticalSectionEx(&pendingLock_, 0, 0)) {
        throw HResultError(static_cast<long>(HRESULT_FROM_WIN32(GetLastError())));
    }
    try {
        createFilters(filters_);
    } catch (...) {
        destroyFilters(filters_);
        DeleteCriticalSection(&pendingLock_);
        throw;
    }
}

LogQueueBase::~LogQueueBase() { DeleteCriticalSection(&pendingLock_); }

void LogQueueBase::appendPending(LogRecord record) {
    size_t bytes = recordBytes(record);
    {
        CriticalSectionLock guard(&pendingLock_);
        pending_.push_back(PendingRecord{std::move(record), bytes});
        pendingBytes_ += bytes;
    }
    senderWake().notify();
}

std::vector<LogRecord> LogQueueBase::takePending() { return takePending(static_cast<size_t>(-1)); }

std::vector<LogRecord> LogQueueBase::takePending(size_t maxRecords) {
    absorbBeforeTake();
    std::vector<LogRecord> out;
    CriticalSectionLock guard(&pendingLock_);
    size_t n = std::min(maxRecords, pending_.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        pendingBytes_ -= std::min(pendingBytes_, pending_.front().bytes);
        out.push_back(std::move(pending_.front().record));
        pending_.pop_front();
    }
    if (pending_.empty()) pendingBytes_ = 0;
    return out;
}

void LogQueueBase::returnPending(std::vector<LogRecord> records) {
    if (records.empty()) return;
    std::vector<size_t> sizes;
    sizes.reserve(records.size());
    for (const LogRecord& record : records) sizes.push_back(recordBytes(record));
    CriticalSectionLock guard(&pendingLock_);
    for (size_t i = records.size(); i-- > 0;) {
        pendingBytes_ += sizes[i];
        pending_.push_front(PendingRecord{std::move(records[i]), sizes[i]});
    }
}

size_t LogQueueBase::pendingCount() const {
    CriticalSectionLock guard(&pendingLock_);
    return pending_.size();
}

size_t LogQueueBase::pendingBytes() const {
    CriticalSectionLock guard(&pendingLock_);
    return pendingBytes_;
}

bool LogQueueBase::locksAreFree() const {
    if (!TryEnterCriticalSection(&pendingLock_)) return false;
    LeaveCriticalSection(&pendingLock_);
    if (!TryAcquireSRWLockExclusive(&projectLock_)) return false;
    ReleaseSRWLockExclusive(&projectLock_);
    return true;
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

bool GorseLoggerLogQueue::capture(CapturedLog* node) {
    size_t bytes = node->bytes;
    if (capturedBytes_.fetch_add(bytes, std::memory_order_relaxed) + bytes > kCapturedHardBytes &&
        node->kind != CapturedLog::Kind::Flush) {
        capturedBytes_.fetch_sub(bytes, std::memory_order_relaxed);
        delete node;
        noteMemoryCapDrop(*this, 1);
        return false;
    }
    captured_.push(node);
    senderWake().notify();
    return true;
}

size_t GorseLoggerLogQueue::absorbCaptured() {
    ExclusiveLock guard(&absorbLock_);
    CapturedLog* chain = captured_.takeAll();
    if (chain == nullptr) return 0;
    // One read of the device facts per batch instead of one file-system round trip per record;
    // a replaced or deleted deviceId.db reaches the records of the next batch.
    DeviceFacts facts = readDeviceFacts();
    const bool applyGDPR = LogSettings::current()->applyGDPR;
    size_t count = 0;
    while (chain != nullptr) {
        CapturedLog* node = chain;
        chain = chain->next;
        capturedBytes_.fetch_sub(node->bytes, std::memory_order_relaxed);
        if (node->kind == CapturedLog::Kind::Flush) {
            tickets_.emplace_back(node->ticket, absorbed_);
        } else {
            try {
                absorbOne(*node, facts, applyGDPR);
            } catch (...) {
                // Out of memory while building one record: that record is lost, not the rest.
            }
            ++absorbed_;
            ++count;
        }
        delete node;
    }
    return count;
}

bool GorseLoggerLogQueue::locksAreFree() const {
    if (!LogQueueBase::locksAreFree()) return false;
    if (!TryAcquireSRWLockExclusive(&absorbLock_)) return false;
    ReleaseSRWLockExclusive(&absorbLock_);
    for (const auto& entry : filters()) {
        auto* duplicate = dynamic_cast<const GorseLoggerDuplicateFilter*>(entry.second.get());
        if (duplicate != nullptr && !duplicate->lockIsFree()) return false;
    }
    return true;
}

uint64_t GorseLoggerLogQueue::absorbedCount() const {
    SharedLock guard(&absorbLock_);
    return absorbed_;
}

std::vector<std::pair<std::shared_ptr<FlushTicket>, uint64_t>> GorseLoggerLogQueue::takeTickets() {
    ExclusiveLock guard(&absorbLock_);
    std::vector<std::pair<std::shared_ptr<FlushTicket>, uint64_t>> out;
    out.swap(tickets_);
    return out;
}

void GorseLoggerLogQueue::absorbOne(CapturedLog& node, const DeviceFacts& facts, bool applyGDPR) {
    if (node.kind == CapturedLog::Kind::Record) {
        enqueueRecord(*this, "", std::move(node.record), node.timeSeconds);
        return;
    }
    // The record the call would have built on its own thread: the base fields, the common fields
    // of the identity in force at the call, then the per-call fields (which win over global
    // user fields of the same key).
    LogRecord record;
    if (node.kind == CapturedLog::Kind::Narrow) {
        buildLogRecord(record, "NORMAL", node.level, node.message.narrow());
    } else {
        buildLogRecordW(record, "NORMAL", node.level, node.message.wide());
    }
    static const Identity kNoIdentity;
    const Identity& identity = node.identity ? *node.identity : kNoIdentity;
    addCommonFields(identity, facts, applyGDPR, "NORMAL", record);
    for (const auto& field : node.fields) putUserField(record, field.first, field.second);
    enqueueRecord(*this, "NORMAL", std::move(record), node.timeSeconds);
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

void enqueueRecord(LogQueueBase& queue, const std::string& logType, LogRecord record, int64_t callTimeSeconds) {
    (void)logType;
    noteRecordLogged(queue);
    std::string dropper;
    {
        ScopedRecordTime time(callTimeSeconds);
        dropper = filterThatDrops(queue.filters(), record);
    }
    if (!dropper.empty()) {
        noteFilterDrop(queue, dropper);
        return;
    }
    // The crash path shows the last records that passed the filters, when the host asked for it.
    if (isHostLogQueue(queue)) captureRecentLog(record);
    queue.appendPending(std::move(record));
}

}  // namespace logger
}  // namespace gorse
