#include "pipeline/log_sender.h"

#include <iterator>
#include <utility>

#include "pipeline/delivery_stats.h"
#include "pipeline/exit_spill.h"
#include "pipeline/failed_log_store.h"
#include "pipeline/remote_settings.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/locks.h"
#include "platform/storage.h"
#include "platform/text_convert.h"
#include "platform/uuid.h"
#include "record/collector_post.h"
#include "record/record_json.h"

namespace gorse {
namespace logger {
namespace {

constexpr int kStartWaits = 10;
constexpr DWORD kStartWaitMs = 50;
constexpr DWORD kBatchWindowMs = 10;
constexpr DWORD kStopDrainMs = 2000;
constexpr DWORD kStopJoinMs = 1000;

int64_t nowMs() { return unixTimeSeconds() * 1000; }

// Whether a file can be made in the project's failed-log folder now: the store's writes report
// nothing back, so a shutdown that counted records as stored checks the folder itself.
bool failedLogStoreWritable(const std::string& key) {
    std::wstring folder;
    if (!getFailedLogsFolder(key, folder)) return false;
    std::wstring probe = folder + L"\\write-probe-" + std::to_wstring(GetCurrentProcessId()) + L".tmp";
    HANDLE file = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

uint64_t droppedRecords(const DeliveryStats& s) {
    return s.droppedMemoryCap + s.droppedStoreCap + s.droppedUnreadable + s.droppedResendFailed;
}

}  // namespace

HRESULT postBulkToCollector(const std::wstring& url, const std::string& body) {
    return postToCollector(url, body, AnswerRule::StatusDecides, ConnectionUse::Kept);
}

std::string buildBulkBody(LogQueueBase& queue, size_t* recordCount) {
    if (recordCount != nullptr) *recordCount = 0;
    // The records leave the queue under its lock; JSON is written after it is left.
    std::vector<LogRecord> records = queue.takePending(kMaxBulkRecords);
    if (records.empty()) return std::string();
    std::string body = "[";
    size_t used = 0;
    for (; used < records.size(); ++used) {
        std::string json = recordToJson(records[used]);
        if (used > 0 && body.size() + json.size() + 1 > kMaxBulkBytes) break;
        body += json;
        body += ',';
    }
    body.back() = ']';
    if (used < records.size()) {
        queue.returnPending(std::vector<LogRecord>(std::make_move_iterator(records.begin() + used),
                                                   std::make_move_iterator(records.end())));
    }
    if (recordCount != nullptr) *recordCount = used;
    return body;
}

bool makeBulk(LogQueueBase& queue) {
    LogBulk bulk;
    bulk.body = buildBulkBody(queue, &bulk.records);
    if (bulk.body.empty()) return false;
    bulk.createTime = nowMs();
    bulk.transactionID = createUuid();
    queue.outgoingBulks().push_back(std::move(bulk));
    return true;
}

void sendPass(LogQueueBase& queue, const std::wstring& url, const BulkPostFunction& post) {
    makeBulk(queue);
    std::deque<LogBulk>& outgoing = queue.outgoingBulks();
    if (outgoing.empty()) return;
    LogBulk bulk = std::move(outgoing.front());
    outgoing.pop_front();

    InFlightBulk inFlight(queue, bulk);
    HRESULT result = post(url, bulk.body);
    const std::string key = queue.projectKey();
    const bool wasStored = failedBulkExists(key, bulk.createTime, bulk.transactionID);
    if (result >= 0) {
        if (wasStored) deleteFailedBulk(key, bulk.createTime, bulk.transactionID);
        noteBulkDelivered(queue, bulk.body, wasStored);
        bool unreadable = false;
        loadNextFailedBulk(key, outgoing, &unreadable);
        if (unreadable) noteUnreadableStoredBulk(queue);
        return;
    }
    if (wasStored) {
        // A stored bulk gets one more attempt. The next stored one is not loaded here: while the
        // collector stays unreachable that would delete the whole store one bulk per pass.
        deleteFailedBulk(key, bulk.createTime, bulk.transactionID);
        noteResendFailedDrop(queue, bulk.body);
        return;
    }
    if (countFailedBulks(key) >= kMaxFailedBulks) {
        noteStoreFullDrop(queue, bulk.body, false);  // the store is full: the bulk is lost
        return;
    }
    storeFailedBulk(key, bulk.createTime, bulk.transactionID, bulk.body);
    noteBulkStored(queue, bulk.body);
}

void spillBacklog(LogQueueBase& queue, size_t softRecords, size_t softBytes) {
    const std::string key = queue.projectKey();
    while (queue.pendingCount() > softRecords || queue.pendingBytes() > softBytes) {
        size_t records = 0;
        std::string body = buildBulkBody(queue, &records);
        if (body.empty()) return;
        if (countFailedBulks(key) >= kMaxFailedBulks) {
            noteStoreFullDrop(queue, body, false);
            continue;
        }
        storeFailedBulk(key, nowMs(), createUuid(), body);
        noteBulkStored(queue, body);
    }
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

void GorseLoggerLogSender::sendPendingLogs() {
    GorseLoggerLogQueue& queue = GorseLoggerLogQueue::getInstance();
    queue.absorbCaptured();
    spillBacklog(queue);
    sendPass(queue, collectorUrlWide(), postFunction());
}

void GorseLoggerLogSender::sendPendingUsageLogs() {
    sendPass(GorseLoggerUsageLogQueue::getInstance(), collectorUrlWide(), postFunction());
}

bool GorseLoggerLogSender::runPasses() {
    fetchSettingsIfRequested();
    // An exception leaving the thread procedure would end the host process; a pass that fails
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
        answerTickets();
        writeDeferredDropLine();
    } catch (...) {
    }
    signalProgress();
    GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    GorseLoggerUsageLogQueue& usage = GorseLoggerUsageLogQueue::getInstance();
    return logs.pendingCount() > 0 || !logs.outgoingBulks().empty() || usage.pendingCount() > 0 ||
           !usage.outgoingBulks().empty();
}

void GorseLoggerLogSender::answerTickets() {
    GorseLoggerLogQueue& queue = GorseLoggerLogQueue::getInstance();
    for (auto& ticket : queue.takeTickets()) tickets_.push_back(std::move(ticket));
    // Records leave memory in the order they were absorbed: delivered, stored or dropped. Between
    // passes no post is in flight, so whatever is absorbed and not pending is through.
    const uint64_t absorbed = queue.absorbedCount();
    const uint64_t pending = queue.pendingCount();
    const uint64_t finished = absorbed > pending ? absorbed - pending : 0;
    finished_.store(finished);
    if (tickets_.empty()) return;
    std::vector<std::pair<std::shared_ptr<FlushTicket>, uint64_t>> waiting;
    for (auto& ticket : tickets_) {
        if (ticket.second <= finished) {
            ticket.first->done.store(true);
        } else {
            waiting.push_back(std::move(ticket));
        }
    }
    tickets_.swap(waiting);
}

bool GorseLoggerLogSender::hasWork() const {
    const GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    const GorseLoggerUsageLogQueue& usage = GorseLoggerUsageLogQueue::getInstance();
    return stopRequested_.load() || settingsRequested_.load() || logs.hasCaptured() || logs.pendingCount() > 0 ||
           usage.pendingCount() > 0;
}

bool GorseLoggerLogSender::idle() const {
    GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    GorseLoggerUsageLogQueue& usage = GorseLoggerUsageLogQueue::getInstance();
    return !logs.hasCaptured() && logs.pendingCount() == 0 && logs.outgoingBulks().empty() &&
           usage.pendingCount() == 0 && usage.outgoingBulks().empty();
}

void GorseLoggerLogSender::signalProgress() {
    ExclusiveLock guard(&progressLock_);
    WakeAllConditionVariable(&progress_);
}

bool GorseLoggerLogSender::waitForProgress(ULONGLONG deadline, const std::function<bool()>& done) {
    ExclusiveLock guard(&progressLock_);
    for (;;) {
        if (done()) return true;
        ULONGLONG now = GetTickCount64();
        if (now >= deadline) return false;
        // Bounded slices: a wake-up lost between the check and the sleep costs at most one slice.
        DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 50));
        SleepConditionVariableSRW(&progress_, &progressLock_, slice, 0);
    }
}

DWORD GorseLoggerLogSender::run() {
    running_.store(true);
    signalProgress();
    SenderWake& wake = senderWake();
    while (!stopRequested_.load()) {
        if (runPasses()) continue;  // a backlog: the next bulk goes at the collector's pace
        if (stopRequested_.load()) break;
        // Idle: nothing wakes the thread but new work.
        wake.countSleep();
        wake.sleep(INFINITE, [this] { return hasWork(); });
        if (stopRequested_.load()) break;
        // The first record starts the batching window, so a burst leaves in one bulk.
        if (!hurry_.load()) WaitForSingleObject(stopEvent_, kBatchWindowMs);
    }
    running_.store(false);
    signalProgress();
    return 0;
}

bool GorseLoggerLogSender::start(const std::string& url) {
    setCollectorUrl(url);
    bool ended = false;
    {
        Guard guard(*this);
        ended = record != nullptr && WaitForSingleObject(record->handle, 0) == WAIT_OBJECT_0;
    }
    // The thread of an earlier stop has ended: release it before making a new one.
    if (ended) joinThread();
    bool ok = true;
    {
        Guard guard(*this);
        stopRequested_.store(false);
        ResetEvent(stopEvent_);
        if (record == nullptr) {
            ok = createThread();
        } else {
            // A thread that a bounded stop left inside a post carries on instead of ending.
            senderWake().notify();
        }
    }
    ULONGLONG deadline = GetTickCount64() + kStartWaits * kStartWaitMs;
    if (ok) waitForProgress(deadline, [this] { return running_.load(); });
    return ok;
}

void GorseLoggerLogSender::stop() {
    Record* thread = nullptr;
    {
        Guard guard(*this);
        thread = record;
    }
    if (thread == nullptr) return;
    if (running_.load()) {
        hurry_.store(true);
        senderWake().notify();
        waitForProgress(GetTickCount64() + kStopDrainMs, [this] { return idle() || !running_.load(); });
    }
    stopRequested_.store(true);
    SetEvent(stopEvent_);
    senderWake().notify();
    hurry_.store(false);
    // Joined only when it ended within the bound; otherwise it ends after its post by itself.
    if (WaitForSingleObject(thread->handle, kStopJoinMs) == WAIT_OBJECT_0) joinThread();
}

bool GorseLoggerLogSender::shutdown(DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    const uint64_t droppedBefore = droppedRecords(snapshotDeliveryStats());
    flush(timeoutMs);
    Record* thread = nullptr;
    {
        Guard guard(*this);
        thread = record;
    }
    if (thread != nullptr) {
        stopRequested_.store(true);
        SetEvent(stopEvent_);
        senderWake().notify();
        const ULONGLONG now = GetTickCount64();
        const DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
        // A thread still inside a post owns the queues and the bulk on the wire: nothing more can
        // be done now; the exit spill stores that bulk when the process ends.
        if (WaitForSingleObject(thread->handle, left) != WAIT_OBJECT_0) return false;
        joinThread();
    }
    // The thread has ended, so nobody else absorbs or posts: what is left goes to the store.
    spillAtProcessExit();
    GorseLoggerLogQueue& queue = GorseLoggerLogQueue::getInstance();
    const DeliveryStats after = snapshotDeliveryStats();
    if (queue.hasCaptured() || queue.pendingCount() > 0) return false;
    if (droppedRecords(after) != droppedBefore) return false;
    return after.stored == 0 || failedLogStoreWritable(queue.projectKey());
}

bool GorseLoggerLogSender::flush(DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    GorseLoggerLogQueue& queue = GorseLoggerLogQueue::getInstance();
    // Without a sender nothing can leave; with nothing queued there is nothing to wait for.
    if (!running_.load()) return !queue.hasCaptured() && queue.pendingCount() == 0;
    if (!queue.hasCaptured() && queue.absorbedCount() == finished_.load()) return true;
    auto ticket = std::make_shared<FlushTicket>();
    CapturedLog* node = new CapturedLog();
    node->kind = CapturedLog::Kind::Flush;
    node->ticket = ticket;
    queue.capture(node);
    hurry_.store(true);
    senderWake().notify();
    bool done = waitForProgress(deadline, [&ticket] { return ticket->done.load(); });
    hurry_.store(false);
    return done;
}

}  // namespace logger
}  // namespace gorse
