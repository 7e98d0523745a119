#include "pipeline/log_sender.h"

#include <algorithm>
#include <map>
#include <utility>

#include "pipeline/delivery_stats.h"
#include "pipeline/exit_spill.h"
#include "pipeline/failed_log_store.h"
#include "pipeline/remote_settings.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/exchange_worker.h"
#include "platform/http_client.h"
#include "platform/locks.h"
#include "platform/text_convert.h"
#include "platform/uuid.h"
#include "record/collector_post.h"

namespace gorse {
namespace logger {
namespace {

constexpr int kStartWaits = 10;
constexpr DWORD kStartWaitMs = 50;
constexpr DWORD kBatchWindowMs = 10;
constexpr DWORD kStopDrainMs = 2000;
constexpr DWORD kStopJoinMs = 1000;
constexpr DWORD kShutdownGraceMs = 250;
// The share of shutdown's deadline kept for storing what is left (a quarter, at most this): the
// flush before it ends early enough for the store to finish within the deadline.
constexpr ULONGLONG kShutdownStoreReserveMs = 5000;
// ... or more when much is held, up to half of the deadline: what storing costs (taking a captured
// call in and writing it: about 15 us a record here, measured) with room to spare.
constexpr ULONGLONG kShutdownStoreBaseMs = 500;
constexpr ULONGLONG kShutdownStoreMicrosPerRecord = 25;
constexpr ULONGLONG kAbsorbRoundMs = 100;   // a round's absorbing and spilling, before it posts
constexpr ULONGLONG kMaxRetryDelayMs = 60000;

int64_t nowMs() { return unixTimeSeconds() * 1000; }

std::atomic<DWORD> g_retryBaseMs{1000};

// What the sender remembers of a queue's stored bulks: the one loaded for the next post, and
// when each bulk that failed again may be tried next. Sender thread only.
struct StoredState {
    bool loaded = false;
    LogBulk bulk;
    struct Backoff {
        int failures = 0;
        ULONGLONG retryAt = 0;
    };
    std::map<std::wstring, Backoff> backoff;  // by file name
};

StoredState& storedState(const LogQueueBase& queue) {
    // Two queues, two entries; never destroyed (the sender may run while the process exits).
    static auto* states = new std::map<const LogQueueBase*, StoredState>();
    return (*states)[&queue];
}

// Loads the first stored bulk that is not backing off.
void loadStoredBulk(LogQueueBase& queue, const std::string& key) {
    StoredState& state = storedState(queue);
    if (state.loaded) return;
    const ULONGLONG now = GetTickCount64();
    // A few tries: an unreadable or expired file is deleted and the next one is taken.
    for (int i = 0; i < 8; ++i) {
        bool unreadable = false;
        bool expired = false;
        const bool loaded = loadNextFailedBulk(
            key,
            [&](const std::wstring& name) {
                auto it = state.backoff.find(name);
                return it != state.backoff.end() && it->second.retryAt > now;
            },
            state.bulk, &unreadable, nowMs(),
            [&](const std::string& body) {
                expired = true;
                noteExpiredStoredDrop(queue, body);
            });
        if (loaded) {
            state.bulk.records = recordsInBulk(state.bulk.body);
            state.loaded = true;
            return;
        }
        if (unreadable) noteUnreadableStoredBulk(queue);
        if (!unreadable && !expired) return;
    }
}

// Files a fresh bulk that was not delivered: stored, or dropped with its cause.
void storeOrDrop(LogQueueBase& queue, const std::string& key, const LogBulk& bulk, int32_t* storedCount) {
    const int32_t count = storedCount != nullptr && *storedCount >= 0 ? *storedCount : countFailedBulks(key);
    if (count >= kMaxFailedBulks) {
        noteStoreFullDrop(queue, bulk.body, false);
        if (storedCount != nullptr) *storedCount = count;
        return;
    }
    if (storeFailedBulk(key, bulk.createTime, bulk.transactionID, bulk.body)) {
        noteBulkStored(queue, bulk.body);
        if (storedCount != nullptr) *storedCount = count + 1;
    } else {
        noteStoreFailedDrop(queue, bulk.body);
        if (storedCount != nullptr) *storedCount = count;
    }
}

LogBulk freshBulk(const LogQueueBase& queue) {
    LogBulk bulk;
    bulk.body = peekBulkBody(queue, &bulk.records);
    bulk.firstPending = queue.pendingFront();
    bulk.createTime = nowMs();
    bulk.transactionID = createUuid();
    return bulk;
}

}  // namespace

HRESULT postBulkToCollector(const std::wstring& url, const std::string& body) {
    return postToCollector(url, body, AnswerRule::StatusDecides, ConnectionUse::Kept);
}

std::string peekBulkBody(const LogQueueBase& queue, size_t* recordCount) {
    size_t used = 0;
    std::string body;
    for (const PendingNode* node = queue.pendingFront(); node != nullptr && used < kMaxBulkRecords;
         node = node->next.load(std::memory_order_acquire)) {
        if (used > 0 && body.size() + node->json.size() + 2 > kMaxBulkBytes) break;
        body += used == 0 ? '[' : ',';
        body += node->json;
        ++used;
    }
    if (used > 0) body += ']';
    if (recordCount != nullptr) *recordCount = used;
    return body;
}

std::string buildBulkBody(LogQueueBase& queue, size_t* recordCount) {
    size_t records = 0;
    std::string body = peekBulkBody(queue, &records);
    queue.popPending(records);
    if (recordCount != nullptr) *recordCount = records;
    return body;
}

bool storedBulkLoaded(const LogQueueBase& queue) { return storedState(queue).loaded; }

void resetStoredBulks(const LogQueueBase& queue) {
    StoredState& state = storedState(queue);
    state.loaded = false;
    state.bulk = LogBulk();
    state.backoff.clear();
}

void setStoredRetryBaseMs(DWORD ms) { g_retryBaseMs.store(ms); }

void sendPass(LogQueueBase& queue, const std::wstring& url, const BulkPostFunction& post) {
    const std::string key = queue.projectKey();
    StoredState& state = storedState(queue);
    LogBulk fresh = freshBulk(queue);
    if (!fresh.body.empty()) {
        HRESULT result = E_FAIL;
        {
            // Marked from before the post until its outcome is filed: the exit spill stores it
            // if the thread is ended in between (delivery at exit is at least once).
            InFlightBulk inFlight(queue, fresh);
            result = post(url, fresh.body);
            if (result >= 0) {
                noteBulkDelivered(queue, fresh.body, false);
            } else {
                noteSendFailed(queue, result, fresh.records);
                storeOrDrop(queue, key, fresh, nullptr);
            }
            queue.popPending(fresh.records);
        }
        // A delivery shows the collector takes records again: one stored bulk comes back.
        if (result >= 0) loadStoredBulk(queue, key);
        return;
    }
    if (!state.loaded) return;
    LogBulk bulk = std::move(state.bulk);
    state.loaded = false;
    const std::wstring name = failedBulkFileName(bulk.createTime, bulk.transactionID);
    HRESULT result = post(url, bulk.body);
    if (result >= 0) {
        deleteFailedBulk(key, bulk.createTime, bulk.transactionID);
        state.backoff.erase(name);
        noteBulkDelivered(queue, bulk.body, true);
        loadStoredBulk(queue, key);
        return;
    }
    // Kept: its file stays, and it waits behind the others, longer after each failure.
    noteSendFailed(queue, result, bulk.records);
    StoredState::Backoff& backoff = state.backoff[name];
    ++backoff.failures;
    const ULONGLONG base = g_retryBaseMs.load();
    const int shift = std::min(backoff.failures - 1, 16);
    backoff.retryAt = GetTickCount64() + std::min<ULONGLONG>(base << shift, kMaxRetryDelayMs);
}

void spillBacklog(LogQueueBase& queue, size_t softRecords, size_t softBytes, int32_t* storedCount) {
    if (queue.pendingCount() <= softRecords && queue.pendingBytes() <= softBytes) return;
    const std::string key = queue.projectKey();
    int32_t ownCount = -1;  // counted once, then followed
    int32_t* count = storedCount != nullptr ? storedCount : &ownCount;
    while (queue.pendingCount() > softRecords || queue.pendingBytes() > softBytes) {
        LogBulk bulk = freshBulk(queue);
        if (bulk.body.empty()) return;
        storeOrDrop(queue, key, bulk, count);
        queue.popPending(bulk.records);
    }
}

bool storeAllPending(LogQueueBase& queue, int32_t* storedCount) {
    const std::string key = queue.projectKey();
    const uint64_t before = recordsDroppedAfterIntake();
    int32_t ownCount = -1;
    int32_t* count = storedCount != nullptr ? storedCount : &ownCount;
    for (;;) {
        LogBulk bulk = freshBulk(queue);
        if (bulk.body.empty()) break;
        storeOrDrop(queue, key, bulk, count);
        queue.popPending(bulk.records);
    }
    return recordsDroppedAfterIntake() == before;
}

GorseLoggerLogSender::GorseLoggerLogSender() : stopEvent_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    if (stopEvent_ == nullptr) throw HResultError(static_cast<long>(HRESULT_FROM_WIN32(GetLastError())));
}

GorseLoggerLogSender& GorseLoggerLogSender::getInstance() {
    static GorseLoggerLogSender* instance = new GorseLoggerLogSender();
    return *instance;
}

std::string GorseLoggerLogSender::collectorUrl() const {
    SharedLock guard(&stateLock_);
    return collectorUrl_;
}

void GorseLoggerLogSender::setCollectorUrl(const std::string& url) {
    ExclusiveLock guard(&stateLock_);
    collectorUrl_ = url;
}

std::wstring GorseLoggerLogSender::collectorUrlWide() const {
    std::wstring url = acpToWide(collectorUrl());
    if (url.size() > static_cast<size_t>(kMaxUrlChars)) url.resize(kMaxUrlChars);
    return url;
}

void GorseLoggerLogSender::setPostFunction(BulkPostFunction post) {
    ExclusiveLock guard(&stateLock_);
    post_ = std::move(post);
}

BulkPostFunction GorseLoggerLogSender::postFunction() const {
    SharedLock guard(&stateLock_);
    return post_ ? post_ : BulkPostFunction(postBulkToCollector);
}

void GorseLoggerLogSender::requestSettingsFetch(const LogSettings& base) {
    {
        ExclusiveLock guard(&stateLock_);
        settingsBase_ = base;
    }
    settingsRequested_.store(true);
    senderWake().notify();
}

void GorseLoggerLogSender::fetchSettingsIfRequested() {
    if (!settingsRequested_.load()) return;
    LogSettings settings;
    {
        SharedLock guard(&stateLock_);
        settings = settingsBase_;
    }
    // The fetch falls back to the cached document and then to the defaults by itself.
    try {
        fetchRemoteSettings(settings);
        LogSettings::publish(settings);
    } catch (...) {
        // Out of memory: the settings published at initialization stay.
    }
    settingsRequested_.store(false);
}

void GorseLoggerLogSender::absorbSlices() {
    GorseLoggerLogQueue& queue = GorseLoggerLogQueue::getInstance();
    const ULONGLONG until = GetTickCount64() + kAbsorbRoundMs;
    for (;;) {
        const size_t absorbed = queue.absorbCaptured(kAbsorbSliceCalls);
        spillBacklog(queue);
        signalProgress();
        // A stop ends the round at the next slice: shutdown stores the rest itself. Once a bulk's
        // worth is pending it goes out; the rest is taken in while it is on the wire.
        if (absorbed < kAbsorbSliceCalls || queue.pendingCount() >= kMaxBulkRecords || GetTickCount64() >= until ||
            stopRequested_.load()) {
            return;
        }
    }
}

namespace {

// While a bulk is on the wire, the sender takes in the next one's records (builds them, runs the
// filters) instead of only waiting: the post and the absorbing overlap, and the next post leaves as
// soon as the answer is in. Nothing is spilled meanwhile (the bulk on the wire is at the front of
// the pending list), so it stops at the backlog's soft bound; the next round's spill applies it.
class AbsorbWhileWaiting : public WaitWork {
public:
    AbsorbWhileWaiting(GorseLoggerLogQueue& queue, const std::atomic<bool>& stop, const std::atomic<bool>& abandon)
        : queue_(queue), stop_(stop), abandon_(abandon) {}
    bool step() override {
        if (stop_.load() || queue_.pendingCount() >= kBacklogSoftRecords || queue_.pendingBytes() >= kBacklogSoftBytes) {
            return false;
        }
        return queue_.absorbCaptured(kWaitSliceCalls) == kWaitSliceCalls;
    }
    // A shutdown out of time for posting: the bulk is stored instead (it may still arrive: at
    // least once, as when its answer is lost).
    bool abandon() override { return abandon_.load(); }

private:
    static constexpr size_t kWaitSliceCalls = 250;  // a few ms of work: the answer is not kept waiting
    GorseLoggerLogQueue& queue_;
    const std::atomic<bool>& stop_;
    const std::atomic<bool>& abandon_;
};

// Only the say on when to stop waiting, for a post with nothing to do beside it.
class AbandonOnRequest : public WaitWork {
public:
    explicit AbandonOnRequest(const std::atomic<bool>& abandon) : abandon_(abandon) {}
    bool step() override { return false; }
    bool abandon() override { return abandon_.load(); }

private:
    const std::atomic<bool>& abandon_;
};

}  // namespace

void GorseLoggerLogSender::sendPendingLogs() {
    absorbSlices();
    GorseLoggerLogQueue& queue = GorseLoggerLogQueue::getInstance();
    AbsorbWhileWaiting absorbing(queue, stopRequested_, abandonPost_);
    ScopedWaitWork whileOnTheWire(&absorbing);
    sendPass(queue, collectorUrlWide(), postFunction());
}

void GorseLoggerLogSender::sendPendingUsageLogs() {
    AbandonOnRequest abandoning(abandonPost_);
    ScopedWaitWork whileOnTheWire(&abandoning);
    sendPass(GorseLoggerUsageLogQueue::getInstance(), collectorUrlWide(), postFunction());
}

bool GorseLoggerLogSender::runRound() {
    fetchSettingsIfRequested();
    // An exception leaving the thread procedure would end the host process; a round that fails
    // (out of memory, a JSON error) is skipped and the next one tries again.
    try {
        sendPendingLogs();
    } catch (...) {
    }
    try {
        sendPendingUsageLogs();
    } catch (...) {
    }
    try {
        writeDeferredDropLine();
    } catch (...) {
    }
    signalProgress();
    GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    GorseLoggerUsageLogQueue& usage = GorseLoggerUsageLogQueue::getInstance();
    return logs.hasCaptured() || logs.pendingCount() > 0 || usage.pendingCount() > 0 || storedBulkLoaded(logs) ||
           storedBulkLoaded(usage);
}

bool GorseLoggerLogSender::storeEverything() {
    GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    GorseLoggerUsageLogQueue& usage = GorseLoggerUsageLogQueue::getInstance();
    const uint64_t dropsBefore = recordsDroppedAfterIntake();
    bool ok = true;
    try {
        // Slice by slice, each full bulk stored as it forms: memory stays within the backlog's
        // bound while the capture space is emptied. The store's bulks are counted once: only
        // this thread writes there now, and a count per slice listed the folder hundreds of
        // times for a large backlog.
        int32_t storedCount = -1;
        while (logs.absorbCaptured(kAbsorbSliceCalls) > 0) {
            spillBacklog(logs, kMaxBulkRecords - 1, kMaxBulkBytes, &storedCount);
        }
        ok = storeAllPending(logs, &storedCount) && ok;
        ok = storeAllPending(usage) && ok;
        // A loaded stored bulk is on disk already.
        resetStoredBulks(logs);
        resetStoredBulks(usage);
    } catch (...) {
        ok = false;
    }
    return ok && recordsDroppedAfterIntake() == dropsBefore && nothingHeld();
}

ULONGLONG GorseLoggerLogSender::storeShareMs(DWORD timeoutMs) const {
    const GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    const uint64_t held = capturedCount() + logs.pendingCount();
    const ULONGLONG needed = kShutdownStoreBaseMs + held * kShutdownStoreMicrosPerRecord / 1000;
    const ULONGLONG least = std::min<ULONGLONG>(timeoutMs / 4, kShutdownStoreReserveMs);
    return std::min<ULONGLONG>(std::max(needed, least), timeoutMs / 2);
}

bool GorseLoggerLogSender::hasWork() const {
    const GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    const GorseLoggerUsageLogQueue& usage = GorseLoggerUsageLogQueue::getInstance();
    // seq_cst loads: the second half of the wake handshake (SenderWake::sleep).
    return stopRequested_.load(std::memory_order_seq_cst) || settingsRequested_.load(std::memory_order_seq_cst) ||
           logs.hasCaptured() || logs.pendingCount() > 0 || usage.pendingCount() > 0;
}

bool GorseLoggerLogSender::idle() const {
    const GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    const GorseLoggerUsageLogQueue& usage = GorseLoggerUsageLogQueue::getInstance();
    return !logs.hasCaptured() && logs.pendingCount() == 0 && usage.pendingCount() == 0;
}

uint64_t GorseLoggerLogSender::finishedCount() const {
    const GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    // Absorbed first, pending after: records absorbed in between only make the figure smaller,
    // so it never claims more than is finished. Pending records (the bulk on the wire included)
    // leave the list only once their outcome is filed.
    const uint64_t absorbed = logs.absorbedCount();
    const uint64_t pending = logs.pendingCount();
    return absorbed > pending ? absorbed - pending : 0;
}

bool GorseLoggerLogSender::nothingHeld() const {
    const GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    return !logs.hasCaptured() && logs.pendingCount() == 0 &&
           GorseLoggerUsageLogQueue::getInstance().pendingCount() == 0;
}

bool GorseLoggerLogSender::noDropsSinceLastAnswer() {
    const uint64_t drops = recordsDroppedAfterIntake();
    return dropsAnswered_.exchange(drops) == drops;
}

void GorseLoggerLogSender::signalProgress() {
    ExclusiveLock guard(&progressLock_);
    WakeAllConditionVariable(&progress_);
}

bool GorseLoggerLogSender::waitForProgress(ULONGLONG deadline, const std::function<bool()>& done,
                                           const std::function<bool()>& outOfTime) {
    ExclusiveLock guard(&progressLock_);
    for (;;) {
        if (done()) return true;
        if (!running_.load(std::memory_order_acquire)) return done();
        ULONGLONG now = GetTickCount64();
        if (now >= deadline || (outOfTime && outOfTime())) return false;
        // Bounded slices: a wake-up lost between the check and the sleep costs at most one slice.
        DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 50));
        SleepConditionVariableSRW(&progress_, &progressLock_, slice, 0);
    }
}

