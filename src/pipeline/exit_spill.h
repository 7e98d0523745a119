// What is left in memory when the process exits without a flush goes to the failed-log store,
// from DllMain's DLL_PROCESS_DETACH at process exit, and is sent at the next start. By then
// Windows has ended every other thread, perhaps in the middle of a round or holding a lock. What
// the spill needs takes no lock the sender holds: captured calls stay in their threads' capture
// space until absorbed, records stay on the lock-free pending list until their bulk's outcome is
// filed, the bulk on the wire is marked here, the files are written with the file API alone
// (no C runtime stream, whose lock an ended thread may hold), and its memory comes from an arena
// of its own rather than the runtime heap (exit_arena.h). The filter chain's lock is the one
// it only tries: when taken, the spill stores the calls unfiltered rather than lose them. It never
// waits and ends within about five seconds, writing each slice of records as soon as it is built.
#pragma once

#include "pipeline/log_queue.h"

namespace gorse {
namespace logger {

// Marks the bulk a queue is posting right now, from just before the post until its outcome is
// filed; the spill stores it (the collector may have it already: delivery at exit is at least
// once). Sender thread.
class InFlightBulk {
public:
    InFlightBulk(const LogQueueBase& queue, const LogBulk& bulk);
    ~InFlightBulk();
    InFlightBulk(const InFlightBulk&) = delete;
    InFlightBulk& operator=(const InFlightBulk&) = delete;

private:
    int slot_;
};

// The device facts the sender read last, kept for records the spill builds. Sender thread.
void publishFactsForSpill(const DeviceFacts& facts);

// The spill. Only for DLL_PROCESS_DETACH at process exit (other threads already gone); never
// throws.
void spillAtProcessExit();

}  // namespace logger
}  // namespace gorse
