// What a log call leaves on the host thread: the call as it was made (level, the message as given,
// a copy of the per-call fields, the identity snapshot in force, the time), pushed onto a
// lock-free list that any number of threads write at once. Building the record, the filters and
// JSON all happen later, on the sender thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "record/identity.h"
#include "record/types.h"

namespace gorse {
namespace logger {

// A flush waits for one of these to be passed by the sender. Shared between the waiting thread
// and the sender, so either may be the last to let go.
struct FlushTicket {
    std::atomic<bool> done{false};
};

// A message as given, copied in the node itself when it is short (one allocation per call for
// the usual log line) and on the heap otherwise.
class CapturedText {
public:
    static constexpr size_t kInlineBytes = 160;

    CapturedText() = default;
    CapturedText(const CapturedText&) = delete;
    CapturedText& operator=(const CapturedText&) = delete;
    ~CapturedText() { delete[] heap_; }

    // Copies `bytes` bytes; false (and empty) when the heap refuses.
    bool assign(const void* data, size_t bytes);
    const void* data() const { return heap_ != nullptr ? heap_ : inline_; }
    size_t size() const { return size_; }
    std::string narrow() const { return std::string(static_cast<const char*>(data()), size_); }
    std::wstring wide() const {
        return std::wstring(static_cast<const wchar_t*>(data()), size_ / sizeof(wchar_t));
    }

private:
    size_t size_ = 0;
    char* heap_ = nullptr;
    alignas(wchar_t) char inline_[kInlineBytes];
};

struct CapturedLog {
    enum class Kind { Narrow, Wide, Record, Flush };

    CapturedLog* next = nullptr;
    Kind kind = Kind::Narrow;
    int level = 0;
    int64_t timeSeconds = 0;  // calendar time of the call
    CapturedText message;     // Narrow: ANSI code page bytes; Wide: UTF-16 units
    std::map<std::string, std::wstring> fields;  // per-call fields, raw keys
    std::shared_ptr<const Identity> identity;
    LogRecord record;  // Kind::Record: a record built already (the session log)
    std::shared_ptr<FlushTicket> ticket;  // Kind::Flush
    size_t bytes = 0;  // what the node holds in memory, for the backlog cap
};

// Multi-producer, single-consumer: push from any thread, takeAll from the sender only.
class CaptureList {
public:
    // True when the list was empty before this push. Never blocks.
    bool push(CapturedLog* node);
    // Everything pushed so far, oldest first; null when empty.
    CapturedLog* takeAll();
    bool empty() const { return head_.load(std::memory_order_acquire) == nullptr; }

private:
    std::atomic<CapturedLog*> head_{nullptr};  // newest first
};

// Frees a chain taken from a list.
void freeCaptured(CapturedLog* chain);
// The size a node accounts for in the backlog.
size_t capturedBytes(const CapturedLog& node);

}  // namespace logger
}  // namespace gorse