DWORD WINAPI GorseLoggerLogSender::threadMain(LPVOID self) { return static_cast<GorseLoggerLogSender*>(self)->run(); }

DWORD GorseLoggerLogSender::run() {
    running_.store(true, std::memory_order_release);
    signalProgress();
    SenderWake& wake = senderWake();
    while (!stopRequested_.load()) {
        if (runRound()) continue;  // a backlog: the next bulk goes at the collector's pace
        if (stopRequested_.load()) break;
        // Idle: nothing wakes the thread but new work.
        wake.countSleep();
        wake.sleep(INFINITE, [this] { return hasWork(); });
        if (stopRequested_.load()) break;
        // The first record starts the batching window, so a burst leaves in one bulk.
        if (hurry_.load() == 0) WaitForSingleObject(stopEvent_, kBatchWindowMs);
    }
    if (storeOnStop_.load()) storedAll_.store(storeEverything());
    running_.store(false, std::memory_order_release);
    signalProgress();
    return 0;
}

bool GorseLoggerLogSender::joinThread(DWORD waitMs) {
    if (thread_ == nullptr) return true;
    if (WaitForSingleObject(thread_, waitMs) != WAIT_OBJECT_0) return false;
    CloseHandle(thread_);
    thread_ = nullptr;
    return true;
}

