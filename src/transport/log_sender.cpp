#include "transport/log_sender.h"

#include <time.h>

#include <climits>
#include <iterator>
#include <utility>

#include "core/device_info.h"
#include "core/log_record.h"
#include "pipeline/delivery_stats.h"
#include "pipeline/exit_spill.h"
#include "transport/failed_log_store.h"
#include "transport/http_client.h"
#include "transport/memory_stream.h"
#include "transport/text_convert.h"
#include "transport/win_locks.h"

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
    size_t length = body.find('\0');
    if (length == std::string::npos) length = body.size();
    // The stream counts in int32; a body beyond that cannot be sent and counts as not delivered.
    if (length > static_cast<size_t>(INT32_MAX)) return E_FAIL;
    GorseRequest request;
    GorseMemoryStream bodyStream;
    GorseMemoryStream answer;
    if (length > 0 && bodyStream.write(body.data(), static_cast<int32_t>(length)) != static_cast<int32_t>(length)) {
        return E_OUTOFMEMORY;
    }
    HRESULT result = httpPost(&request, url.c_str(), bodyStream, answer);
    // A 200 counts as delivered whatever the answer says; the verdict is read for its checks only.
    if (result >= 0) checkBulkResponse(answer.text());
    return result;
}

std::string bulkBodyFromRecords(const std::vector<LogRecord>& records) {
    if (records.empty()) return "[]";
    std::string body = "[";
    for (const LogRecord& record : records) {
        body += recordToJson(record);
        body += ',';
    }
    body.pop_back();
    body += ']';
    return body;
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
    ExitSpillPass spillMark(queue);
    makeBulk(queue);
    if (queue.outgoingBulks.empty()) return;
    LogBulk bulk = std::move(queue.outgoingBulks.front());
    queue.outgoingBulks.pop_front();

    spillMark.posting(bulk);
    HRESULT result = post(url, bulk.body);
    spillMark.posted();
    const std::string key = queue.projectKey();
    if (result >= 0) {
        const bool resent = failedBulkExists(key, bulk.createTime, bulk.transactionID);
        if (resent) deleteFailedBulk(key, bulk.createTime, bulk.transactionID);
        noteBulkDelivered(queue, bulk.body, resent);
        loadNextFailedBulk(queue);
        return;
    }
    if (countFailedBulks(key) >= kMaxFailedBulks) {  // the store is full: a fresh bulk is lost
        noteStoreFullDrop(queue, bulk.body, failedBulkExists(key, bulk.createTime, bulk.transactionID));
        return;
    }
    if (failedBulkExists(key, bulk.createTime, bulk.transactionID)) {
        // A stored bulk gets one more attempt. The next stored one is not loaded here: while the
        // collector stays unreachable that would delete the whole store one bulk per pass.
        deleteFailedBulk(key, bulk.createTime, bulk.transactionID);
        noteResendFailedDrop(queue, bulk.body);
        return;
    }
    storeFailedBulk(key, bulk.createTime, bulk.transactionID, bulk.body);
    noteBulkStored(queue, bulk.body);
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
