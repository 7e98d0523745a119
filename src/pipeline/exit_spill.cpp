#include "pipeline/exit_spill.h"

#include <windows.h>

#include <atomic>
#include <new>
#include <string>

#include "pipeline/delivery_stats.h"
#include "pipeline/failed_log_store.h"
#include "pipeline/log_sender.h"
#include "platform/clock.h"
#include "platform/exit_arena.h"
#include "platform/files.h"
#include "platform/storage.h"
#include "platform/uuid.h"
#include "record/log_settings.h"

namespace gorse {
namespace logger {
namespace {

constexpr ULONGLONG kSpillBudgetMs = 5000;

// 0: the host's queue, 1: the SDK usage log's. The pointer names a bulk on the sender's stack,
// which stays readable after its thread was ended.
std::atomic<const LogBulk*> g_inFlight[2];
// The device facts of the sender's last slice, for records the spill builds: reading them anew
// would go through the C runtime's stream lock, which an ended thread may hold. Replaced whole
// (a new object, then the pointer), so the spill always finds a complete one.
std::atomic<const DeviceFacts*> g_lastFacts{nullptr};

int slotOf(const LogQueueBase& queue) { return isHostLogQueue(queue) ? 0 : 1; }

// The facts without the C runtime: the device id's first line read with the file API.
DeviceFacts factsForSpill() {
    if (const DeviceFacts* last = g_lastFacts.load(std::memory_order_acquire)) return *last;
    DeviceFacts facts;
    std::wstring path;
    if (getDeviceIdPath(path)) {
        std::string text = readTextFile(path);
        facts.deviceId = text.substr(0, text.find_first_of("\r\n"));
    }
    facts.osName = getOsName();
    facts.countryCode = getCountryCode();
    facts.sdkVersion = getSdkVersion();
    return facts;
}

class Spiller {
public:
    Spiller(const LogQueueBase& queue, const std::string& key, ULONGLONG deadline)
        : queue_(queue), key_(key), deadline_(deadline) {
        std::wstring folder;
        room_ = getFailedLogsFolder(key_, folder) ? kMaxFailedBulks - countFailedBulks(key_) : 0;
    }

    bool canStore() const { return room_ > 0 && GetTickCount64() < deadline_; }

    // CREATE_NEW: a bulk whose file exists came from the store and is still there.
    void store(const std::string& body, int64_t createTime, const std::string& transactionID) {
        if (!canStore() || body.empty()) return;
        std::wstring path;
        if (!getFailedBulkPath(key_, failedBulkFileName(createTime, transactionID), path)) return;
        if (writeBulkFile(path, body, false)) {
            --room_;
            noteBulkStored(queue_, body);
        }
    }

    // The pending records from `node` on, in bulks within the usual bounds.
    void storeFrom(const PendingNode* node) {
        while (node != nullptr && canStore()) {
            std::string body;
            size_t used = 0;
            for (; node != nullptr && used < kMaxBulkRecords; node = node->next.load(std::memory_order_acquire)) {
                if (used > 0 && body.size() + node->json.size() + 2 > kMaxBulkBytes) break;
                body += used == 0 ? '[' : ',';
                body += node->json;
                ++used;
            }
            if (used == 0) break;
            body += ']';
            store(body, unixTimeSeconds() * 1000, createUuid());
        }
    }

private:
    const LogQueueBase& queue_;
    std::string key_;
    ULONGLONG deadline_;
    int32_t room_ = 0;
};

void spillQueue(LogQueueBase& queue, int slot, ULONGLONG deadline) {
    const LogBulk* inFlight = g_inFlight[slot].load(std::memory_order_acquire);
    const bool host = slot == 0;
    // Most exits follow a flush and find nothing: then no file is touched.
    if (inFlight == nullptr && queue.pendingCount() == 0 && !(host && hasCaptured())) return;
    std::string key;
    {
        // The project key names the folder; its lock may belong to an ended thread. Only this
        // thread is left, so a lock found free stays free.
        if (!queue.LogQueueBase::locksAreFree()) return;
        key = queue.projectKey();
    }
    Spiller spiller(queue, key, deadline);
    const PendingNode* from = queue.pendingFront();
    if (inFlight != nullptr) {
        spiller.store(inFlight->body, inFlight->createTime, inFlight->transactionID);
        // Its records are still the first on the pending list: they are in the file now.
        if (!inFlight->stored && from != nullptr && from == inFlight->firstPending) {
            for (size_t i = 0; i < inFlight->records && from != nullptr; ++i) {
                from = from->next.load(std::memory_order_acquire);
            }
        }
    }
    const PendingNode* last = nullptr;
    for (const PendingNode* node = queue.pendingFront(); node != nullptr;
         node = node->next.load(std::memory_order_acquire)) {
        last = node;
    }
    // What was pending first, in the order it was taken in.
    spiller.storeFrom(from);
    if (!host) return;
    // Then the calls the sender had not absorbed: built (and filtered, when the filters' locks
    // are free) as the sender would have, a slice at a time, each slice written before the next
    // is built, so a spill that runs out of time has written what it built.
    GorseLoggerLogQueue& logs = GorseLoggerLogQueue::getInstance();
    const bool settingsFree = LogSettings::isFree();
    const bool applyGDPR = settingsFree && LogSettings::current()->applyGDPR;
    const bool filter = settingsFree && logs.locksAreFree();
    const DeviceFacts facts = factsForSpill();
    while (spiller.canStore()) {
        const size_t absorbed = consumeCaptured(kMaxBulkRecords, [&](const CaptureSlot& captured) {
            try {
                logs.absorbSlot(captured, facts, applyGDPR, filter);
            } catch (...) {
            }
        });
        if (absorbed == 0) break;
        const PendingNode* fresh = last != nullptr ? last->next.load(std::memory_order_acquire) : queue.pendingFront();
        for (const PendingNode* node = fresh; node != nullptr; node = node->next.load(std::memory_order_acquire)) {
            last = node;
        }
        spiller.storeFrom(fresh);
    }
}

}  // namespace

InFlightBulk::InFlightBulk(const LogQueueBase& queue, const LogBulk& bulk) : slot_(slotOf(queue)) {
    g_inFlight[slot_].store(&bulk, std::memory_order_release);
}

InFlightBulk::~InFlightBulk() { g_inFlight[slot_].store(nullptr, std::memory_order_release); }

void publishFactsForSpill(const DeviceFacts& facts) {
    const DeviceFacts* fresh = new (std::nothrow) DeviceFacts(facts);
    if (fresh == nullptr) return;
    // Only the sender replaces it, and only the spill (after the sender is gone) reads it besides.
    delete g_lastFacts.exchange(fresh, std::memory_order_acq_rel);
}

void spillAtProcessExit() {
    // Memory from here on comes from a region of the spill's own: a thread ended inside the
    // runtime heap leaves its lock taken.
    enterExitArena();
    const ULONGLONG deadline = GetTickCount64() + kSpillBudgetMs;
    try {
        spillQueue(GorseLoggerLogQueue::getInstance(), 0, deadline);
        spillQueue(GorseLoggerUsageLogQueue::getInstance(), 1, deadline);
    } catch (...) {
        // Out of memory at exit: what is not written is lost, the process still ends.
    }
}

}  // namespace logger
}  // namespace gorse