bool GorseLoggerLogSender::start(const std::string& url) {
    setCollectorUrl(url);
    bool ok = true;
    {
        ExclusiveLock guard(&threadLock_);
        // The thread of an earlier stop has ended: release it before making a new one.
        joinThread(0);
        shutDown_.store(false);
        openCapture();
        stopRequested_.store(false);
        storeOnStop_.store(false);
        abandonPost_.store(false);
        ResetEvent(stopEvent_);
        if (thread_ == nullptr) {
            thread_ = CreateThread(nullptr, 0, &GorseLoggerLogSender::threadMain, this, 0, nullptr);
            ok = thread_ != nullptr;
        } else {
            // A thread that a bounded stop left inside a post carries on instead of ending.
            senderWake().notify();
        }
    }
    ULONGLONG deadline = GetTickCount64() + kStartWaits * kStartWaitMs;
    if (ok) {
        ExclusiveLock guard(&progressLock_);
        while (!running_.load(std::memory_order_acquire) && GetTickCount64() < deadline) {
            SleepConditionVariableSRW(&progress_, &progressLock_, kStartWaitMs, 0);
        }
    }
    return ok;
}

void GorseLoggerLogSender::stop() {
    ExclusiveLock guard(&threadLock_);
    if (thread_ == nullptr) return;
    if (running_.load(std::memory_order_acquire)) {
        hurry_.fetch_add(1);
        senderWake().notify();
        waitForProgress(GetTickCount64() + kStopDrainMs, [this] { return idle(); });
        hurry_.fetch_sub(1);
    }
    stopRequested_.store(true);
    SetEvent(stopEvent_);
    senderWake().notify();
    // Joined only when it ended within the bound; otherwise it ends after its post by itself.
    joinThread(kStopJoinMs);
}

