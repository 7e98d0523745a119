#include "pipeline/delivery_stats.h"

#include <windows.h>

#include <atomic>
#include <cstring>

#include "platform/base64.h"
#include "platform/json_text.h"
#include "platform/text_format.h"
#include "record/record_json.h"
#include "pipeline/log_queue.h"
#include "platform/debug_log.h"
#include "platform/files.h"
#include "platform/storage.h"

namespace gorse {
namespace logger {
namespace {

struct Counters {
    std::atomic<uint64_t> logged{0};
    std::atomic<uint64_t> filteredBy[kFilterCount] = {};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> stored{0};
    std::atomic<uint64_t> resent{0};
    std::atomic<uint64_t> droppedMemoryCap{0};
    std::atomic<uint64_t> droppedStoreCap{0};
    std::atomic<uint64_t> droppedUnreadable{0};
    std::atomic<uint64_t> droppedResendFailed{0};
    std::atomic<uint64_t> droppedStoreFailed{0};
    std::atomic<uint64_t> droppedClosed{0};
};

// Constant-initialized, so counting works from the first log call on any thread.
Counters g_counters;
// Records lost to capacity (memory budget, full store) since the last summary line, and when that
// line was written: at most one such line a minute, written by the sender.
std::atomic<uint64_t> g_capacityLossSinceLine{0};
std::atomic<bool> g_capacityLineDue{false};
std::atomic<uint64_t> g_lastCapacityLineTick{0};
constexpr uint64_t kCapacityLineIntervalMs = 60000;

const char* const kFilterNames[kFilterCount] = {"LOG_TYPE_FILTER",    "LOG_LEVEL_FILTER",  "LOG_DUPLICATE_FILTER",
                                                "SESSION_LOG_FILTER", "NORMAL_LOG_FILTER", "CRASH_LOG_FILTER"};

void add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

// A drop the host should hear about at once (not capacity): one line with the whole picture.
// Formatting is skipped while the log is off.
void writeDropLine(const char* cause) {
    if (!isDebugLogEnabled()) return;
    try {
        writeDebugLog(std::string("dropped (") + cause + "): " + formatDeliveryStats(snapshotDeliveryStats()));
    } catch (...) {
        // Out of memory for a diagnostic line: the count itself is kept.
    }
}

// Capacity losses come in floods (a host logging faster than the collector takes): they are
// summed and left to writeDeferredDropLine, which writes at most one line a minute.
void noteCapacityLoss(uint64_t records) {
    g_capacityLossSinceLine.fetch_add(records, std::memory_order_relaxed);
    g_capacityLineDue.store(true, std::memory_order_release);
}

}  // namespace

bool isHostLogQueue(const LogQueueBase& queue) {
    return &queue == static_cast<const LogQueueBase*>(&GorseLoggerLogQueue::getInstance());
}

uint64_t recordsInBulk(const std::string& body) {
    uint64_t n = 0;
    for (const char* p = body.data(), *end = p + body.size();
         (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)))) != nullptr; ++p) {
        ++n;
    }
    return n;
}

void noteRecordLogged(const LogQueueBase& queue) {
    if (isHostLogQueue(queue)) add(g_counters.logged, 1);
}

void noteFilterDrop(const LogQueueBase& queue, const std::string& filterName) {
    if (!isHostLogQueue(queue)) return;
    for (int i = 0; i < kFilterCount; ++i) {
        if (filterName == kFilterNames[i]) {
            // Counted only: a filter dropping a record is the settings working, not a failure,
            // and a line per record would grow the debug log with the logging volume.
            add(g_counters.filteredBy[i], 1);
            return;
        }
    }
}

void noteBulkDelivered(const LogQueueBase& queue, const std::string& body, bool resent) {
    if (!isHostLogQueue(queue)) return;
    const uint64_t n = recordsInBulk(body);
    if (resent) {
        add(g_counters.resent, n);
        return;
    }
    add(g_counters.delivered, n);
}

void noteBulkStored(const LogQueueBase& queue, const std::string& body) {
    if (!isHostLogQueue(queue)) return;
    const uint64_t n = recordsInBulk(body);
    add(g_counters.stored, n);
}

void noteStoreFullDrop(const LogQueueBase& queue, const std::string& body, bool wasStored) {
    if (!isHostLogQueue(queue) || wasStored) return;
    const uint64_t n = recordsInBulk(body);
    add(g_counters.droppedStoreCap, n);
    noteCapacityLoss(n);
}

