// What is left in memory when the process exits without a flush goes to the failed-log store,
// from DllMain's DLL_PROCESS_DETACH at process exit. By then Windows has ended every other
// thread, perhaps in the middle of a pass or holding a lock; so the spill only uses state it can
// prove whole: the sender marks each queue's pass (and the post inside it) here, and the pending
// list is read only when its critical section can be entered at once.
#pragma once

#include "transport/log_queue.h"

namespace gorse {
namespace logger {

// Held by the sender thread for one pass over a queue (sendPass). While the pass runs, the
// queue's outgoingBulks may be mid-change and the spill leaves them alone; between posting() and
// posted() the list is untouched and the bulk on the wire is kept here as a copy.
class ExitSpillPass {
public:
    explicit ExitSpillPass(LogQueueBase& queue);
    ~ExitSpillPass();
    ExitSpillPass(const ExitSpillPass&) = delete;
    ExitSpillPass& operator=(const ExitSpillPass&) = delete;

    // The bulk is about to be posted; a copy is kept until posted(). Never throws: without the
    // copy the bulk is simply not spilled.
    void posting(const LogBulk& bulk);
    void posted();

private:
    int slot_;
};

// Writes the in-flight bulk, the waiting fresh bulks and the pending records of both queues to
// their failed-log stores, within about two seconds, never waiting for a lock and never throwing.
// Only for DLL_PROCESS_DETACH at process exit (other threads already gone).
void spillAtProcessExit();

}  // namespace logger
}  // namespace gorse
