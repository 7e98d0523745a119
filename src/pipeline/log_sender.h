// The sender thread. It sleeps while nothing is queued; the first captured call wakes it and
// starts a 10 ms batching window. A pass absorbs the captured calls (builds and filters their
// records), moves what exceeds the backlog bounds to the failed-log store, and posts bulks to the
// collector, one after another while a backlog remains; undelivered bulks go to the failed-log
// store and come back one at a time after later deliveries.
//
// Before its first pass the thread fetches the remote settings that initialization left for it,
// so every record is filtered with them, however long the settings server takes.
//
// Threads: host threads only capture and wake it; flush() and stop() wait for its progress with
// a deadline. Nothing the sender holds is locked across a post.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/log_queue.h"
#include "platform/threads.h"
#include "record/log_settings.h"
#include "record/types.h"

namespace gorse {
namespace logger {

// Posts one bulk body to the collector URL; an HRESULT, negative when it was not delivered.
using BulkPostFunction = std::function<HRESULT(const std::wstring& url, const std::string& body)>;

// The real post: postToCollector, where any 200 answer counts as delivered.
HRESULT postBulkToCollector(const std::wstring& url, const std::string& body);

// A bulk holds at most this many records and, unless it is a single record, at most this many
// bytes of body. Without a bound a backlog (a fast logger, a slow collector) makes bulks that
// cannot be posted within the time limit; each such post fails and the next bulk only grows.
constexpr size_t kMaxBulkRecords = 1000;
constexpr size_t kMaxBulkBytes = 1024 * 1024;

// Moves the oldest pending records of the queue out, as many as the bounds above allow, and
// returns their array text; "" when nothing was pending. Records beyond the bounds stay pending,
// ahead of newer ones. *records (if given) receives how many the body holds.
std::string buildBulkBody(LogQueueBase& queue, size_t* records = nullptr);
// Appends one new bulk of the oldest pending records to the queue's outgoing bulks; false when
// nothing was pending. Sender thread.
bool makeBulk(LogQueueBase& queue);
// One pass over a queue: makeBulk, then post the front bulk and file its outcome with the
// failed-log store of the queue's project key. Sender thread.
void sendPass(LogQueueBase& queue, const std::wstring& url, const BulkPostFunction& post);
// While the queue's pending records exceed the backlog bounds, writes the oldest of them to the
// failed-log store as bulks (dropped and counted when the store is full). Sender thread.
void spillBacklog(LogQueueBase& queue, size_t softRecords = kBacklogSoftRecords, size_t softBytes = kBacklogSoftBytes);

class GorseLoggerLogSender : public threads::Thread {
public:
    // Made on first use and never destroyed: crash handlers may read it while the process ends.
    static GorseLoggerLogSender& getInstance();

    // Sets the collector URL and starts the thread unless one runs; waits up to 10 x 50 ms for it
    // to run. False when no thread could be created.
    bool start(const std::string& collectorUrl);
    // Lets the queues drain for up to 2 s, then stops the thread and waits up to 1 s more for it
    // to end; a thread still inside a post then ends by itself once the post returns. Records
    // still queued stay in memory for a later start.
    void stop();
    bool isRunning() const { return running_.load(); }

    // The settings the thread fetches before its first pass: `base` holds the project, the
    // settings URL and the configuration's switches. Initialization; any thread.
    void requestSettingsFetch(const LogSettings& base);
    // True once no settings fetch is waiting (fetched, or none was asked for).
    bool settingsSettled() const { return !settingsRequested_.load(); }

    // True once every record captured before the call has been delivered, stored on disk or
    // dropped; false when timeoutMs passed first. Never waits longer, whatever the network does.
    bool flush(DWORD timeoutMs);

    // Flushes within timeoutMs, stops the thread within what is left of it and writes what is
    // still in memory to the failed-log store. True when every record captured before the call
    // was delivered or stored; false at the deadline (a post still hangs), when a record was
    // dropped, or when the store could not be written. The thread is not started again.
    bool shutdown(DWORD timeoutMs);

    // The URL bulks are posted to; any thread.
    std::string collectorUrl() const;
    void setCollectorUrl(const std::string& url);

    // One pass for each queue, as the thread runs them. Public so tests can drive a pass
    // deterministically while no thread runs.
    void sendPendingLogs();
    void sendPendingUsageLogs();

    // Replaces the post function (tests); null restores postBulkToCollector.
    void setPostFunction(BulkPostFunction post);

private:
    GorseLoggerLogSender();
    ~GorseLoggerLogSender() override = default;

    DWORD run() override;
    // One round over both queues; true when work is left that needs no new capture.
    bool runPasses();
    void fetchSettingsIfRequested();
    void answerTickets();
    bool hasWork() const;
    bool idle() const;
    // Waits on the progress condition until `done` or the deadline; true when done.
    bool waitForProgress(ULONGLONG deadline, const std::function<bool()>& done);
    void signalProgress();
    std::wstring collectorUrlWide() const;
    BulkPostFunction postFunction() const;

    mutable SRWLOCK stateLock_ = SRWLOCK_INIT;  // URL, post function, settings request
    std::string collectorUrl_;
    BulkPostFunction post_;
    LogSettings settingsBase_;
    std::atomic<bool> settingsRequested_{false};

    SRWLOCK progressLock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE progress_ = CONDITION_VARIABLE_INIT;
    std::atomic<bool> running_{false};
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> hurry_{false};
    std::atomic<uint64_t> finished_{0};  // absorbed records through, as of the last pass  // a flush or stop waits: skip the batching window
    HANDLE stopEvent_;                // manual reset; set while a stop is requested
    // Flush tickets waiting for their records, with the finished count each needs.
    std::vector<std::pair<std::shared_ptr<FlushTicket>, uint64_t>> tickets_;
};

}  // namespace logger
}  // namespace gorse