void noteStoreFailedDrop(const LogQueueBase& queue, const std::string& body) {
    if (!isHostLogQueue(queue)) return;
    add(g_counters.droppedStoreFailed, recordsInBulk(body));
    writeDropLine("failed-log store write failed");
}

void noteExpiredStoredDrop(const LogQueueBase& queue, const std::string& body) {
    if (!isHostLogQueue(queue)) return;
    add(g_counters.droppedResendFailed, recordsInBulk(body));
    writeDropLine("stored bulk older than the store keeps");
}

void noteSendFailed(const LogQueueBase& queue, long result, size_t records) {
    if (!isHostLogQueue(queue) || !isDebugLogEnabled()) return;
    try {
        writeDebugLog(formatText("post failed (0x%08lx), %llu records kept for a later attempt", result,
                                 static_cast<unsigned long long>(records)));
    } catch (...) {
    }
}

void noteClosedDrop() { add(g_counters.droppedClosed, 1); }

void noteUnreadableStoredBulk(const LogQueueBase& queue) {
    if (!isHostLogQueue(queue)) return;
    add(g_counters.droppedUnreadable, 1);
    writeDropLine("stored bulk unreadable");
}

void noteMemoryCapDrop(const LogQueueBase& queue, uint64_t records) {
    if (!isHostLogQueue(queue)) return;
    add(g_counters.droppedMemoryCap, records);
    // Counted on the logging thread, which must not touch a file: the sender writes the line.
    noteCapacityLoss(records);
}

void writeDeferredDropLine() {
    if (!g_capacityLineDue.load(std::memory_order_acquire)) return;
    const uint64_t now = GetTickCount64();
    const uint64_t last = g_lastCapacityLineTick.load(std::memory_order_relaxed);
    if (last != 0 && now - last < kCapacityLineIntervalMs) return;
    g_capacityLineDue.store(false, std::memory_order_relaxed);
    g_lastCapacityLineTick.store(now, std::memory_order_relaxed);
    const uint64_t lost = g_capacityLossSinceLine.exchange(0, std::memory_order_relaxed);
    if (!isDebugLogEnabled()) return;
    try {
        writeDebugLog(formatText("%llu records lost to capacity since the last such line: ",
                                 static_cast<unsigned long long>(lost)) +
                      formatDeliveryStats(snapshotDeliveryStats()));
    } catch (...) {
    }
}

uint64_t recordsDroppedAfterIntake() {
    return g_counters.droppedStoreCap.load() + g_counters.droppedStoreFailed.load() +
           g_counters.droppedResendFailed.load();
}


DeliveryStats snapshotDeliveryStats() {
    DeliveryStats s;
    s.logged = g_counters.logged.load();
    for (int i = 0; i < kFilterCount; ++i) s.filteredBy[i] = g_counters.filteredBy[i].load();
    s.delivered = g_counters.delivered.load();
    s.stored = g_counters.stored.load();
    s.resent = g_counters.resent.load();
    s.droppedMemoryCap = g_counters.droppedMemoryCap.load();
    s.droppedStoreCap = g_counters.droppedStoreCap.load();
    s.droppedUnreadable = g_counters.droppedUnreadable.load();
    s.droppedResendFailed = g_counters.droppedResendFailed.load();
    s.droppedStoreFailed = g_counters.droppedStoreFailed.load();
    s.droppedClosed = g_counters.droppedClosed.load();
    return s;
}

std::string formatDeliveryStats(const DeliveryStats& s) {
    using ull = unsigned long long;
    return formatText(
        "logged=%llu filtered=[type=%llu level=%llu duplicate=%llu session=%llu normal=%llu crash=%llu] "
        "delivered=%llu stored=%llu resent=%llu dropped=[memory=%llu store=%llu unreadable=%llu expired=%llu "
        "storeFailed=%llu closed=%llu] "
        "crashReportsSent=%llu",
        ull(s.logged), ull(s.filteredBy[kFilterLogType]), ull(s.filteredBy[kFilterLogLevel]),
        ull(s.filteredBy[kFilterDuplicate]), ull(s.filteredBy[kFilterSession]), ull(s.filteredBy[kFilterNormal]),
        ull(s.filteredBy[kFilterCrash]), ull(s.delivered), ull(s.stored), ull(s.resent), ull(s.droppedMemoryCap),
        ull(s.droppedStoreCap), ull(s.droppedUnreadable), ull(s.droppedResendFailed), ull(s.droppedStoreFailed),
        ull(s.droppedClosed), ull(s.crashReportsSent));
}

}  // namespace logger
}  // namespace gorse
