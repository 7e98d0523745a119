#include "pipeline/log_queue.h"

#include <iterator>
#include <new>
#include <utility>

#include "pipeline/delivery_stats.h"
#include "pipeline/duplicate_filter.h"
#include "pipeline/exit_spill.h"
#include "platform/device_info.h"
#include "platform/locks.h"
#include "record/log_record.h"
#include "record/log_settings.h"
#include "record/recent_logs.h"
#include "record/record_json.h"

namespace gorse {
namespace logger {
namespace {

size_t nodeBytes(const std::string& json) { return sizeof(PendingNode) + json.capacity(); }

}  // namespace

void PendingList::push(PendingNode* node) {
    node->next.store(nullptr, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(node->bytes, std::memory_order_relaxed);
    // acq_rel exchange, then a release link: the consumer that follows `next` (acquire) sees the
    // node's text. Between the two steps the list ends early for the consumer; it sees the node
    // on its next look.
    PendingNode* previous = tail_.exchange(node, std::memory_order_acq_rel);
    previous->next.store(node, std::memory_order_release);
}

PendingNode* PendingList::front() const {
    return head_.load(std::memory_order_relaxed)->next.load(std::memory_order_acquire);
}

bool PendingList::pop(std::string& json) {
    PendingNode* head = head_.load(std::memory_order_relaxed);
    PendingNode* next = head->next.load(std::memory_order_acquire);
    if (next == nullptr) return false;
    json.swap(next->json);
    count_.fetch_sub(1, std::memory_order_relaxed);
    bytes_.fetch_sub(next->bytes, std::memory_order_relaxed);
    // `next` becomes the sentinel; the old one is freed (never the built-in stub).
    head_.store(next, std::memory_order_release);
    if (head != &stub_) delete head;
    return true;
}

LogQueueBase::LogQueueBase() { createFilters(filters_); }

LogQueueBase::~LogQueueBase() {
    std::string ignored;
    while (pending_.pop(ignored)) {
    }
}

bool LogQueueBase::appendPendingJson(std::string json) {
    PendingNode* node = new (std::nothrow) PendingNode();
    if (node == nullptr) return false;
    node->json.swap(json);
    node->bytes = nodeBytes(node->json);
    pending_.push(node);
    senderWake().notify();
    return true;
}

void LogQueueBase::appendPending(const LogRecord& record) { appendPendingJson(recordToJson(record)); }

std::vector<LogRecord> LogQueueBase::takePending() { return takePending(static_cast<size_t>(-1)); }

std::vector<LogRecord> LogQueueBase::takePending(size_t maxRecords) {
    absorbBeforeTake();
    std::vector<LogRecord> out;
    std::string json;
    while (out.size() < maxRecords && pending_.pop(json)) {
        LogRecord record;
        recordFromJson(json, record);
        out.push_back(std::move(record));
    }
    return out;
}

void LogQueueBase::popPending(size_t count) {
    std::string json;
    for (size_t i = 0; i < count && pending_.pop(json); ++i) {
    }
}

bool LogQueueBase::locksAreFree() const {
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

size_t GorseLoggerLogQueue::absorbCaptured(size_t maxCalls) {
    if (!hasCaptured()) return 0;
    // One read of the device facts per slice instead of one file-system round trip per record;
    // a replaced or deleted deviceId.db reaches the records of the next slice.
    DeviceFacts facts = readDeviceFacts();
    publishFactsForSpill(facts);
    const bool applyGDPR = LogSettings::current()->applyGDPR;
    return consumeCaptured(maxCalls, [&](const CaptureSlot& slot) {
        try {
            absorbSlot(slot, facts, applyGDPR, true);
        } catch (...) {
            // Out of memory while building one record: that record is lost, not the rest.
        }
        absorbed_.fetch_add(1, std::memory_order_release);
    });
}

bool GorseLoggerLogQueue::locksAreFree() const {
    if (!LogQueueBase::locksAreFree()) return false;
    for (const auto& entry : filters()) {
        auto* duplicate = dynamic_cast<const GorseLoggerDuplicateFilter*>(entry.second.get());
        if (duplicate != nullptr && !duplicate->lockIsFree()) return false;
    }
    return true;
}

void GorseLoggerLogQueue::absorbSlot(const CaptureSlot& slot, const DeviceFacts& facts, bool applyGDPR, bool filter) {
    LogRecord record;
    if (slot.kind == CaptureSlot::Record) {
        if (slot.record() == nullptr) return;
        record = std::move(*slot.record());
    } else {
        // The record the call would have built on its own thread: the base fields, the common
        // fields of the identity in force at the call, then the per-call fields (which win over
        // global user fields of the same key).
        if (slot.kind == CaptureSlot::Narrow) {
            buildLogRecord(record, "NORMAL", slot.level, slot.narrow());
        } else {
            buildLogRecordW(record, "NORMAL", slot.level, slot.wide());
        }
        static const Identity kNoIdentity;
        const Identity& identity = slot.identity != nullptr ? *slot.identity : kNoIdentity;
        if (identity.projectKey.empty()) {
            // Logged before initialization: the record carries the project initialization
            // accepted, which the queue holds by the time anything is absorbed.
            Identity withProject = identity;
            withProject.projectKey = projectKey();
            withProject.projectVersion = projectVersion();
            withProject.serviceZone = serviceZone();
            addCommonFields(withProject, facts, applyGDPR, "NORMAL", record);
        } else {
            addCommonFields(identity, facts, applyGDPR, "NORMAL", record);
        }
        if (const auto* fields = slot.fields()) {
            for (const auto& field : *fields) putUserField(record, field.first, field.second);
        }
    }
    if (filter) {
        enqueueRecord(*this, std::move(record), slot.timeSeconds);
    } else {
        noteRecordLogged(*this);
        appendPendingJson(recordToJson(record));
    }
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

void enqueueRecord(LogQueueBase& queue, LogRecord record, int64_t callTimeSeconds) {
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
    queue.appendPending(record);
}

}  // namespace logger
}  // namespace gorse
