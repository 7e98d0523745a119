// Counts of what happened to the records since the process started: logged, dropped by each
// filter, delivered, stored on disk, resent, dropped by cause, crash reports sent. Any thread;
// each counter is one relaxed atomic, so counting costs no lock.
#pragma once

#include <cstdint>
#include <string>

namespace gorse {
namespace logger {

enum class DropCause { MemoryCap, StoreCap, Unreadable };

struct DeliveryStats {
    uint64_t logged = 0;  // log calls the sender has taken in (refused ones count as memory-cap drops)
    // Dropped by each filter, in the chain's order.
    uint64_t droppedByCrashFilter = 0;
    uint64_t droppedByDuplicateFilter = 0;
    uint64_t droppedByLevelFilter = 0;
    uint64_t droppedByTypeFilter = 0;
    uint64_t droppedByNormalFilter = 0;
    uint64_t droppedBySessionFilter = 0;
    uint64_t delivered = 0;        // records in bulks the collector accepted
    uint64_t storedOnDisk = 0;     // records in bulks written to the failed-log store
    uint64_t resent = 0;           // stored bulks delivered later (bulks, not records)
    uint64_t droppedMemoryCap = 0;  // refused at the call: the in-memory backlog was full
    uint64_t droppedStoreCap = 0;   // lost: the failed-log store was full as well
    uint64_t droppedUnreadable = 0;  // stored bulks that could not be read back
    uint64_t crashReportsSent = 0;
};

DeliveryStats deliveryStats();

void countLogged();
// A filter registered under `filterName` dropped one record.
void countFilterDrop(const std::string& filterName);
void countDelivered(uint64_t records);
void countStored(uint64_t records);
void countResent();
void countCrashReportSent();
// Counts `records` lost for `cause`. The debug log gets one line with all counts, written by
// whoever calls writeDropLine (never the host's logging thread, which must not touch a file).
void countDropped(DropCause cause, uint64_t records);
// Writes the counts to the SDK debug log when drops happened since the last line. Sender thread.
void writeDropLine();
// The counts as one line of text, "logged=… delivered=…".
std::string describeDeliveryStats(const DeliveryStats& stats);

}  // namespace logger
}  // namespace gorse
