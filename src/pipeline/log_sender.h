// The sender thread. It sleeps while nothing is queued; the first captured call wakes it and
// starts a 10 ms batching window. A round absorbs captured calls in bounded slices (builds and
// filters their records), after each slice moves what exceeds the backlog bounds to the
// failed-log store, then posts one bulk per queue. Spilling and posting alternate, so memory stays
// bounded and delivery runs at the collector's pace however fast the host logs.
//
// A record stays on its queue's pending list until its bulk's outcome is filed (delivered, stored,
// or dropped and counted). Undelivered bulks go to the failed-log store; after a delivery the next
// stored bulk is loaded and posted. A stored bulk whose post fails keeps its file and waits
// (backing off, up to a minute) behind the others; it is deleted only once delivered, or unsent
// when older than kMaxStoredBulkAgeMs (counted).
//
// Before its first round the thread fetches the remote settings that initialization left for it,
// so every record is filtered with them, however long the settings server takes.
//
// Threads: host threads only capture and wake it; flush(), stop() and shutdown() wait for its
// progress with a deadline. Nothing the sender holds is locked across a post.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pipeline/log_queue.h"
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
// Bulk caps of 1,000 records and 1 MiB: departure: docs/compatibility.md
constexpr size_t kMaxBulkRecords = 1000;
constexpr size_t kMaxBulkBytes = 1024 * 1024;
// Captured calls absorbed in one slice; the pending bound is applied after each.
constexpr size_t kAbsorbSliceCalls = 1000;

// The array text of the oldest pending records, as many as the bounds above allow, without
// taking them off the list; "" when nothing is pending. *records receives how many it holds.
// Consumer thread of the queue.
std::string peekBulkBody(const LogQueueBase& queue, size_t* records);
// peekBulkBody, then the records leave the list.
std::string buildBulkBody(LogQueueBase& queue, size_t* records = nullptr);
// One post for a queue: a bulk of the oldest pending records, or when none is pending and a
// stored bulk is due, that one. A failed fresh bulk is stored (or dropped and counted when the
// store is full or its write fails). Sender thread.
void sendPass(LogQueueBase& queue, const std::wstring& url, const BulkPostFunction& post);
// While the queue's pending records exceed the backlog bounds, writes the oldest of them to the
// failed-log store as bulks (dropped and counted when the store is full or the write fails).
// `storedCount`, when given, carries the store's bulk count between calls (-1: not counted yet),
// for a caller that spills many times while it alone writes the store. Sender thread.
void spillBacklog(LogQueueBase& queue, size_t softRecords = kBacklogSoftRecords, size_t softBytes = kBacklogSoftBytes,
                  int32_t* storedCount = nullptr);
// Writes every pending record of the queue to its failed-log store (the end of shutdown). True
// when each was written. Consumer thread of the queue.
bool storeAllPending(LogQueueBase& queue, int32_t* storedCount = nullptr);
// True when the queue's sender state holds a stored bulk loaded for its next post.
bool storedBulkLoaded(const LogQueueBase& queue);
// Forgets the loaded stored bulk and the back-off times of the queue (its files stay).
void resetStoredBulks(const LogQueueBase& queue);
// First delay after a stored bulk's post fails; it doubles with each further failure up to a
// minute. Tests set 0.
void setStoredRetryBaseMs(DWORD ms);

class GorseLoggerLogSender {
public:
    // Made on first use and never destroyed: crash handlers may read it while the process ends.
    static GorseLoggerLogSender& getInstance();
    GorseLoggerLogSender(const GorseLoggerLogSender&) = delete;
    GorseLoggerLogSender& operator=(const GorseLoggerLogSender&) = delete;