// Bounded waits (flush, stop): departure: docs/compatibility.md
bool GorseLoggerLogSender::flush(DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    // Without a sender nothing can leave: the answer is what memory holds now.
    if (shutDown_.load() || !running_.load(std::memory_order_acquire)) {
        return nothingHeld() && noDropsSinceLastAnswer();
    }
    const bool through = waitUntilThrough(deadline);
    return through && noDropsSinceLastAnswer();
}

bool GorseLoggerLogSender::waitUntilThrough(ULONGLONG deadline, const std::function<bool()>& outOfTime) {
    const GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    // Every ring's position now: the calls taken in before this flush.
    CaptureMark mark;
    try {
        mark = markCaptured();
    } catch (...) {
        return false;
    }
    uint64_t target = 0;
    bool targetKnown = false;
    auto done = [&] {
        if (!targetKnown) {
            if (!absorbedPast(mark)) return false;
            // Every marked call is absorbed (absorbed_ grows before a ring's consumed count is
            // published); later calls absorbed meanwhile only make the target larger.
            target = logs.absorbedCount();
            targetKnown = true;
        }
        return finishedCount() >= target;
    };
    if (done()) return true;
    if (!running_.load(std::memory_order_acquire)) return false;
    hurry_.fetch_add(1);
    senderWake().notify();
    const bool through = waitForProgress(deadline, done, outOfTime);
    hurry_.fetch_sub(1);
    return through;
}

