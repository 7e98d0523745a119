#include "pipeline/capture.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "platform/thread_slot.h"

namespace gorse {
namespace logger {
namespace {

// Spare segments a ring keeps for reuse once the sender is through with them; more are freed.
constexpr size_t kSpareSegments = 4;

std::atomic<CaptureRing*> g_rings{nullptr};  // registry: pushed at the head, never unlinked
std::atomic<size_t> g_bytes{0};               // bytes against the budget
std::atomic<size_t> g_budget{kDefaultCaptureBudgetBytes};
std::atomic<bool> g_closed{false};

// Takes `bytes` from the budget; false (nothing taken) when that would pass it. Only the slow
// paths come here (a new segment, a long message, fields), never a call that fits its slot.
bool reserve(size_t bytes) {
    size_t used = g_bytes.load(std::memory_order_relaxed);
    const size_t budget = g_budget.load(std::memory_order_relaxed);
    do {
        if (used + bytes > budget) return false;
    } while (!g_bytes.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

void unreserve(size_t bytes) { g_bytes.fetch_sub(bytes, std::memory_order_relaxed); }

CaptureSegment* newSegment() {
    if (!reserve(sizeof(CaptureSegment))) return nullptr;
    CaptureSegment* segment = new (std::nothrow) CaptureSegment();
    if (segment == nullptr) unreserve(sizeof(CaptureSegment));
    return segment;
}

void deleteSegment(CaptureSegment* segment) {
    delete segment;
    unreserve(sizeof(CaptureSegment));
}

// The owner's pop. Only the owning thread pops and only the sender pushes, so the classic ABA of
// a lock-free stack (a second popper reusing the head) cannot happen.
CaptureSegment* popFree(CaptureRing& ring) {
    CaptureSegment* head = ring.freeSegments.load(std::memory_order_acquire);
    while (head != nullptr &&
           !ring.freeSegments.compare_exchange_weak(head, head->next, std::memory_order_acquire,
                                                    std::memory_order_acquire)) {
    }
    if (head != nullptr) {
        ring.freeCount.fetch_sub(1, std::memory_order_relaxed);
        head->next = nullptr;
    }
    return head;
}

// The calling thread's ring, released for adoption when the thread ends (a fiber-local slot's
// callback: see thread_slot.h).
struct RingOwner {
    CaptureRing* ring = nullptr;
    ~RingOwner() {
        // release: the next owner sees every field this thread wrote.
        if (ring != nullptr) ring->owned.store(false, std::memory_order_release);
    }
};

ThreadSlot<RingOwner>& ringOwners() {
    static ThreadSlot<RingOwner>* slot = new ThreadSlot<RingOwner>();
    return *slot;
}

CaptureRing* adoptOrMakeRing() {
    for (CaptureRing* ring = g_rings.load(std::memory_order_acquire); ring != nullptr; ring = ring->nextRing) {
        bool expected = false;
        if (!ring->owned.load(std::memory_order_relaxed) &&
            ring->owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
            return ring;
        }
    }
    if (!reserve(sizeof(CaptureRing))) return nullptr;
    CaptureRing* ring = new (std::nothrow) CaptureRing();
    if (ring == nullptr) {
        unreserve(sizeof(CaptureRing));
        return nullptr;
    }
    CaptureSegment* first = newSegment();
    if (first == nullptr) {
        delete ring;
        unreserve(sizeof(CaptureRing));
        return nullptr;
    }
    ring->writeSegment = first;
    ring->readSegment = first;
    ring->owned.store(true, std::memory_order_relaxed);
    CaptureRing* head = g_rings.load(std::memory_order_relaxed);
    do {
        ring->nextRing = head;
        // release: the sender walking the registry sees the ring fully made.
    } while (!g_rings.compare_exchange_weak(head, ring, std::memory_order_release, std::memory_order_relaxed));
    return ring;
}

CaptureRing* threadRing() {
    RingOwner* owner = ringOwners().get();
    if (owner == nullptr) return nullptr;
    if (owner->ring == nullptr) owner->ring = adoptOrMakeRing();
    return owner->ring;
}

// Identities this ring replaced stay alive until the sender consumed every slot that may name
// them; the owner frees them on its own slow path.
void dropRetired(CaptureRing& ring) {
    if (ring.retired.empty()) return;
    const uint64_t consumed = ring.consumed.load(std::memory_order_acquire);
    size_t keep = 0;
    for (size_t i = 0; i < ring.retired.size(); ++i) {
        if (ring.retired[i].until > consumed) ring.retired[keep++] = std::move(ring.retired[i]);
    }
    ring.retired.resize(keep);
}

// The identity for this call: the ring's cached pointer while the published version is
// unchanged (a read of one shared word, never a write), else the new snapshot.
bool refreshIdentity(CaptureRing& ring) {
    const uint64_t version = identityVersion();
    if (version == ring.identityVersion && ring.identityHold) return true;
    std::shared_ptr<const Identity> fresh = currentIdentity();
    if (ring.identityHold) {
        dropRetired(ring);
        try {
            ring.retired.push_back(CaptureRing::Retired{std::move(ring.identityHold), ring.producedLocal});
        } catch (...) {
            return false;
        }
    }
    ring.identityHold = std::move(fresh);
    ring.identityVersion = version;
    return true;
}

}  // namespace

CaptureResult captureCall(const CaptureRequest& request) {
    if (g_closed.load(std::memory_order_relaxed)) return CaptureResult::RefusedClosed;
    CaptureRing* ring = threadRing();
    if (ring == nullptr) return CaptureResult::RefusedBudget;
    try {
        if (!refreshIdentity(*ring)) return CaptureResult::RefusedMemory;
    } catch (...) {
        return CaptureResult::RefusedMemory;
    }
    if (ring->writeIndex == CaptureSegment::kSlots) {
        CaptureSegment* next = popFree(*ring);
        if (next == nullptr) next = newSegment();
        if (next == nullptr) return CaptureResult::RefusedBudget;
        // Linked before the first slot of it is published (the release below orders it).
        ring->writeSegment->next = next;
        ring->writeSegment = next;
        ring->writeIndex = 0;
        dropRetired(*ring);
    }
    CaptureSlot& slot = ring->writeSegment->slots[ring->writeIndex];
    slot.kind = request.kind;
    slot.level = request.level;
    slot.timeSeconds = request.timeSeconds;
    slot.identity = ring->identityHold.get();
    slot.messageBytes = static_cast<uint32_t>(request.messageBytes);
    slot.heapMessage = nullptr;
    slot.extra = nullptr;
    slot.extraBytes = 0;
    size_t extraBytes = 0;
    if (request.messageBytes > CaptureSlot::kInlineBytes) {
        if (request.messageBytes > 0xffffffffu || !reserve(request.messageBytes)) return CaptureResult::RefusedBudget;
        slot.heapMessage = new (std::nothrow) char[request.messageBytes];
        if (slot.heapMessage == nullptr) {
            unreserve(request.messageBytes);
            return CaptureResult::RefusedMemory;
        }
        extraBytes += request.messageBytes;
    }
    if (request.messageBytes > 0) std::memcpy(const_cast<void*>(slot.message()), request.message, request.messageBytes);
    if (request.kind == CaptureSlot::Record) {
        slot.extra = request.record;
    } else if (request.fields != nullptr && !request.fields->empty()) {
        size_t fieldBytes = 0;
        for (const auto& field : *request.fields) {
            fieldBytes += 64 + field.first.size() + field.second.size() * sizeof(wchar_t);
        }
        if (!reserve(fieldBytes)) {
            delete[] slot.heapMessage;
            slot.heapMessage = nullptr;
            unreserve(extraBytes);
            return CaptureResult::RefusedBudget;
        }
        extraBytes += fieldBytes;
        try {
            slot.extra = new std::map<std::string, std::wstring>(*request.fields);
        } catch (...) {
            delete[] slot.heapMessage;
            slot.heapMessage = nullptr;
            unreserve(extraBytes);
            return CaptureResult::RefusedMemory;
        }
    }
    slot.extraBytes = static_cast<uint32_t>(extraBytes);
    ++ring->writeIndex;
    ++ring->producedLocal;
    // release: the slot's content (and a new segment's link) before the count that shows it.
    ring->produced.store(ring->producedLocal, std::memory_order_release);
    return CaptureResult::Taken;
}

void releaseSlot(CaptureSlot& slot) {
    // Each pointer is cleared before it is freed: should the sender be ended right here at exit,
    // the spill that visits this slot again finds nothing to free twice.
    char* message = slot.heapMessage;
    void* extra = slot.extra;
    const uint8_t kind = slot.kind;
    const size_t bytes = slot.extraBytes;
    slot.heapMessage = nullptr;
    slot.extra = nullptr;
    slot.extraBytes = 0;
    delete[] message;
    if (kind == CaptureSlot::Record) {
        delete static_cast<LogRecord*>(extra);
    } else {
        delete static_cast<std::map<std::string, std::wstring>*>(extra);
    }
    if (bytes > 0) unreserve(bytes);
}

void recycleSegment(CaptureRing& ring, CaptureSegment* segment) {
    if (ring.freeCount.load(std::memory_order_relaxed) >= kSpareSegments) {
        deleteSegment(segment);
        return;
    }
    ring.freeCount.fetch_add(1, std::memory_order_relaxed);
    CaptureSegment* head = ring.freeSegments.load(std::memory_order_relaxed);
    do {
        segment->next = head;
        // release: the owner that pops it sees it reset.
    } while (!ring.freeSegments.compare_exchange_weak(head, segment, std::memory_order_release,
                                                      std::memory_order_relaxed));
}

CaptureRing* firstCaptureRing() { return g_rings.load(std::memory_order_acquire); }

CaptureMark markCaptured() {
    CaptureMark mark;
    for (CaptureRing* ring = firstCaptureRing(); ring != nullptr; ring = ring->nextRing) {
        const uint64_t produced = ring->produced.load(std::memory_order_acquire);
        if (produced > ring->consumed.load(std::memory_order_acquire)) mark.produced.emplace_back(ring, produced);
    }
    return mark;
}

bool absorbedPast(const CaptureMark& mark) {
    for (const auto& entry : mark.produced) {
        if (entry.first->consumed.load(std::memory_order_acquire) < entry.second) return false;
    }
    return true;
}

bool hasCaptured() {
    for (CaptureRing* ring = firstCaptureRing(); ring != nullptr; ring = ring->nextRing) {
        // seq_cst: the sender's sleep announces itself with a seq_cst store and then reads here;
        // a producer publishes with release and then reads the sleep flag after a seq_cst fence
        // (SenderWake::notify). One of the two always sees the other's write.
        if (ring->produced.load(std::memory_order_seq_cst) != ring->consumed.load(std::memory_order_relaxed)) {
            return true;
        }
    }
    return false;
}

uint64_t capturedCount() {
    uint64_t count = 0;
    for (CaptureRing* ring = firstCaptureRing(); ring != nullptr; ring = ring->nextRing) {
        count += ring->produced.load(std::memory_order_acquire) - ring->consumed.load(std::memory_order_acquire);
    }
    return count;
}

size_t captureBytesInUse() { return g_bytes.load(std::memory_order_relaxed); }

void setCaptureBudget(size_t bytes) { g_budget.store(bytes, std::memory_order_relaxed); }
size_t captureBudget() { return g_budget.load(std::memory_order_relaxed); }

void closeCapture() { g_closed.store(true, std::memory_order_seq_cst); }
void openCapture() { g_closed.store(false, std::memory_order_seq_cst); }
bool captureClosed() { return g_closed.load(std::memory_order_seq_cst); }

}  // namespace logger
}  // namespace gorse
