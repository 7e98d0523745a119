// A growable byte buffer for request and answer bodies. It starts in a 4096-byte inline block, so
// small bodies never touch the heap, and moves to the process heap when it must grow.
//
// Owned by whoever declares it (usually on the stack of one exchange); not thread-safe; not
// copyable, because the buffer may point into the object itself.
#pragma once

#include <cstdint>
#include <string>

namespace gorse {
namespace logger {

class GorseMemoryStream {
public:
    static constexpr int32_t kInlineSize = 4096;

    GorseMemoryStream();
    // Nothing derives from the stream: no member is virtual.
    ~GorseMemoryStream();
    GorseMemoryStream(const GorseMemoryStream&) = delete;
    GorseMemoryStream& operator=(const GorseMemoryStream&) = delete;

    // Copies n bytes at the cursor, growing as needed; n, or 0 when the buffer cannot hold them.
    int32_t write(const void* data, int32_t n);
    // Copies up to n bytes from the cursor; the count, or -1 without a buffer.
    int32_t read(void* out, int32_t n);
    int32_t size() const;
    int32_t position() const;
    // origin 0: from the start, 1: from the cursor, 2: from the end; any other origin keeps the
    // cursor. Accepted only inside [0, capacity); a cursor past the end extends size.
    bool seek(int32_t offset, int32_t origin);

    // Makes room for `required` bytes; the buffer, or nullptr when it cannot (an external
    // buffer that is too small, or the heap refuses). The capacity grows to the next multiple of
    // 4096 strictly above `required`; the valid bytes move along.
    unsigned char* reserve(int32_t required);

    int32_t capacity() const { return capacity_; }
    bool isExternal() const { return external_; }
    bool isInline() const { return buffer_ == inline_; }
    const unsigned char* data() const { return buffer_; }
    unsigned char* data() { return buffer_; }
    // The first size() bytes.
    std::string text() const;
    // Marks the first n bytes as valid after they were written straight into data() (the
    // network read loop); clamped to [0, capacity].
    void setSize(int32_t n);

    // Borrows somebody else's buffer (no copy, never grown or freed here) until
    // restoreOwnBuffer; any heap block of its own is released first.
    void borrow(unsigned char* buffer, int32_t size);
    // Back to an empty stream in its own inline block.
    void restoreOwnBuffer();

private:
    void releaseHeap();

    bool external_;
    int32_t growBy_;
    int32_t position_;
    int32_t size_;
    int32_t capacity_;
    unsigned char inline_[kInlineSize];
    unsigned char* buffer_;
};

}  // namespace logger
}  // namespace gorse