    // Sets the collector URL and starts the thread unless one runs (log calls are taken again
    // after a shutdown); waits up to 10 x 50 ms for it to run. False when no thread could be made.
    bool start(const std::string& collectorUrl);
    // Lets the queues drain for up to 2 s, then stops the thread and waits up to 1 s more for it
    // to end; a thread still inside a post then ends by itself once the post returns. Records
    // still queued stay in memory for a later start.
    void stop();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }

    // The settings the thread fetches before its first pass: `base` holds the project, the
    // settings URL and the configuration's switches. Initialization; any thread.
    void requestSettingsFetch(const LogSettings& base);
    // True once no settings fetch is waiting (fetched, or none was asked for).
    bool settingsSettled() const { return !settingsRequested_.load(); }

    // True once every record captured before the call is delivered or written to the
    // failed-log store, and no record taken in was dropped since the previous flush answered;
    // false when timeoutMs passed first or the sender stopped. Never waits longer, whatever the
    // network does.
    bool flush(DWORD timeoutMs);

    // Flushes within timeoutMs, stops the thread and writes whatever is left (captured, pending,
    // the bulk on the wire once its post returns) to the failed-log store. True when every record
    // taken in was delivered or stored. Later log calls are refused and counted; a later flush,
    // stop or shutdown returns at once. The thread is given at least 250 ms to end after the
    // flush; a thread still inside a post then ends (and stores) by itself once the post returns.
    bool shutdown(DWORD timeoutMs);

    // The URL bulks are posted to; any thread.
    std::string collectorUrl() const;
    void setCollectorUrl(const std::string& url);

    // One round for each queue, as the thread runs them. Public so tests can drive a round
    // deterministically while no thread runs.
    void sendPendingLogs();
    void sendPendingUsageLogs();

    // Replaces the post function (tests); null restores postBulkToCollector.
    void setPostFunction(BulkPostFunction post);

private:
    GorseLoggerLogSender();

    static DWORD WINAPI threadMain(LPVOID self);
    DWORD run();
    // One round over both queues; true when work is left that needs no new capture.
    bool runRound();
    // Absorbs captured calls slice by slice, spilling past the bounds after each slice, for at
    // most a bounded time; then the round posts.
    void absorbSlices();
    void fetchSettingsIfRequested();
    // Stores everything left in memory (shutdown's last step). True when all of it was written.
    bool storeEverything();
    // How much of shutdown's deadline to keep for storeEverything, from what is held now.
    ULONGLONG storeShareMs(DWORD timeoutMs) const;
    bool hasWork() const;
    bool idle() const;
    // Records absorbed and out of memory (delivered, stored, filtered or dropped).
    uint64_t finishedCount() const;
    bool nothingHeld() const;
    // The flush answer once its records are through: false when a record taken in was dropped
    // since the previous answer.
    bool noDropsSinceLastAnswer();
    // Waits until every call captured before it is absorbed and out of memory, the sender stops
    // or the deadline passes (or `outOfTime` says so, asked at every wake-up); true in the first
    // case.
    bool waitUntilThrough(ULONGLONG deadline, const std::function<bool()>& outOfTime = nullptr);
    // Waits on the progress condition until `done`, the sender stops or the deadline (or
    // `outOfTime`); true when done.
    bool waitForProgress(ULONGLONG deadline, const std::function<bool()>& done,
                         const std::function<bool()>& outOfTime = nullptr);
    void signalProgress();
    std::wstring collectorUrlWide() const;
    BulkPostFunction postFunction() const;
    // Waits up to waitMs for the thread to end; closes its handle when it did.
    bool joinThread(DWORD waitMs);

    mutable SRWLOCK stateLock_ = SRWLOCK_INIT;  // URL, post function, settings request
    std::string collectorUrl_;
    BulkPostFunction post_;
    LogSettings settingsBase_;
    std::atomic<bool> settingsRequested_{false};

    SRWLOCK threadLock_ = SRWLOCK_INIT;  // start, stop and shutdown, one at a time
    HANDLE thread_ = nullptr;             // guarded by threadLock_

    SRWLOCK progressLock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE progress_ = CONDITION_VARIABLE_INIT;
    std::atomic<bool> running_{false};      // release on change; readers acquire
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> storeOnStop_{false};  // shutdown: the thread stores what is left as it ends
    std::atomic<bool> storedAll_{false};    // ... and says whether every write succeeded
    std::atomic<bool> abandonPost_{false};  // shutdown's share for posting is spent: give up the post
    std::atomic<bool> shutDown_{false};
    std::atomic<int> hurry_{0};             // flushes and stops waiting: skip the batching window
    std::atomic<uint64_t> dropsAnswered_{0};
    HANDLE stopEvent_;                      // manual reset; set while a stop is requested
};

}  // namespace logger
}  // namespace gorse
