// What a log call leaves on the host thread: the call as it was made (level, the message as given,
// a copy of the per-call fields, the identity in force, the time), written into capture space
// that belongs to the calling thread. Building the record, the filters and JSON all happen later,
// on the sender thread.
//
// Each logging thread owns a CaptureRing: a chain of fixed-size segments of slots that only that
// thread writes and only the sender reads (single producer, single consumer). A call whose
// message fits a slot and that has no per-call fields allocates nothing and writes only its own
// thread's memory; the sender gives consumed segments back to the ring for reuse. A ring whose
// thread ended is adopted by the next new logging thread, so thread churn does not grow memory.
//
// Memory is bounded by one budget for everything captured and not yet absorbed (segments, long
// messages, per-call fields): past it a call is refused and counted, never blocked.
//
// Everything here is reachable without a lock (the registry of rings is a list that only grows,
// each ring's progress is two atomics), so the exit spill can walk what the sender had not yet
// absorbed, whatever the sender thread was doing when Windows ended it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "record/identity.h"
#include "record/types.h"

namespace gorse {
namespace logger {

// Default capture budget: bytes captured and not yet absorbed by the sender, over all threads.
constexpr size_t kDefaultCaptureBudgetBytes = 64u * 1024 * 1024;

struct CaptureSlot {
    enum Kind : uint8_t { Narrow, Wide, Record };
    static constexpr size_t kInlineBytes = 200;

    uint8_t kind = Narrow;
    int32_t level = 0;
    uint32_t messageBytes = 0;
    int64_t timeSeconds = 0;            // calendar time of the call
    const Identity* identity = nullptr;  // kept alive by the ring until the slot is consumed
    char* heapMessage = nullptr;         // a message longer than kInlineBytes; else inline
    // Narrow/Wide: per-call fields (raw keys) or null. Record: a LogRecord built already.
    void* extra = nullptr;
    uint32_t extraBytes = 0;  // bytes `extra` and `heapMessage` hold, against the budget
    alignas(wchar_t) char inlineMessage[kInlineBytes];

    const void* message() const { return heapMessage != nullptr ? heapMessage : inlineMessage; }
    std::string narrow() const { return std::string(static_cast<const char*>(message()), messageBytes); }
    std::wstring wide() const {
        return std::wstring(static_cast<const wchar_t*>(message()), messageBytes / sizeof(wchar_t));
    }
    const std::map<std::string, std::wstring>* fields() const {
        return kind == Record ? nullptr : static_cast<const std::map<std::string, std::wstring>*>(extra);
    }
    LogRecord* record() const { return kind == Record ? static_cast<LogRecord*>(extra) : nullptr; }
};

class CaptureRing;

// The call's content, as logger_log and session_usage hand it over.
struct CaptureRequest {
    CaptureSlot::Kind kind = CaptureSlot::Narrow;
    int level = 0;
    int64_t timeSeconds = 0;
    const void* message = nullptr;
    size_t messageBytes = 0;
    const std::map<std::string, std::wstring>* fields = nullptr;  // copied when not null
    LogRecord* record = nullptr;  // Record: ownership passes to the capture on success
};

enum class CaptureResult { Taken, RefusedBudget, RefusedClosed, RefusedMemory };

// Captures one call on the calling thread's ring. Never blocks, never throws.
CaptureResult captureCall(const CaptureRequest& request);

// One position per ring: how many calls its thread had captured. A flush takes one, the sender
// tells when it has absorbed past it.
struct CaptureMark {
    std::vector<std::pair<CaptureRing*, uint64_t>> produced;
};
CaptureMark markCaptured();
bool absorbedPast(const CaptureMark& mark);

// Sender side (or the exit spill once the sender is gone): visits up to maxSlots captured slots,
// oldest first per ring, rings in turn. `visit` reads the slot; afterwards the slot's memory is
// released and the ring's progress published. Returns the slots visited.
template <typename Visit>
size_t consumeCaptured(size_t maxSlots, Visit visit);
// True when any ring holds a captured call not yet consumed.
bool hasCaptured();
// Calls captured and not yet consumed, over every ring.
uint64_t capturedCount();
// Bytes counted against the budget right now.
size_t captureBytesInUse();

// The budget in bytes (default kDefaultCaptureBudgetBytes); any thread, takes effect for the
// next allocation of capture space.
void setCaptureBudget(size_t bytes);
size_t captureBudget();

// After closeCapture() every call is refused (counted by the caller); openCapture() undoes it.
void closeCapture();
void openCapture();
bool captureClosed();

// ---- implementation detail shared with capture.cpp and the template above ----

struct CaptureSegment {
    static constexpr size_t kSlots = 255;
    CaptureSegment* next = nullptr;  // set by the producer before it publishes a slot beyond this one
    CaptureSlot slots[kSlots];
};

class CaptureRing {
public:
    // Producer side: written by the owning thread only.
    alignas(64) CaptureSegment* writeSegment = nullptr;
    size_t writeIndex = 0;
    uint64_t producedLocal = 0;
    uint64_t identityVersion = 0;
    std::shared_ptr<const Identity> identityHold;
    struct Retired {
        std::shared_ptr<const Identity> identity;
        uint64_t until;  // the ring's produced count when it was replaced
    };
    std::vector<Retired> retired;
    // Published with release after a slot is filled; read by the sender and the spill.
    std::atomic<uint64_t> produced{0};

    // Consumer side: written by the sender only.
    alignas(64) CaptureSegment* readSegment = nullptr;
    size_t readIndex = 0;
    std::atomic<uint64_t> consumed{0};

    // Rarely written: at segment boundaries, ownership changes and registration.
    alignas(64) std::atomic<CaptureSegment*> freeSegments{nullptr};  // pushed by the sender, popped by the owner
    std::atomic<size_t> freeCount{0};
    std::atomic<bool> owned{false};
    CaptureRing* nextRing = nullptr;  // registry link, set once before the ring is published
};

CaptureRing* firstCaptureRing();
// Releases the slot's attachments and returns the bytes they held to the budget.
void releaseSlot(CaptureSlot& slot);
// The segment the consumer just left: back to its ring for reuse (or freed past a few spares).
void recycleSegment(CaptureRing& ring, CaptureSegment* segment);

template <typename Visit>
size_t consumeCaptured(size_t maxSlots, Visit visit) {
    size_t visited = 0;
    for (CaptureRing* ring = firstCaptureRing(); ring != nullptr && visited < maxSlots; ring = ring->nextRing) {
        // acquire: pairs with the producer's release of `produced`, so the slots before it and the
        // segment links are visible.
        const uint64_t produced = ring->produced.load(std::memory_order_acquire);
        uint64_t consumed = ring->consumed.load(std::memory_order_relaxed);
        while (consumed < produced && visited < maxSlots) {
            if (ring->readIndex == CaptureSegment::kSlots) {
                CaptureSegment* done = ring->readSegment;
                ring->readSegment = done->next;
                ring->readIndex = 0;
                recycleSegment(*ring, done);
            }
            CaptureSlot& slot = ring->readSegment->slots[ring->readIndex];
            visit(slot);
            releaseSlot(slot);
            ++ring->readIndex;
            ++consumed;
            ++visited;
            // release: the slot's memory may be reused by the producer once it sees this.
            ring->consumed.store(consumed, std::memory_order_release);
        }
    }
    return visited;
}

}  // namespace logger
}  // namespace gorse
