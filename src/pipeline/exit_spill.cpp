#include "pipeline/exit_spill.h"

#include <windows.h>

#include <time.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

#include "core/device_info.h"
#include "pipeline/delivery_stats.h"
#include "transport/failed_log_store.h"
#include "transport/log_sender.h"
#include "transport/storage.h"

namespace gorse {
namespace logger {
namespace {

constexpr ULONGLONG kSpillBudgetMs = 2000;
constexpr size_t kKeyBytes = 256;

enum PassState { kIdle = 0, kInPass = 1, kPosting = 2 };

// One per queue: 0 the host's, 1 the SDK usage log's. Written by the sender thread only.
struct QueueSlot {
    std::atomic<LogQueueBase*> queue{nullptr};
    std::atomic<int> state{kIdle};
    // The project key as last seen by a pass: reading it at exit through the queue would take the
    // identity lock, which a killed thread may hold. keySeq is odd while the copy changes.
    std::atomic<unsigned> keySeq{0};
    char key[kKeyBytes] = {};
    std::atomic<bool> haveInFlight{false};
    LogBulk inFlight;
};

QueueSlot g_slots[2];

int slotOf(const LogQueueBase& queue) { return isHostLogQueue(queue) ? 0 : 1; }

void rememberKey(QueueSlot& slot, const std::string& key) {
    if (key.size() >= kKeyBytes || std::strcmp(slot.key, key.c_str()) == 0) return;
    slot.keySeq.fetch_add(1, std::memory_order_acq_rel);
    std::memcpy(slot.key, key.c_str(), key.size() + 1);
    slot.keySeq.fetch_add(1, std::memory_order_acq_rel);
}

// The store's text-mode layout (CR LF for each line feed), written with the file API alone: the
// C runtime's stream lock may belong to a thread that no longer exists.
bool writeBulkFile(const std::wstring& path, const std::string& body) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    Spiller(LogQueueBase& queue, std::string key, ULONGLONG deadline)
        : queue_(queue), key_(std::move(key)), deadline_(deadline) {
        if (!getFailedLogsFolder(key_, folder_)) folder_.clear();
        room_ = folder_.empty() ? 0 : kMaxFailedBulks - countFailedBulks(key_);
    }

    bool canStore() const { return room_ > 0 && GetTickCount64() < deadline_; }

    // A bulk whose file exists came from the store and is still there: nothing to do.
    void store(const LogBulk& bulk) {
        if (!canStore() || bulk.body.empty()) return;
        const std::wstring path = folder_ + L"\\" + failedBulkFileName(bulk.createTime, bulk.transactionID);
        if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return;
        if (writeBulkFile(path, bulk.body)) {
            --room_;
            noteBulkStored(queue_, bulk.body);
        }
    }

    // Caller holds the queue's critical section.
    void storePending() {
        while (canStore()) {
            LogBulk bulk;
            bulk.body = buildBulkBody(queue_);
            if (bulk.body.empty()) break;
            bulk.createTime = static_cast<int64_t>(_time64(nullptr)) * 1000;
            bulk.transactionID = createUuid();
            store(bulk);
        }
    }

private:
    LogQueueBase& queue_;
    std::string key_;
    ULONGLONG deadline_;
    std::wstring folder_;
    int32_t room_ = 0;
};

void spillQueue(QueueSlot& slot, ULONGLONG deadline) {
    LogQueueBase* queue = slot.queue.load(std::memory_order_acquire);
    if (queue == nullptr) return;
    const unsigned seq = slot.keySeq.load(std::memory_order_acquire);
    if (seq % 2 != 0 || slot.key[0] == '\0') return;

    const int state = slot.state.load(std::memory_order_acquire);
    const bool inFlight = state == kPosting && slot.haveInFlight.load(std::memory_order_acquire);
    // Mid-pass (other than the post) the list may be half changed; idle or posting it is whole.
    const bool outgoing = state != kInPass && !queue->outgoingBulks.empty();
    // A thread that was ended inside appendPending or takePending still owns the section: the
    // list may be half changed, so it is left alone. Held (recursively) until the spill is done.
    const bool pendingLocked = TryEnterCriticalSection(&queue->lock) != FALSE;
    const bool pending = pendingLocked && !queue->pendingRecords.empty();
    // Most exits follow a flush and find nothing: then no file is touched.
    try {
        if (inFlight || outgoing || pending) {
            Spiller spiller(*queue, slot.key, deadline);
            if (inFlight) spiller.store(slot.inFlight);
            if (outgoing) {
                for (const LogBulk& bulk : queue->outgoingBulks) spiller.store(bulk);
            }
            if (pending) spiller.storePending();
        }
    } catch (...) {
        // Out of memory at exit: what is not written is lost, the process still ends.
    }
    if (pendingLocked) LeaveCriticalSection(&queue->lock);
}

}  // namespace

ExitSpillPass::ExitSpillPass(LogQueueBase& queue) : slot_(slotOf(queue)) {
    QueueSlot& slot = g_slots[slot_];
    slot.state.store(kInPass, std::memory_order_release);
    slot.queue.store(&queue, std::memory_order_release);
    try {
        rememberKey(slot, queue.projectKey());
    } catch (...) {
    }
}

ExitSpillPass::~ExitSpillPass() {
    QueueSlot& slot = g_slots[slot_];
    slot.haveInFlight.store(false, std::memory_order_release);
    slot.state.store(kIdle, std::memory_order_release);
}

void ExitSpillPass::posting(const LogBulk& bulk) {
    QueueSlot& slot = g_slots[slot_];
    try {
        slot.inFlight = bulk;
        slot.haveInFlight.store(true, std::memory_order_release);
    } catch (...) {
        slot.haveInFlight.store(false, std::memory_order_release);
    }
    slot.state.store(kPosting, std::memory_order_release);
}

void ExitSpillPass::posted() {
    QueueSlot& slot = g_slots[slot_];
    slot.state.store(kInPass, std::memory_order_release);
    slot.haveInFlight.store(false, std::memory_order_release);
}

void spillAtProcessExit() {
    const ULONGLONG deadline = GetTickCount64() + kSpillBudgetMs;
    for (QueueSlot& slot : g_slots) {
        try {
            spillQueue(slot, deadline);
        } catch (...) {
            // Out of memory at exit: what is not written is lost, the process still ends.
        }
    }
}

}  // namespace logger
}  // namespace gorse
