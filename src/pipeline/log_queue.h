// The two process-wide log queues.
//
// GorseLoggerLogQueue: host threads push captured calls (see capture.h) without a lock; the
// sender thread absorbs them (builds each record, runs the filter chain) into the pending list.
// GorseLoggerUsageLogQueue: initialization appends the usage record, built and unfiltered.
//
// Both queues' pending lists are guarded by the queue's own lock, held only to append or to move
// records out (never while building, filtering or serialising). Outgoing bulks belong to the
// sender thread alone. Lock order: a queue's pending lock, then its project lock.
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
#include "platform/device_info.h"
#include "record/types.h"

namespace gorse {
namespace logger {

struct LogBulk {
    std::string body;           // JSON array text that is posted
    int64_t createTime = 0;     // ms since 1970 UTC, one-second resolution
    std::string transactionID;  // UUID; with createTime names the bulk's failed-log file
    size_t records = 0;         // how many records the body holds (0: read back from the store)
};

// The project a queue's records belong to; its key also names the queue's failed-log folder.
struct QueueProject {
    std::string projectKey;
    std::string projectVersion;
    int serviceZone = 2;
};

// Wakes the sender thread when work arrives while it sleeps. The sender announces its sleep,
// re-checks for work, then waits; a producer that finds it asleep signals once.
class SenderWake {
public:
    SenderWake();
    // Any thread, after making work visible. Costs a system call only when the sender sleeps.
    void notify();
    // Sender thread: sleeps up to timeoutMs (INFINITE allowed) unless hasWork() is true after the
    // sleep was announced. True when woken by notify().
    template <typename HasWork>
    bool sleep(DWORD timeoutMs, HasWork hasWork) {
        sleeping_.store(true, std::memory_order_seq_cst);
        if (hasWork()) {
            sleeping_.store(false, std::memory_order_seq_cst);
            return true;
        }
        DWORD result = WaitForSingleObject(event_, timeoutMs);
        sleeping_.store(false, std::memory_order_seq_cst);
        return result == WAIT_OBJECT_0;
    }
    // Counts how often the sender actually waited (for the benchmark's idle figure).
    uint64_t sleeps() const { return sleeps_.load(std::memory_order_relaxed); }
    void countSleep() { sleeps_.fetch_add(1, std::memory_order_relaxed); }

private:
    std::atomic<bool> sleeping_{false};
    std::atomic<uint64_t> sleeps_{0};
    HANDLE event_;  // auto-reset
};

SenderWake& senderWake();

// Shared shape of both queues: the pending list, the outgoing bulks, the filter chain and the
// project data.
class LogQueueBase {
public:
    LogQueueBase(const LogQueueBase&) = delete;
    LogQueueBase& operator=(const LogQueueBase&) = delete;

    // Appends a finished record (no filters) and wakes the sender.
    void appendPending(LogRecord record);
    // Moves out every pending record.
    std::vector<LogRecord> takePending();
    // Moves out at most maxRecords of the oldest pending records; the cost does not grow with
    // what stays behind.
    std::vector<LogRecord> takePending(size_t maxRecords);
    // Puts records taken earlier back in front of the pending ones, in their order.
    void returnPending(std::vector<LogRecord> records);
    size_t pendingCount() const;
    // Bytes the pending records hold, as counted for the backlog cap.
    size_t pendingBytes() const;

    void setProject(const std::string& projectKey, const std::string& projectVersion, int serviceZone);
    std::string projectKey() const;
    std::string projectVersion() const;
    int serviceZone() const;

    // True when no thread holds the queue's locks (its pending list, its project data and, for
    // the log queue, the absorbing and the duplicate filter's list). For the exit spill.
    virtual bool locksAreFree() const;

    // Sender thread only (or a test while no sender runs).
    std::deque<LogBulk>& outgoingBulks() { return outgoing_; }
    const FilterRegistry& filters() const { return filters_; }

protected:
    LogQueueBase();
    virtual ~LogQueueBase();
    // Called by takePending before it takes: the log queue absorbs captured calls first.
    virtual void absorbBeforeTake() {}

private:
    mutable CRITICAL_SECTION pendingLock_;
    struct PendingRecord {
        LogRecord record;
        size_t bytes;  // counted once, when the record arrives, outside the lock
    };
    std::deque<PendingRecord> pending_;  // filtered records waiting for the next bulk
    size_t pendingBytes_ = 0;
    std::deque<LogBulk> outgoing_;
    FilterRegistry filters_;
    mutable SRWLOCK projectLock_ = SRWLOCK_INIT;
    QueueProject project_;
};

class GorseLoggerLogQueue : public LogQueueBase {
public:
    static GorseLoggerLogQueue& getInstance();

    // Host threads: hands a captured call to the sender; the node belongs to the queue afterwards.
    // False (node freed, call counted as dropped) when the captured backlog is at its hard cap.
    bool capture(CapturedLog* node);
    bool hasCaptured() const { return !captured_.empty(); }
    size_t capturedBytes() const { return capturedBytes_.load(std::memory_order_relaxed); }

    // Builds the record of every captured call in arrival order (device facts and the GDPR switch
    // read once for the whole batch), runs the filter chain on it and appends the survivors to the pending list.
    // One thread at a time: the sender, or takePending's caller. Returns the calls absorbed.
    size_t absorbCaptured();
    // Records absorbed so far (filtered ones included).
    uint64_t absorbedCount() const;
    // Flush tickets absorbed so far, each with the absorbed count it waits for; moved out.
    std::vector<std::pair<std::shared_ptr<FlushTicket>, uint64_t>> takeTickets();

    bool locksAreFree() const override;

protected:
    void absorbBeforeTake() override { absorbCaptured(); }

private:
    GorseLoggerLogQueue() = default;
    void absorbOne(CapturedLog& node, const DeviceFacts& facts, bool applyGDPR);

    CaptureList captured_;
    std::atomic<size_t> capturedBytes_{0};
    mutable SRWLOCK absorbLock_ = SRWLOCK_INIT;  // guards the members below
    uint64_t absorbed_ = 0;
    std::vector<std::pair<std::shared_ptr<FlushTicket>, uint64_t>> tickets_;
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

// Runs the filter chain and appends the survivor to the queue's pending records. `callTimeSeconds`
// is when the record was logged (the duplicate filter judges by it); 0 means now.
void enqueueRecord(LogQueueBase& queue, const std::string& logType, LogRecord record, int64_t callTimeSeconds = 0);

// Backlog bounds. Past the soft bounds the sender writes the oldest pending records to the
// failed-log store as bulks instead of keeping them in memory; past the hard bound (calls
// captured but not yet absorbed, while the sender is busy with a post) a log call is refused
// and counted as dropped for the memory cap.
constexpr size_t kBacklogSoftRecords = 100000;
constexpr size_t kBacklogSoftBytes = 64u * 1024 * 1024;
constexpr size_t kCapturedHardBytes = 256u * 1024 * 1024;

}  // namespace logger
}  // namespace gorse
