/*
 * Keeps one cursor shared by write, read and seek over a buffer that starts as the inline block.
 * Writes go through reserve, which moves to a process-heap block, or grows that block, in
 * multiples of growBy_. A borrowed buffer sets external_, so reserve never grows it and
 * releaseHeap never frees it; restoreOwnBuffer returns to the empty inline block.
 */
#include "platform/memory_stream.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>

namespace gorse {
namespace logger {

GorseMemoryStream::GorseMemoryStream()
    : external_(false),
      growBy_(kInlineSize),
      position_(0),
      size_(0),
      capacity_(kInlineSize),
      inline_{},
      buffer_(inline_) {}

GorseMemoryStream::~GorseMemoryStream() { releaseHeap(); }

void GorseMemoryStream::releaseHeap() {
    // Frees only a heap block this stream allocated, never the inline block or a borrowed buffer;
    // borrow and restoreOwnBuffer call it before replacing buffer_.
    if (!external_ && buffer_ != nullptr && buffer_ != inline_) HeapFree(GetProcessHeap(), 0, buffer_);
}

int32_t GorseMemoryStream::write(const void* data, int32_t n) {
    if (n <= 0 || data == nullptr) return 0;
    // The sum must not wrap before reserve sees it.
    if (position_ > INT32_MAX - n) return 0;
    unsigned char* target = reserve(position_ + n);
    if (target == nullptr) return 0;
    memcpy(target + position_, data, static_cast<size_t>(n));
    position_ += n;
    // A write after a seek back overwrites without shrinking: with size 100 and cursor 10, a
    // 5-byte write leaves size at 100 and the cursor at 15.
    size_ = std::max(size_, position_);
    return n;
}

int32_t GorseMemoryStream::read(void* out, int32_t n) {
    // Only borrow with a null buffer leaves buffer_ null.
    if (buffer_ == nullptr) return -1;
    if (n <= 0 || out == nullptr || position_ >= size_) return 0;
    int32_t count = std::min(n, size_ - position_);
    memcpy(out, buffer_ + position_, static_cast<size_t>(count));
    position_ += count;
    return count;
}

int32_t GorseMemoryStream::size() const { return size_; }

int32_t GorseMemoryStream::position() const { return position_; }

bool GorseMemoryStream::seek(int32_t offset, int32_t origin) {
    // 64-bit arithmetic so that a large offset cannot wrap into the accepted range.
    int64_t target;
    switch (origin) {
        case 0:
            target = offset;
            break;
        case 1:
            target = static_cast<int64_t>(position_) + offset;
            break;
        case 2:
            target = static_cast<int64_t>(size_) + offset;
            break;
        default:
            target = position_;
            break;
    }
    // Example: origin 2, offset -10 and size 100 give a target of 90. In the inline block a target
    // of 4096 or more is refused and the cursor stays where it was.
    if (target < 0 || target >= capacity_) return false;
    position_ = static_cast<int32_t>(target);
    size_ = std::max(size_, position_);
    return true;
}


unsigned char* GorseMemoryStream::reserve(int32_t required) {
    if (capacity_ >= required) return buffer_;
    if (external_) return nullptr;
    if (required > INT32_MAX - growBy_) return nullptr;
    // With growBy_ at 4096, required 5000 gives (1 + 1) * 4096 = 8192, and required 8192 gives
    // 12288.
    int32_t newCapacity = (required / growBy_ + 1) * growBy_;
    HANDLE heap = GetProcessHeap();
    unsigned char* grown;
    if (buffer_ == inline_) {
        grown = static_cast<unsigned char*>(HeapAlloc(heap, 0, static_cast<SIZE_T>(newCapacity)));
        // Only the size_ valid bytes are copied out of the inline block.
        if (grown != nullptr) memcpy(grown, inline_, static_cast<size_t>(size_));
    } else {
        // On failure HeapReAlloc leaves the old block valid; the stream keeps it.
        grown = static_cast<unsigned char*>(HeapReAlloc(heap, 0, buffer_, static_cast<SIZE_T>(newCapacity)));
    }
    if (grown == nullptr) {
        // Sets the last error so a caller can report it; write then returns 0 and leaves the
        // cursor and size unchanged.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    buffer_ = grown;
    capacity_ = newCapacity;
    return buffer_;
}

std::string GorseMemoryStream::text() const {
    if (buffer_ == nullptr || size_ <= 0) return std::string();
    return std::string(reinterpret_cast<const char*>(buffer_), static_cast<size_t>(size_));
}

void GorseMemoryStream::setSize(int32_t n) { size_ = std::max(0, std::min(n, capacity_)); }

void GorseMemoryStream::borrow(unsigned char* buffer, int32_t size) {
    releaseHeap();
    external_ = true;
    buffer_ = buffer;
    size_ = buffer != nullptr ? std::max(0, size) : 0;
    capacity_ = size_;
    position_ = 0;
}

void GorseMemoryStream::restoreOwnBuffer() {
    releaseHeap();
    external_ = false;
    buffer_ = inline_;
    size_ = 0;
    position_ = 0;
    capacity_ = kInlineSize;
}

}  // namespace logger
}  // namespace gorse