bool GorseLoggerLogSender::shutdown(DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    if (shutDown_.exchange(true)) return nothingHeld() && noDropsSinceLastAnswer();
    // Drops already answered by a flush are not this call's; later ones are.
    const uint64_t dropsBefore = dropsAnswered_.load();
    // From here on log calls are refused (and counted); what was taken in is flushed or stored.
    closeCapture();
    // Flushed until the store's share of the deadline is left (it follows what is still held);
    // a post still on the wire then is given up and its bulk stored with the rest.
    waitUntilThrough(deadline, [&] { return GetTickCount64() + storeShareMs(timeoutMs) >= deadline; });
    abandonPost_.store(true);
    bool stored = false;
    {
        ExclusiveLock guard(&threadLock_);
        if (thread_ == nullptr) {
            // No thread (never started, or stopped): what is in memory is stored from here.
            stored = storeEverything();
        } else {
            storedAll_.store(false);
            storeOnStop_.store(true);
            stopRequested_.store(true);
            SetEvent(stopEvent_);
            senderWake().notify();
            const ULONGLONG now = GetTickCount64();
            const DWORD wait =
                static_cast<DWORD>(std::max<ULONGLONG>(deadline > now ? deadline - now : 0, kShutdownGraceMs));
            // Still inside a post: it stores what is left once that returns; not all is safe yet.
            if (!joinThread(wait)) return false;
            stored = storedAll_.load();
        }
    }
    const uint64_t drops = recordsDroppedAfterIntake();
    dropsAnswered_.store(drops);
    return stored && nothingHeld() && drops == dropsBefore;
}

}  // namespace logger
}  // namespace gorse
