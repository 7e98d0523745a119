// Process-wide delivery counters of the host's log queue (the SDK usage queue is not counted), and
// the one debug-log line written when a record is dropped. Counters are atomics: any thread may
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
    uint64_t droppedResendFailed = 0;     // records of stored bulks deleted after their resend failed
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
// A failed bulk met a full store: a fresh one is lost (counted, drop line); a stored one keeps
// its file and counts nowhere.
void noteStoreFullDrop(const LogQueueBase& queue, const std::string& body, bool wasStored);
// A stored bulk failed its resend and its file was deleted; writes the drop line.
void noteResendFailedDrop(const LogQueueBase& queue, const std::string& body);
// A stored bulk file was deleted unread; writes the drop line.
void noteUnreadableStoredBulk(const LogQueueBase& queue);
// Records refused at the call because the captured backlog is full. Any thread; the drop line is
// left to writeDeferredDropLine.
void noteMemoryCapDrop(const LogQueueBase& queue, uint64_t records);
// Writes the drop line a memory-cap drop left due. Sender thread.
void writeDeferredDropLine();

// A consistent-enough copy (each counter read once, not all at one instant).
DeliveryStats snapshotDeliveryStats();
// "logged=.. filtered=[..] delivered=.. ..." as the debug log writes it.
std::string formatDeliveryStats(const DeliveryStats& stats);

}  // namespace logger
}  // namespace gorse
