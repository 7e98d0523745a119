#include "pipeline/exit_spill.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "pipeline/delivery_stats.h"
#include "pipeline/duplicate_filter.h"
#include "pipeline/failed_log_store.h"
#include "pipeline/log_sender.h"
#include "platform/clock.h"
#include "platform/storage.h"
#include "platform/uuid.h"
#include "record/identity.h"
#include "record/log_settings.h"

namespace gorse {
namespace logger {
namespace {

constexpr ULONGLONG kSpillBudgetMs = 2000;

// 0: the host's queue, 1: the SDK usage log's. The pointer names a bulk on the sender's stack,
// which stays readable after its thread was ended.
std::atomic<const LogBulk*> g_inFlight[2];

int slotOf(const LogQueueBase& queue) { return isHostLogQueue(queue) ? 0 : 1; }

// The store's text-mode layout (CR LF for each line feed), written with the file API alone: the
// C runtime's stream lock may belong to a thread that no longer exists.
bool writeBulkFile(const std::wstring& path, const std::string& body) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string text;
    text.reserve(body.size() + body.size() / 64 + 16);
    for (char c : body) {
        if (c == '\0') break;
        if (c == '\n') text += '\r';
        text += c;
    }
    DWORD written = 0;
    const bool ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) &&
                    written == text.size();
    CloseHandle(file);
    if (!ok) DeleteFileW(path.c_str());
    return ok;
}

class Spiller {
public:
    Spiller(const LogQueueBase& queue, const std::string& key, ULONGLONG deadline)
        : queue_(queue), key_(key), deadline_(deadline) {
        room_ = getFailedLogsFolder(key_, folder_) ? kMaxFailedBulks - countFailedBulks(key_) : 0;
    }

    bool canStore() const { return room_ > 0 && GetTickCount64() < deadline_; }

    // CREATE_NEW: a bulk whose file exists came from the store and is still there.
    void store(const std::string& body, int64_t createTime, const std::string& transactionID) {
        if (!canStore() || body.empty()) return;
        std::wstring path;
        if (!getFailedBulkPath(key_, failedBulkFileName(createTime, transactionID), path)) return;
        if (writeBulkFile(path, body)) {
            --room_;
            noteBulkStored(queue_, body);
        }
    }

    void storePending(LogQueueBase& queue) {
        while (canStore()) {
            std::string body = buildBulkBody(queue);
            if (body.empty()) break;
            store(body, unixTimeSeconds() * 1000, createUuid());
        }
    }

private:
    const LogQueueBase& queue_;
    std::string key_;
    ULONGLONG deadline_;
    std::wstring folder_;
    int32_t room_ = 0;
};

void spillQueue(LogQueueBase& queue, int slot, bool locksFree, ULONGLONG deadline) {
    if (!locksFree) return;
    const LogBulk* inFlight = g_inFlight[slot].load(std::memory_order_acquire);
    // Most exits follow a flush and find nothing: then no file is touched.
    if (inFlight == nullptr && queue.pendingCount() == 0 &&
        !(slot == 0 && GorseLoggerLogQueue::getInstance().hasCaptured())) {
        return;
    }
    Spiller spiller(queue, queue.projectKey(), deadline);
    if (inFlight != nullptr) spiller.store(inFlight->body, inFlight->createTime, inFlight->transactionID);
    // The log queue absorbs its captured calls on the way: their records are built and filtered
    // as the sender would have.
    spiller.storePending(queue);
}

}  // namespace

InFlightBulk::InFlightBulk(const LogQueueBase& queue, const LogBulk& bulk) : slot_(slotOf(queue)) {
    g_inFlight[slot_].store(&bulk, std::memory_order_release);
}

InFlightBulk::~InFlightBulk() { g_inFlight[slot_].store(nullptr, std::memory_order_release); }

void spillAtProcessExit() {
    const ULONGLONG deadline = GetTickCount64() + kSpillBudgetMs;
    try {
        // Every lock the spill takes, tried once: a thread that was ended while holding one would
        // make the spill wait for ever. Only this thread is left, so a free lock stays free.
        const bool locksFree = GorseLoggerLogQueue::getInstance().locksAreFree() &&
                               GorseLoggerUsageLogQueue::getInstance().locksAreFree() &&
                               LogSettings::isFree() && identityIsFree();
        spillQueue(GorseLoggerLogQueue::getInstance(), 0, locksFree, deadline);
        spillQueue(GorseLoggerUsageLogQueue::getInstance(), 1, locksFree, deadline);
    } catch (...) {
        // Out of memory at exit: what is not written is lost, the process still ends.
    }
}

}  // namespace logger
}  // namespace gorse
