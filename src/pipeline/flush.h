// Flush: "every record the host logged before the call has been delivered or stored". Records
// the filter chain accepts for the host's queue are counted under the queue's critical section,
// in the order they enter the pending list; the sender counts records as finished when the fresh
// bulk holding them was delivered, stored or lost. Pending records and fresh bulks leave in FIFO
// order, so "finished >= accepted at the call" means every earlier record is through.
#pragma once

#include <cstdint>

#include "core/types.h"

namespace gorse {
namespace logger {

class LogQueueBase;

// Appends a record that passed the filters to the queue's pending list. For the host's queue it
// also counts the record for flush and keeps it among the recent logs. Any thread; takes the
// queue's critical section. Throws what the append throws (nothing is counted then).
void appendLoggedRecord(LogQueueBase& queue, LogRecord record);

// Sender side: n more records of the host's queue are finished; wakes flush waiters.
void markRecordsFinished(uint64_t n);

// Waits until every record accepted before the call is finished, or the deadline passes. Never
// takes the sender's mutex, so a post in progress cannot hold it past the deadline. Any thread.
bool waitForLoggedRecords(unsigned int timeoutMs);

// Records accepted and finished so far (tests and the debug log).
uint64_t recordsAccepted();
uint64_t recordsFinished();

}  // namespace logger
}  // namespace gorse
