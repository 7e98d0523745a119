// The sender thread: about every 10 ms it packs each queue's pending records into a bulk and
// posts the oldest waiting bulk of each queue to the collector; undelivered bulks go to the
// failed-log store and come back one at a time after later deliveries.
//
// Locks: the sender's Mutex guards both queues' outgoingBulks, the failed-log folders, the flags
// and the thread record, and is held for a whole pass. A queue's critical section is taken
// inside it (never the other way round) only to move the pending records out.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "record/types.h"
#include "pipeline/log_queue.h"
#include "platform/threads.h"

namespace gorse {
namespace logger {

// Posts one bulk body to the collector URL; an HRESULT, negative when it was not delivered.
using BulkPostFunction = std::function<HRESULT(const std::wstring& url, const std::string& body)>;

// The real post: httpPost over HTTPS, and checkBulkResponse on a 200 answer (whose verdict does
// not change the outcome: a 200 counts as delivered).
HRESULT postBulkToCollector(const std::wstring& url, const std::string& body);

// A bulk holds at most this many records and, unless it is a single record, at most this many
// bytes of body. Without a bound a backlog (a fast logger, a slow collector) makes bulks that
// cannot be posted within the time limit; each such post fails and the next bulk only grows.
constexpr size_t kMaxBulkRecords = 1000;
constexpr size_t kMaxBulkBytes = 1024 * 1024;

// Moves the oldest pending records of the queue out, as many as the bounds above allow, and
// returns their array text; "" when nothing was pending. Records beyond the bounds stay pending,
// ahead of newer ones.
std::string buildBulkBody(LogQueueBase& queue);
// Appends one new bulk of the oldest pending records to outgoingBulks; false when nothing was
// pending. Sender mutex held.
bool makeBulk(LogQueueBase& queue);
// One pass over a queue: makeBulk, then post the front bulk and file its outcome with the
// failed-log store of the queue's project key. Sender mutex held.
void sendPass(LogQueueBase& queue, const std::wstring& url, const BulkPostFunction& post);

class GorseLoggerLogSender : public threads::Thread {
public:
    // Made on first use and never destroyed: crash handlers may read it while the process ends.
    static GorseLoggerLogSender& getInstance();

    // Sets the collector URL and starts the thread unless one exists; waits up to 10 x 50 ms for
    // it to run. False when no thread could be created.
    bool start(const std::string& collectorUrl);
    // Lets both queues drain (up to 20 x 100 ms each while bulks or records wait), stops the
    // thread and joins it. Bulks and records still queued afterwards stay in memory.
    void stop();
    bool isRunning();

    // The URL bulks and crash reports are posted to; any thread.
    std::string collectorUrl() const;
    void setCollectorUrl(const std::string& url);

    // One pass for each queue; run() calls them with the mutex held. Public so tests can drive a
    // pass deterministically while no thread runs.
    void sendPendingLogs();
    void sendPendingUsageLogs();

    // Replaces the post function (tests); null restores postBulkToCollector.
    void setPostFunction(BulkPostFunction post);

private:
    GorseLoggerLogSender() = default;
    ~GorseLoggerLogSender() override = default;

    DWORD run() override;
    // One pass over the queue with the mutex held (taken here; the Win32 mutex is recursive).
    void sendPending(LogQueueBase& queue);
    // A pass that absorbs every exception: nothing may end the thread but a stop.
    void runPasses();
    std::wstring collectorUrlWide() const;

    mutable SRWLOCK urlLock_ = SRWLOCK_INIT;
    std::string collectorUrl_;
    BulkPostFunction post_;
};

}  // namespace logger
}  // namespace gorse
