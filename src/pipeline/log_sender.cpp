#include "pipeline/log_sender.h"

#include <time.h>

#include <iterator>
#include <utility>

#include "pipeline/failed_log_store.h"
#include "platform/http_client.h"
#include "platform/locks.h"
#include "platform/text_convert.h"
#include "platform/uuid.h"
#include "record/record_json.h"

namespace gorse {
namespace logger {
namespace {

constexpr int kStartWaits = 10;
constexpr int kStartWaitMs = 50;
constexpr int kDrainWaits = 20;
constexpr int kDrainWaitMs = 100;
constexpr int kIdleWaitMs = 10;
constexpr size_t kMaxUrlUnits = 2083;

}  // namespace

HRESULT postBulkToCollector(const std::wstring& url, const std::string& body) {
    return postToCollector(url, body, AnswerRule::StatusDecides);
}

std::string buildBulkBody(LogQueueBase& queue) {
    // The records leave the queue under its critical section; JSON is written after it is left,
    // so host threads that log meanwhile never wait for the serialisation.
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
    return body;
}

bool makeBulk(LogQueueBase& queue) {
    std::string body = buildBulkBody(queue);
    if (body.empty()) return false;
    LogBulk bulk;
    bulk.createTime = static_cast<int64_t>(_time64(nullptr)) * 1000;
    bulk.transactionID = createUuid();
    bulk.body = std::move(body);
    queue.outgoingBulks.push_back(std::move(bulk));
    return true;
}

void sendPass(LogQueueBase& queue, const std::wstring& url, const BulkPostFunction& post) {
    makeBulk(queue);
    if (queue.outgoingBulks.empty()) return;
    LogBulk bulk = std::move(queue.outgoingBulks.front());
    queue.outgoingBulks.pop_front();

    HRESULT result = post(url, bulk.body);
    const std::string key = queue.projectKey();
    if (result >= 0) {
        if (failedBulkExists(key, bulk.createTime, bulk.transactionID)) {
            deleteFailedBulk(key, bulk.createTime, bulk.transactionID);
        }
        loadNextFailedBulk(queue);
        return;
    }
    if (countFailedBulks(key) >= kMaxFailedBulks) return;  // the store is full: the bulk is lost
    if (failedBulkExists(key, bulk.createTime, bulk.transactionID)) {
        // A stored bulk gets one more attempt. The next stored one is not loaded here: while the
        // collector stays unreachable that would delete the whole store one bulk per pass.
        deleteFailedBulk(key, bulk.createTime, bulk.transactionID);
        return;
    }
    storeFailedBulk(key, bulk.createTime, bulk.transactionID, bulk.body);
}

GorseLoggerLogSender& GorseLoggerLogSender::getInstance() {
    static GorseLoggerLogSender* instance = new GorseLoggerLogSender();
    return *instance;
}

std::string GorseLoggerLogSender::collectorUrl() const {
    SharedLock guard(&urlLock_);
    return collectorUrl_;
}

void GorseLoggerLogSender::setCollectorUrl(const std::string& url) {
    ExclusiveLock guard(&urlLock_);
    collectorUrl_ = url;
}

std::wstring GorseLoggerLogSender::collectorUrlWide() const {
    std::wstring url = acpToWide(collectorUrl());
    if (url.size() > kMaxUrlUnits) url.resize(kMaxUrlUnits);
    return url;
}

void GorseLoggerLogSender::setPostFunction(BulkPostFunction post) {
    lock();
    post_ = std::move(post);
    unlock();
}

void GorseLoggerLogSender::sendPending(LogQueueBase& queue) {
    lock();
    try {
        sendPass(queue, collectorUrlWide(), post_ ? post_ : BulkPostFunction(postBulkToCollector));
    } catch (...) {
        unlock();
        throw;
    }
    unlock();
}

void GorseLoggerLogSender::sendPendingLogs() { sendPending(GorseLoggerLogQueue::getInstance()); }

void GorseLoggerLogSender::sendPendingUsageLogs() { sendPending(GorseLoggerUsageLogQueue::getInstance()); }

void GorseLoggerLogSender::runPasses() {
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
}

DWORD GorseLoggerLogSender::run() {
    lock();
    running = true;
    signal();
    unlock();

    lock();
    runPasses();
    while (!stopRequested) {
        wait(kIdleWaitMs);
        unlock();
        lock();
        runPasses();
    }
    unlock();

    lock();
    running = false;
    unlock();
    return 0;
}

bool GorseLoggerLogSender::start(const std::string& url) {
    setCollectorUrl(url);
    lock();
    bool ok = true;
    if (record == nullptr) {
        // A thread started after an earlier stop must not see that stop's request.
        stopRequested = false;
        ok = createThread();
        for (int i = 0; ok && i < kStartWaits; ++i) {
            if (running) break;
            wait(kStartWaitMs);
        }
    }
    unlock();
    return ok;
}

void GorseLoggerLogSender::stop() {
    lock();
    if (record != nullptr && running) {
        // Pending records count as waiting too: a bulk is bounded, so a backlog needs more than
        // the one last pass to leave.
        for (LogQueueBase* queue : {static_cast<LogQueueBase*>(&GorseLoggerLogQueue::getInstance()),
                                    static_cast<LogQueueBase*>(&GorseLoggerUsageLogQueue::getInstance())}) {
            for (int i = 0; i < kDrainWaits && (!queue->outgoingBulks.empty() || queue->pendingCount() > 0); ++i) {
                wait(kDrainWaitMs);
            }
        }
    }
    stopRequested = true;
    broadcast();
    unlock();
    // Joined also when the thread has ended by itself, so its handle and record are released and
    // a later start makes a new thread.
    joinThread();
}

bool GorseLoggerLogSender::isRunning() {
    lock();
    bool result = running;
    unlock();
    return result;
}

}  // namespace logger
}  // namespace gorse
