// What is left in memory when the process exits without a flush goes to the failed-log store,
// from DllMain's DLL_PROCESS_DETACH at process exit, and is sent at the next start. By then
// Windows has ended every other thread, perhaps in the middle of a pass or holding a lock; so the
// spill first checks that every lock it would need is free (nobody is left to take one after
// that) and otherwise leaves that part alone. It never waits and ends within about two seconds.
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

// The spill. Only for DLL_PROCESS_DETACH at process exit (other threads already gone); never
// throws.
void spillAtProcessExit();

}  // namespace logger
}  // namespace gorse
