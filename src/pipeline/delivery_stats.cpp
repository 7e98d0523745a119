#include "pipeline/delivery_stats.h"

#include <atomic>

#include "platform/debug_log.h"

namespace gorse {
namespace logger {
namespace {

struct Counters {
    std::atomic<uint64_t> logged{0};
    std::atomic<uint64_t> crashFilter{0};
    std::atomic<uint64_t> duplicateFilter{0};
    std::atomic<uint64_t> levelFilter{0};
    std::atomic<uint64_t> typeFilter{0};
    std::atomic<uint64_t> normalFilter{0};
    std::atomic<uint64_t> sessionFilter{0};
    std::atomic<uint64_t> delivered{0};
    std::atomic<uint64_t> stored{0};
    std::atomic<uint64_t> resent{0};
    std::atomic<uint64_t> memoryCap{0};
    std::atomic<uint64_t> storeCap{0};
    std::atomic<uint64_t> unreadable{0};
    std::atomic<uint64_t> crashReports{0};
    std::atomic<bool> dropsUnwritten{false};
};

Counters& counters() {
    // Never destroyed: the sender and crash handlers may count while the process exits.
    static Counters* instance = new Counters();
    return *instance;
}

void add(std::atomic<uint64_t>& counter, uint64_t n) { counter.fetch_add(n, std::memory_order_relaxed); }

}  // namespace

DeliveryStats deliveryStats() {
    Counters& c = counters();
    DeliveryStats s;
    s.logged = c.logged.load(std::memory_order_relaxed);
    s.droppedByCrashFilter = c.crashFilter.load(std::memory_order_relaxed);
    s.droppedByDuplicateFilter = c.duplicateFilter.load(std::memory_order_relaxed);
    s.droppedByLevelFilter = c.levelFilter.load(std::memory_order_relaxed);
    s.droppedByTypeFilter = c.typeFilter.load(std::memory_order_relaxed);
    s.droppedByNormalFilter = c.normalFilter.load(std::memory_order_relaxed);
    s.droppedBySessionFilter = c.sessionFilter.load(std::memory_order_relaxed);
    s.delivered = c.delivered.load(std::memory_order_relaxed);
    s.storedOnDisk = c.stored.load(std::memory_order_relaxed);
    s.resent = c.resent.load(std::memory_order_relaxed);
    s.droppedMemoryCap = c.memoryCap.load(std::memory_order_relaxed);
    s.droppedStoreCap = c.storeCap.load(std::memory_order_relaxed);
    s.droppedUnreadable = c.unreadable.load(std::memory_order_relaxed);
    s.crashReportsSent = c.crashReports.load(std::memory_order_relaxed);
    return s;
}

void countLogged() { add(counters().logged, 1); }

void countFilterDrop(const std::string& filterName) {
    Counters& c = counters();
    if (filterName == "CRASH_LOG_FILTER") {
        add(c.crashFilter, 1);
    } else if (filterName == "LOG_DUPLICATE_FILTER") {
        add(c.duplicateFilter, 1);
    } else if (filterName == "LOG_LEVEL_FILTER") {
        add(c.levelFilter, 1);
    } else if (filterName == "LOG_TYPE_FILTER") {
        add(c.typeFilter, 1);
    } else if (filterName == "NORMAL_LOG_FILTER") {
        add(c.normalFilter, 1);
    } else if (filterName == "SESSION_LOG_FILTER") {
        add(c.sessionFilter, 1);
    }
}

void countDelivered(uint64_t records) { add(counters().delivered, records); }
void countStored(uint64_t records) { add(counters().stored, records); }
void countResent() { add(counters().resent, 1); }
void countCrashReportSent() { add(counters().crashReports, 1); }

void countDropped(DropCause cause, uint64_t records) {
    Counters& c = counters();
    switch (cause) {
        case DropCause::MemoryCap:
            add(c.memoryCap, records);
            break;
        case DropCause::StoreCap:
            add(c.storeCap, records);
            break;
        case DropCause::Unreadable:
            add(c.unreadable, records);
            break;
    }
    c.dropsUnwritten.store(true, std::memory_order_release);
}

void writeDropLine() {
    if (!counters().dropsUnwritten.exchange(false, std::memory_order_acq_rel)) return;
    writeDebugLog("records dropped: " + describeDeliveryStats(deliveryStats()));
}

std::string describeDeliveryStats(const DeliveryStats& s) {
    auto item = [](const char* name, uint64_t value) { return std::string(name) + "=" + std::to_string(value); };
    return item("logged", s.logged) + " " + item("filteredCrash", s.droppedByCrashFilter) + " " +
           item("filteredDuplicate", s.droppedByDuplicateFilter) + " " + item("filteredLevel", s.droppedByLevelFilter) +
           " " + item("filteredType", s.droppedByTypeFilter) + " " + item("filteredNormal", s.droppedByNormalFilter) +
           " " + item("filteredSession", s.droppedBySessionFilter) + " " + item("delivered", s.delivered) + " " +
           item("stored", s.storedOnDisk) + " " + item("resent", s.resent) + " " +
           item("droppedMemoryCap", s.droppedMemoryCap) + " " + item("droppedStoreCap", s.droppedStoreCap) + " " +
           item("droppedUnreadable", s.droppedUnreadable) + " " + item("crashReportsSent", s.crashReportsSent);
}

}  // namespace logger
}  // namespace gorse
