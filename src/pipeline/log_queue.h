// The two process-wide log queues.
//
// GorseLoggerLogQueue: host threads capture calls into their own capture space (capture.h)
// without a lock; the sender thread absorbs them (builds each record, runs the filter chain) into
// the pending list, slice by slice. GorseLoggerUsageLogQueue: initialization appends the usage
// record, built and unfiltered.
//
// The pending lists take no lock (PendingList); only the project data has one.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pipeline/capture.h"
#include "pipeline/logger_filter.h"
#include "pipeline/sender_wake.h"
#include "platform/device_info.h"
#include "record/types.h"

namespace gorse {
namespace logger {

struct LogBulk {
    std::string body;           // JSON array text that is posted
    int64_t createTime = 0;     // ms since 1970 UTC, one-second resolution
    std::string transactionID;  // UUID; with createTime names the bulk's failed-log file
    size_t records = 0;         // how many records the body holds
    bool stored = false;        // read back from the failed-log store
    // A fresh bulk: its first record on the pending list, where its records stay until the
    // bulk's outcome is filed.
    const struct PendingNode* firstPending = nullptr;
};

// The project a queue's records belong to; its key also names the queue's failed-log folder.
struct QueueProject {
    std::string projectKey;
    std::string projectVersion;
    int serviceZone = 2;
};

// One filtered record waiting in memory, as the JSON text it is posted as.
struct PendingNode {
    std::atomic<PendingNode*> next{nullptr};
    std::string json;
    size_t bytes = 0;  // what the node holds, for the backlog bound
};

// Records waiting for a bulk: many producers, one consumer (the sender), no lock. A record stays
// on the list until its bulk's outcome is filed (delivered, stored or dropped), so the exit spill
// finds everything the sender had not finished by walking from the front, whatever the sender
// was doing when it was ended.
class PendingList {
public:
    PendingList() = default;
    PendingList(const PendingList&) = delete;
    PendingList& operator=(const PendingList&) = delete;

    // Any thread.
    void push(PendingNode* node);
    // Consumer: the oldest node, or null. The nodes after it follow `next`.
    PendingNode* front() const;
    // Consumer: removes the oldest node and returns its text (empty when none).
    bool pop(std::string& json);
    size_t count() const { return count_.load(std::memory_order_acquire); }
    size_t bytes() const { return bytes_.load(std::memory_order_acquire); }

private:
    PendingNode stub_;
    // The consumed node before the front (a sentinel); written by the consumer only.
    std::atomic<PendingNode*> head_{&stub_};
    std::atomic<PendingNode*> tail_{&stub_};
    std::atomic<size_t> count_{0};
    std::atomic<size_t> bytes_{0};
};

// Shared shape of both queues: the pending records, the filter chain and the project data.
class LogQueueBase {
public:
    LogQueueBase(const LogQueueBase&) = delete;
    LogQueueBase& operator=(const LogQueueBase&) = delete;

    // Appends a finished record (no filters) as its JSON text and wakes the sender. Any thread.
    void appendPending(const LogRecord& record);
    // Appends a record's JSON text; false when out of memory. Any thread.
    bool appendPendingJson(std::string json);
    // Moves out every pending record (or at most maxRecords of the oldest), read back from their
    // JSON. Consumer only: tests, and the sender's own thread.
    std::vector<LogRecord> takePending();
    std::vector<LogRecord> takePending(size_t maxRecords);
    // Consumer: drops the `count` oldest pending records (their bulk's outcome is filed).
    void popPending(size_t count);
    PendingNode* pendingFront() const { return pending_.front(); }
    size_t pendingCount() const { return pending_.count(); }
    // Bytes the pending records hold, as counted for the backlog bound.
    size_t pendingBytes() const { return pending_.bytes(); }

    void setProject(const std::string& projectKey, const std::string& projectVersion, int serviceZone);
    std::string projectKey() const;
    std::string projectVersion() const;
    int serviceZone() const;

    // True when no thread holds the queue's locks (its project data and, for the log queue, the
    // duplicate filter's list). For the exit spill.
    virtual bool locksAreFree() const;

    const FilterRegistry& filters() const { return filters_; }

protected:
    LogQueueBase();
    virtual ~LogQueueBase();
    // Called by takePending before it takes: the log queue absorbs captured calls first.
    virtual void absorbBeforeTake() {}

private:
    PendingList pending_;
    FilterRegistry filters_;
    mutable SRWLOCK projectLock_ = SRWLOCK_INIT;
    QueueProject project_;
};

class GorseLoggerLogQueue : public LogQueueBase {
public:
    static GorseLoggerLogQueue& getInstance();

    bool hasCaptured() const { return gorse::logger::hasCaptured(); }

    // Builds the record of up to maxCalls captured calls (device facts and the GDPR switch read
    // once for the slice), runs the filter chain on each and appends the survivors to the
    // pending records. One thread at a time: the sender, or a test while none runs. Returns the
    // calls absorbed.
    size_t absorbCaptured(size_t maxCalls = static_cast<size_t>(-1));
    // Calls absorbed so far (filtered ones included).
    uint64_t absorbedCount() const { return absorbed_.load(std::memory_order_acquire); }

    bool locksAreFree() const override;

    // Builds one captured call's record as the sender would (filters, then the pending list);
    // the exit spill's way through captured calls. `filter` false skips the filter chain (its
    // lock may belong to a thread that no longer exists).
    void absorbSlot(const CaptureSlot& slot, const DeviceFacts& facts, bool applyGDPR, bool filter);

protected:
    void absorbBeforeTake() override { absorbCaptured(); }

private:
    GorseLoggerLogQueue() = default;

    std::atomic<uint64_t> absorbed_{0};  // written by the absorbing thread, read by flush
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

// Runs the filter chain and appends the survivor to the queue's pending records (the filters read
// the record's own "logType"). `callTimeSeconds` is when the record was logged (the duplicate
// filter judges by it); 0 means now.
void enqueueRecord(LogQueueBase& queue, LogRecord record, int64_t callTimeSeconds = 0);

// Backlog bounds. Past them the sender writes the oldest pending records to the failed-log store
// as bulks instead of keeping them in memory. Calls captured and not yet absorbed have their own
// budget (capture.h): past it a log call is refused and counted as dropped for the memory cap.
constexpr size_t kBacklogSoftRecords = 100000;
constexpr size_t kBacklogSoftBytes = 64u * 1024 * 1024;

}  // namespace logger
}  // namespace gorse
