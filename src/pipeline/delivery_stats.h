// Process-wide delivery counters of the host's log queue (the SDK usage queue is not counted), and
// the debug-log lines of failed sends and drops (capacity losses summed, one line a minute at most). Counters are atomics: any thread may
// note an event, any thread may take a snapshot. Records are counted, except stored bulks that
// cannot be read back, whose record count is unknown: those count as files.
#pragma once

#include <cstdint>
#include <string>

namespace gorse {
namespace logger {

class LogQueueBase;

// The six filters in the order GorseLoggerFilter registers them; indexes into filteredBy.
enum DeliveryFilter {
    kFilterLogType = 0,
    kFilterLogLevel,
    kFilterDuplicate,
    kFilterSession,
    kFilterNormal,
    kFilterCrash,
    kFilterCount
};

struct DeliveryStats {
    uint64_t logged = 0;                  // records handed to the filter chain
    uint64_t filteredBy[kFilterCount] = {};  // records a filter dropped, by filter
    uint64_t delivered = 0;               // records of fresh bulks the collector accepted
    uint64_t stored = 0;                  // records of fresh bulks written to the failed-log store
    uint64_t resent = 0;                  // records of stored bulks the collector accepted
    uint64_t droppedMemoryCap = 0;        // records dropped because the in-memory backlog was full
    uint64_t droppedStoreCap = 0;         // records of fresh bulks lost because the store was full
    uint64_t droppedUnreadable = 0;       // stored bulk files deleted because they could not be read
    uint64_t droppedResendFailed = 0;     // records of stored bulks deleted unsent: older than kMaxStoredBulkAgeMs
    uint64_t droppedStoreFailed = 0;      // records whose failed-log store write failed (no folder, disk full)
    uint64_t droppedClosed = 0;           // log calls refused after shutdown
    uint64_t crashReportsSent = 0;        // filled by the caller from the crash path's own count
};

// True for the host's log queue: the only queue these counters (and flush) follow.
bool isHostLogQueue(const LogQueueBase& queue);
// Records in a bulk body: one line feed ends each record's JSON text.
uint64_t recordsInBulk(const std::string& body);

// One record entered the queue's filter chain.
void noteRecordLogged(const LogQueueBase& queue);
// The filter of that registry name dropped a record (an unknown name counts nowhere); writes the
// drop line.
void noteFilterDrop(const LogQueueBase& queue, const std::string& filterName);
// A posted bulk was accepted: `resent` when it came from the store.
void noteBulkDelivered(const LogQueueBase& queue, const std::string& body, bool resent);
// A fresh bulk was written to the store.
void noteBulkStored(const LogQueueBase& queue, const std::string& body);
// A failed bulk met a full store: a fresh one is lost (counted, in the capacity summary line); a
// stored one keeps its file and counts nowhere.
void noteStoreFullDrop(const LogQueueBase& queue, const std::string& body, bool wasStored);
// A bulk could not be written to the store: its records are lost; writes the drop line.
void noteStoreFailedDrop(const LogQueueBase& queue, const std::string& body);
// A stored bulk older than the store keeps was deleted unsent; writes the drop line.
void noteExpiredStoredDrop(const LogQueueBase& queue, const std::string& body);
// A post failed (its bulk is stored or kept); writes one line.
void noteSendFailed(const LogQueueBase& queue, long result, size_t records);
// A log call refused because the logger was shut down. Any thread.
void noteClosedDrop();
// Records lost after they were taken in (store full, store write failed, expired): a flush
// compares it before and after.
uint64_t recordsDroppedAfterIntake();
// A stored bulk file was deleted unread; writes the drop line.
void noteUnreadableStoredBulk(const LogQueueBase& queue);
// Records refused at the call because the capture budget is spent. Any thread; the line is left
// to writeDeferredDropLine.
void noteMemoryCapDrop(const LogQueueBase& queue, uint64_t records);
// Writes the summary line of records lost to capacity (memory budget, full store), at most one a
// minute. Sender thread.
void writeDeferredDropLine();

// A consistent-enough copy (each counter read once, not all at one instant).
DeliveryStats snapshotDeliveryStats();
// "logged=.. filtered=[..] delivered=.. ..." as the debug log writes it.
std::string formatDeliveryStats(const DeliveryStats& stats);

}  // namespace logger
}  // namespace gorse
