#include "pipeline/delivery_stats.h"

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
};

// Constant-initialized, so counting works from the first log call on any thread.
Counters g_counters;
std::atomic<bool> g_memoryCapLineDue{false};

const char* const kFilterNames[kFilterCount] = {"LOG_TYPE_FILTER",    "LOG_LEVEL_FILTER",  "LOG_DUPLICATE_FILTER",
                                                "SESSION_LOG_FILTER", "NORMAL_LOG_FILTER", "CRASH_LOG_FILTER"};

void add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

// A drop is what a host looks into the debug log for; the whole picture goes with it. Formatting
// is skipped while the log is off, so a filtered record costs the host nothing more.
void writeDropLine(const char* cause) {
    if (!isDebugLogEnabled()) return;
    try {
        writeDebugLog(std::string("dropped (") + cause + "): " + formatDeliveryStats(snapshotDeliveryStats()));
    } catch (...) {
        // Out of memory for a diagnostic line: the count itself is kept.
    }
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
            add(g_counters.filteredBy[i], 1);
            writeDropLine(kFilterNames[i]);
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
    writeDropLine("failed-log store full");
}

void noteResendFailedDrop(const LogQueueBase& queue, const std::string& body) {
    if (!isHostLogQueue(queue)) return;
    add(g_counters.droppedResendFailed, recordsInBulk(body));
    writeDropLine("stored bulk failed again");
}

void noteUnreadableStoredBulk(const LogQueueBase& queue) {
    if (!isHostLogQueue(queue)) return;
    add(g_counters.droppedUnreadable, 1);
    writeDropLine("stored bulk unreadable");
}

void noteMemoryCapDrop(const LogQueueBase& queue, uint64_t records) {
    if (!isHostLogQueue(queue)) return;
    add(g_counters.droppedMemoryCap, records);
    // Counted on the logging thread, which must not touch a file: the sender writes the line.
    g_memoryCapLineDue.store(true, std::memory_order_release);
}

void writeDeferredDropLine() {
    if (g_memoryCapLineDue.exchange(false, std::memory_order_acq_rel)) writeDropLine("memory cap");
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
    return s;
}

std::string formatDeliveryStats(const DeliveryStats& s) {
    using ull = unsigned long long;
    return formatText(
        "logged=%llu filtered=[type=%llu level=%llu duplicate=%llu session=%llu normal=%llu crash=%llu] "
        "delivered=%llu stored=%llu resent=%llu dropped=[memory=%llu store=%llu unreadable=%llu resendFailed=%llu] "
        "crashReportsSent=%llu",
        ull(s.logged), ull(s.filteredBy[kFilterLogType]), ull(s.filteredBy[kFilterLogLevel]),
        ull(s.filteredBy[kFilterDuplicate]), ull(s.filteredBy[kFilterSession]), ull(s.filteredBy[kFilterNormal]),
        ull(s.filteredBy[kFilterCrash]), ull(s.delivered), ull(s.stored), ull(s.resent), ull(s.droppedMemoryCap),
        ull(s.droppedStoreCap), ull(s.droppedUnreadable), ull(s.droppedResendFailed), ull(s.crashReportsSent));
}

}  // namespace logger
}  // namespace gorse
